// The line rules of the distractor list stated plainly, as the reference
// the line reader is checked against: split at line feeds, one carriage
// return off the end of each line; a line over the limit and all after it
// are never lines.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"

inline std::vector<std::string> plainSplit(std::string_view bytes, ReadEnd::Kind& end) {
    std::vector<std::string> lines;
    end = ReadEnd::end;
    for (size_t start = 0; start < bytes.size();) {
        const size_t feed = std::min(bytes.find('\n', start), bytes.size());
        std::string_view line = bytes.substr(start, feed - start);
        if (line.size() > maxLineLength) {
            end = ReadEnd::tooLong;
            break;
        }
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        start = feed + 1;
    }
    return lines;
}
