// File helpers shared by the units: the standard streams at start-up,
// whole writes, and checked open and close. Every failure names the path
// given by the caller.
#pragma once

#include <sys/types.h>

#include <string_view>

// Opens each of descriptors 0, 1 and 2 that is closed onto /dev/null, so
// that no file opened later takes its number and receives the program's
// messages. Runs first in main, before anything else is opened.
void guardStandardStreams();

// Has a write past the file-size limit (ulimit -f) fail with EFBIG, reported
// like any other write failure, instead of SIGXFSZ ending sy without a word,
// perhaps in the middle of a break. Children start with it at its default.
void reportFileSizeLimit();

// Writes all of data, looping on short writes. Returns 0 or the errno.
int writeAll(int fd, std::string_view data);

// writeAll at offset of the file, with pwrite(2).
int writeAllAt(int fd, std::string_view data, off_t offset);

// open(2) with O_CLOEXEC added; fatal "open <path>: ..." on failure.
int openOrDie(const char* path, int flags);

// close(2); fatal "close <path>: ..." on failure.
void closeOrDie(int fd, std::string_view path);
