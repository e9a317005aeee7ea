// The line reader of the distractor list: splits what a source yields into
// lines by the list's line-end rules, holding at most one buffer of 65,536
// bytes of it. Lines come out as runs: many whole lines at once, straight
// from the buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/types.h>

// The longest line, counting a carriage return before its line feed.
inline constexpr size_t maxLineLength = 65535;

struct ReadEnd {
    enum Kind { end, readError, tooLong } kind;
    int error;  // errno for readError
};

// Fills buffer with up to size bytes as read(2) does: the count, 0 at the
// end, or -1 with errno set.
using ReadSome = std::function<ssize_t(char* buffer, size_t size)>;

struct LineReader {
    ReadSome read;
    std::unique_ptr<char[]> buffer;  // maxLineLength + 1 bytes
    size_t begin = 0;                // start of the bytes not yet handed out
    size_t end = 0;                  // end of the bytes read
    std::optional<ReadEnd> stopped;  // why reading ended, once it has
};

// read(2) on the open file fd, retried on EINTR.
ReadSome readFrom(int fd);

// A reader of what read yields, nothing read yet.
LineReader lineReader(ReadSome read);

// The next run of whole lines, in file order, each followed by one line
// feed: a carriage return right before a line feed is gone, and a last
// line without a line feed has one added. False once reading has ended,
// at the end of the source, a read error, or a line over maxLineLength
// (reader.stopped says which); a line cut short by an error is never
// handed out. The run lives in the reader's buffer until the next call.
bool nextLines(LineReader& reader, std::string_view& lines);
