// Lines one at a time from the runs of a LineReader, for the tests, the
// fuzz target and the microbenchmark, which compare the reader line by line.
#pragma once

#include <string_view>
#include <utility>

#include "line_reader.h"

struct LineAtATime {
    LineReader reader;
    std::string_view pending;  // lines of the last run not yet taken by nextLine
};

inline LineAtATime lineAtATime(ReadSome read) {
    return {lineReader(std::move(read)), {}};
}

// The next run of whole lines: what nextLine left of the last run first.
inline bool nextLines(LineAtATime& lines, std::string_view& run) {
    if (!lines.pending.empty()) {
        run = lines.pending;
        lines.pending = {};
        return true;
    }
    return nextLines(lines.reader, run);
}

// The next line without its line feed.
inline bool nextLine(LineAtATime& lines, std::string_view& line) {
    if (lines.pending.empty() && !nextLines(lines.reader, lines.pending)) {
        return false;
    }
    // Every line of a run ends in a line feed.
    const size_t feed = lines.pending.find('\n');
    line = lines.pending.substr(0, feed);
    lines.pending.remove_prefix(feed + 1);
    return true;
}

// Hands each line of what read yields to onLine, in order, and tells why
// reading ended.
template <typename OnLine>
ReadEnd readLines(ReadSome read, OnLine&& onLine) {
    LineAtATime lines = lineAtATime(std::move(read));
    for (std::string_view line; nextLine(lines, line);) {
        onLine(line);
    }
    return *lines.reader.stopped;
}
