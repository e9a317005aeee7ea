// The distractor list: where it is, the line reader both of its readers
// share, and the `list` command.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The path of the distractor list, set once at start-up.
extern std::string distractorsFile;

// HOME followed by "/.serenodyne_distractors"; unset or empty HOME gives the
// root directory. Nothing is expanded or collapsed.
std::string distractorsPath(const char* home);

inline constexpr size_t maxLineLength = 65535;

struct ReadEnd {
    enum Kind { end, readError, tooLong } kind;
    int error;  // errno for readError
};

using ReadChunk = std::function<ssize_t(char* buffer, size_t size)>;
using OnLine = std::function<void(std::string_view line)>;

// Hands each line of what read yields to onLine, in order: a line ends at a
// line feed, with one carriage return before it removed; a last line
// without a line feed counts too. Holds at most maxLineLength + 1 bytes:
// the buffer starts at 4,096 and doubles only when a line does not fit.
ReadEnd readLines(const ReadChunk& read, const OnLine& onLine);

// Opens distractorsFile for reading; fatal when it cannot.
int openDistractors();

// Reads the lines of the open list; a read error or an over-long line is
// fatal after the lines before it were handled, and after beforeFailure.
void readDistractors(int fd, const OnLine& onLine, const std::function<void()>& beforeFailure = {});

// The `list` command: each line followed by one line feed.
void listDistractors();
