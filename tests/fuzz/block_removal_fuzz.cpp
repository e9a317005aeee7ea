// Any hosts file: removal equals a plain split at the marker that keeps the
// even pieces, whole and read through a small buffer in reads of random
// sizes, as lose reads the file; and a block appended to a file without the marker comes off
// again leaving the file byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../short_reads.h"
#include "hosts_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string kept;
    size_t pieces = 0;
    for (size_t start = 0;; ++pieces) {
        const size_t marker = input.find(markerLine, start);
        const std::string_view piece = input.substr(start, marker == std::string_view::npos ? std::string_view::npos : marker - start);
        if (pieces % 2 == 0) {
            kept += piece;
        }
        if (marker == std::string_view::npos) {
            break;
        }
        start = marker + markerLine.size();
    }
    const std::optional<std::string> result = withoutBlocks(input);
    if (result.has_value() != (pieces > 0) || (result && *result != kept)) {
        abort();
    }
    // The reads and the buffer's room follow from the input, so that a
    // crash found is found again.
    std::minstd_rand random(static_cast<unsigned>(size) * 131 + (size > 0 ? data[0] : 0));
    const size_t room = markerLine.size() + random() % 256;
    std::vector<size_t> reads;
    for (int read = 0; read < 16; ++read) {
        reads.push_back(1 + random() % room);
    }
    if (withoutBlocksInReads(input, room, reads) != result) {
        abort();
    }

    // The same bytes as a hosts file (up to a NUL) and a list (after it).
    const size_t split = std::min(input.find('\0'), input.size());
    const std::string_view contents = input.substr(0, split);
    if (contents.find(markerLine) != std::string_view::npos) {
        return 0;
    }
    const std::string_view markerText = markerLine.substr(0, markerLine.size() - 1);
    std::string block(contents);
    block += markerLine;
    for (size_t start = split + 1; start <= input.size();) {
        const size_t feed = std::min(input.find('\n', start), input.size());
        const std::string_view line = input.substr(start, feed - start);
        if (!line.ends_with(markerText)) {
            block += entryStart;
            block += line;
            block += '\n';
        }
        start = feed + 1;
    }
    block += markerLine;
    const std::optional<std::string> restored = withoutBlocks(block);
    if (!restored || *restored != contents) {
        abort();
    }
    return 0;
}
