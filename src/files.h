// File helpers shared by the units: whole writes, reads that a signal does
// not cut short, the opening of a regular file, and checked open and close.
// The first two return their failure, as the system calls do, for callers
// that must put something right before the report; openRegular returns its
// failure text, for the list's reader, which sends it up a pipe; the others
// report it themselves (fatal.h).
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

// What openRegular refuses before it opens the path, and so how it names
// the rest.
enum class RefusedUnopened {
    // Everything but a regular file, and a path it cannot look at: "open
    // <path>: is a directory", "open <path>: not a regular file", "open
    // <path>: <error>". The hosts file's texts.
    allButRegular,
    // A FIFO or a device only. The rest is opened, as a reader such as cat
    // opens it, so that the open's own error names it ("open <path>: no
    // such device or address" for a socket), and a directory that opens
    // fails as its read would: "read <path>: is a directory". The list's
    // texts.
    fifoOrDevice,
};

// Opens the regular file at path with flags, O_NONBLOCK and O_CLOEXEC
// added, and takes its status. A FIFO or a device found by a look at the
// path before the open is refused unopened ("open <path>: not a regular
// file"): a FIFO's reads would wait for a writer, and its open releases a
// writer waiting in its own; a device might act on being opened. The look
// is no guarantee where another user may change the path in between
// (root opens its own list with openRootsOwnList, distractor_list.cpp).
// Whatever is not a regular file once opened is refused after the open:
// O_NONBLOCK, so that the open returns whatever it finds. A failure of the open is "open
// <path>: <error>", of fstat "fstat <path>: <error>". Returns the failure
// text with nothing left open, or empty with fd and status set.
std::string openRegular(const std::string& path, int flags, RefusedUnopened refused, int& fd,
                        struct stat& status);

// The end of openRegular for opened, just opened for path: its status,
// then fd set to it when it is a regular file; else the failure text, with
// opened closed.
std::string keepIfRegular(const std::string& path, int opened, RefusedUnopened refused, int& fd,
                          struct stat& status);

// openRegular with the hosts file's texts (RefusedUnopened::allButRegular);
// fatal on failure. Returns the descriptor.
int openRegularOrDie(const std::string& path, int flags, struct stat& status);

// Whether the file open at fd is a mount of its own (a file bind-mounted
// over its path, as containers have /etc/hosts), which no rename can
// replace. False where the kernel does not tell (before Linux 5.8).
bool isMountRoot(int fd);

// open(2) with O_CLOEXEC added; fatal "open <path>: ..." on failure.
int openOrDie(const char* path, int flags);

// fstat(2) into status; fatal "fstat <path>: ..." on failure.
void fstatOrDie(int fd, std::string_view path, struct stat& status);

// close(2); fatal "close <path>: ..." on failure.
void closeOrDie(int fd, std::string_view path);

// close(2) of a descriptor with no path, a pipe's end; fatal "close: ..."
// on failure.
void closeOrDie(int fd);

// closeAllBut({kept}) (-1: none), fatal when it cannot. For a recovery,
// which needs room for files of its own while those of the step that
// failed are still open.
void closeAllButOrDie(int kept);

// Puts the null device on descriptors 0, 1 and 2 (all open: main.cpp), so
// that a process of sy's that outlives the command, or a child held up for
// ever, keeps no stream of sy's open, a cron mail pipe or a terminal.
// Returns the failure text.
std::string nullStandardFiles();
