// File helpers shared by the units: whole writes, checked open and close,
// whole reads, the lock that serialises changes of a file, and its
// crash-safe replacement. Every failure names the path given by the caller.
#pragma once

#include <string>
#include <string_view>

// Writes all of data, looping on short writes. Returns 0 or the errno.
int writeAll(int fd, std::string_view data);

// open(2) with O_CLOEXEC added; fatal "open <path>: ..." on failure.
int openOrDie(const char* path, int flags);

// close(2); fatal "close <path>: ..." on failure.
void closeOrDie(int fd, std::string_view path);

// Maps the whole file fd into memory, read-only; fatal "read <path>: ...".
// Mapping instead of reading copies nothing, several times faster for a
// large file. A file cut short by another program while it is mapped
// ends the program by SIGBUS before anything was written, where a read
// would have taken torn contents.
std::string_view mapWhole(int fd, std::string_view path);
void unmapWhole(std::string_view contents, std::string_view path);

// Opens path and takes an exclusive flock on it, waiting for any holder.
// A replacement renames a new file over the path, so after the wait the
// lock is checked to be on the file that is at the path now, else taken
// again there.
int openLocked(const char* path, int flags);

// Gives the file at path (open as fd) the new contents so that a crash at
// any moment leaves the whole old or the whole new file: a new file in the
// same directory with the old one's owner, mode and extended attributes,
// synced, renamed over it. A symlink at path is kept and its target
// replaced. A file that is a mount point of its own is rewritten in place.
void replaceContents(const char* path, int fd, std::string_view contents);
