// The hosts file as read(2) may hand it out: in short reads of the sizes
// given, for the block removal's own window loop to read through.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts_block.h"

// Reads contents in reads of the sizes in reads, taken in turn (each cut to
// what the caller has room for), 0 at the end.
inline auto shortReads(std::string_view contents, const std::vector<size_t>& reads) {
    return [contents, &reads, at = size_t{0}, turn = size_t{0}](char* into, size_t size) mutable {
        const size_t got = std::min({reads[turn++ % reads.size()], size, contents.size() - at});
        contents.copy(into, got, at);
        at += got;
        return got;
    };
}

// contents without its managed blocks as lose removes them, through a
// buffer of room bytes filled by the short reads of reads: comparable with
// withoutBlocks of the whole contents.
inline std::optional<std::string> withoutBlocksInReads(std::string_view contents, size_t room,
                                                       const std::vector<size_t>& reads) {
    std::string kept;
    const std::optional<size_t> start = withoutBlocksInWindows(
        room, shortReads(contents, reads),
        [&](size_t length) { kept.assign(contents.substr(0, length)); },
        [&](std::string_view piece) { kept += piece; });
    if (!start.has_value()) {
        return std::nullopt;
    }
    return kept;
}
