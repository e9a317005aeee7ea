// File helpers shared by the units: whole writes, reads that a signal does
// not cut short, and checked open and close. The first two return their
// failure, as the system calls do, for callers that must put something
// right before the report; the others report it themselves (fatal.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Writes all of data, looping on short writes and retrying on EINTR: with
// write(2), or with pwrite(2) at offset when there is one. Returns 0 or the
// errno.
int writeAll(int fd, std::string_view data, std::optional<off_t> offset = std::nullopt);

// One read(2), or pread(2) at offset when there is one, retried while it
// fails with EINTR: the count, 0 at the end, or -1 with errno set.
ssize_t readRetrying(int fd, char* buffer, size_t size, std::optional<off_t> offset = std::nullopt);

// Appends what fd gives to output until its end: 0, or the errno of the
// read(2) that failed (EINTR too), with what came before it appended.
int readToEnd(int fd, std::string& output);

// Closes every descriptor from 3 on but those of keep (in any order; one
// below 3, -1 among them, keeps nothing). Returns 0 or the errno.
int closeAllBut(std::initializer_list<int> keep);

// open(2) with O_CLOEXEC added; fatal "open <path>: ..." on failure.
int openOrDie(const char* path, int flags);

// fstat(2) into status; fatal "fstat <path>: ..." on failure.
void fstatOrDie(int fd, std::string_view path, struct stat& status);

// close(2); fatal "close <path>: ..." on failure.
void closeOrDie(int fd, std::string_view path);

// close(2) of a descriptor with no path, a pipe's end; fatal "close: ..."
// on failure.
void closeOrDie(int fd);

// Closes every descriptor from 3 on but kept (-1: none); fatal when it
// cannot. For a recovery, which needs room for files of its own while
// those of the step that failed are still open.
void closeFilesBut(int kept);
