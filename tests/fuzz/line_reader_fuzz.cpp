// Any bytes in any chunks: the reader yields what a plain split yields,
// and never a line over the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../line_at_a_time.h"
#include "../plain_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes pick the chunk sizes the source hands out.
    const size_t step = 1 + data[0] % 97;
    const size_t jitter = data[1];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    ReadEnd::Kind expectedEnd = ReadEnd::end;
    const std::vector<std::string> expected = plainSplit(bytes, expectedEnd);

    size_t at = 0;
    size_t turn = 0;
    std::vector<std::string> got;
    const ReadEnd end = readLines(
        [&](char* buffer, size_t room) -> ssize_t {
            const size_t chunk = std::min({room, bytes.size() - at, step + (turn++ * jitter) % 4099});
            memcpy(buffer, bytes.data() + at, chunk);
            at += chunk;
            return static_cast<ssize_t>(chunk);
        },
        [&](std::string_view line) {
            if (line.size() > maxLineLength) {
                abort();
            }
            got.emplace_back(line);
        });
    if (end.kind != expectedEnd || got.size() != expected.size()) {
        abort();
    }
    for (size_t index = 0; index < got.size(); ++index) {
        if (got[index] != expected[index]) {
            abort();
        }
    }
    return 0;
}
