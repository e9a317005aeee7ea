// The block removal driven as lose drives it over a file, through the same
// reused buffer of `room` bytes, filled by reads of the sizes in `reads`
// taken in turn (short reads, as read(2) may give). The result is
// comparable with withoutBlocks of the whole contents.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_replacement.h"
#include "managed_block.h"

inline std::optional<std::string> withoutBlocksInWindows(std::string_view contents, size_t room,
                                                         const std::vector<size_t>& reads) {
    BlockScan scan;
    std::string kept;
    size_t at = 0;
    size_t turn = 0;
    const auto read = [&](char* into, size_t size, bool& last) {
        const size_t got = std::min({reads[turn++ % reads.size()], size, contents.size() - at});
        contents.copy(into, got, at);
        at += got;
        last = at == contents.size();
        return got;
    };
    readInWindows(room, read, [&](std::string_view window, bool last) {
        return scanBlocks(scan, window, last, [&kept](std::string_view piece) { kept += piece; });
    });
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(contents.substr(0, scan.firstMarker)) + kept;
}
