// The distractor list: where it is, the line reader both of its readers
// share, and the `list` command.
#pragma once

#include <cstddef>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

// HOME followed by "/.serenodyne_distractors"; unset or empty HOME gives the
// root directory. Nothing is expanded or collapsed.
std::string distractorsPath(const char* home);

// The path of the distractor list: distractorsPath of this process's HOME,
// which nothing in the program changes.
std::string distractorsFile();

inline constexpr size_t maxLineLength = 65535;

struct ReadEnd {
    enum Kind { end, readError, tooLong } kind;
    int error;  // errno for readError
};

namespace detail {
// One carriage return right before the line end is not part of the line.
inline std::string_view withoutReturn(const char* start, size_t length) {
    if (length > 0 && start[length - 1] == '\r') {
        --length;
    }
    return {start, length};
}
}  // namespace detail

// Hands each line of what read(buffer, size) yields to onLine, in order: a
// line ends at a line feed, with one carriage return before it removed; a
// last line without a line feed counts too. Holds at most maxLineLength + 1
// bytes: the buffer starts at 4,096 and doubles only when a line does not
// fit. Stops at the end, a read error or a line over the limit.
template <typename Read, typename OnLine>
ReadEnd readLines(Read&& read, OnLine&& onLine) {
    std::string buffer(4096, '\0');
    size_t begin = 0;    // start of the line not yet handed out
    size_t end = 0;      // end of the bytes read
    size_t scanned = 0;  // where the search for a line feed goes on
    for (;;) {
        const void* found = memchr(buffer.data() + scanned, '\n', end - scanned);
        if (found != nullptr) {
            const auto feed = static_cast<size_t>(static_cast<const char*>(found) - buffer.data());
            onLine(detail::withoutReturn(buffer.data() + begin, feed - begin));
            begin = feed + 1;
            scanned = begin;
            continue;
        }
        scanned = end;
        if (end == buffer.size()) {
            if (begin > 0) {
                // Move the partial line to the front for the next read.
                memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                scanned = end;
                begin = 0;
            } else if (buffer.size() > maxLineLength) {
                return {ReadEnd::tooLong, 0};
            } else {
                buffer.resize(buffer.size() * 2);
            }
        }
        const ssize_t got = read(buffer.data() + end, buffer.size() - end);
        if (got < 0) {
            return {ReadEnd::readError, errno};
        }
        if (got == 0) {
            if (end > begin) {
                onLine(detail::withoutReturn(buffer.data() + begin, end - begin));
            }
            return {ReadEnd::end, 0};
        }
        end += static_cast<size_t>(got);
    }
}

// Opens distractorsFile() for reading; fatal when it cannot.
int openDistractors();

// readLines over the open list.
template <typename OnLine>
ReadEnd readDistractors(int fd, OnLine&& onLine) {
    return readLines([fd](char* buffer, size_t size) { return ::read(fd, buffer, size); }, onLine);
}

// Fatal for a read error or an over-long line of the list.
void checkReadEnd(const ReadEnd& end);

// The `list` command: each line followed by one line feed.
void listDistractors();
