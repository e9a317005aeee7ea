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

#include <cstring>
#include <memory>

#include "managed_block.h"

using detail::BlockScan;
using detail::scanBlocks;

// The size of the window lose reads the hosts file in.
inline constexpr size_t lossWindow = size_t{1} << 20;

// Reads through one reused buffer of room bytes, as lose does. read(into,
// size, last) puts up to size bytes at into, returns how many, and sets last
// at the end of the input. Hands take(window, last) each window: the bytes
// take left over from the one before, then what was read. take returns how
// many leading bytes it is done with; it must leave fewer than room.
template <typename Read, typename Take>
void readInWindows(size_t room, Read&& read, Take&& take) {
    const std::unique_ptr<char[]> buffer(new char[room]);
    size_t held = 0;
    for (bool last = false; !last;) {
        held += read(buffer.get() + held, room - held, last);
        const size_t done = take(std::string_view(buffer.get(), held), last);
        memmove(buffer.get(), buffer.get() + done, held - done);
        held -= done;
    }
}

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
