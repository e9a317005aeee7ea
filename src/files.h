// File helpers shared by the units: whole writes, reads that a signal does
// not cut short, and checked open and close. The first two return their
// failure, as the system calls do, for callers that must put something
// right before the report; the others report it themselves (fatal.h).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

// Writes all of data, looping on short writes and retrying on EINTR: with
// write(2), or with pwrite(2) at offset when there is one. Returns 0 or the
// errno.
int writeAll(int fd, std::string_view data, std::optional<off_t> offset = std::nullopt);

// writeAll at offset of the file. Kept for the callers still using it.
inline int writeAllAt(int fd, std::string_view data, off_t offset) {
    return writeAll(fd, data, offset);
}

// One read(2), or pread(2) at offset when there is one, retried while it
// fails with EINTR: the count, 0 at the end, or -1 with errno set.
ssize_t readRetrying(int fd, char* buffer, size_t size, std::optional<off_t> offset = std::nullopt);

// open(2) with O_CLOEXEC added; fatal "open <path>: ..." on failure.
int openOrDie(const char* path, int flags);

// close(2); fatal "close <path>: ..." on failure.
void closeOrDie(int fd, std::string_view path);
