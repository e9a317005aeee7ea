/*
 * Thin wrappers around the descriptor system calls, which hand a failure back as an errno or a
 * text, or end in fatal. Opening a regular file passes two checks that share notRegular: a stat of
 * the path before the open, then an fstat of the descriptor after it, whose status is the one the
 * caller gets. The units here keep no state between calls, so the only thing to track is who owns
 * a descriptor.
 */
#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fatal.h"

int writeAll(int fd, std::string_view data, std::optional<off_t> offset) {
    while (!data.empty()) {
        const ssize_t written = offset ? pwrite(fd, data.data(), data.size(), *offset)
                                       : write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                // An interrupted call wrote nothing, so data and offset still stand for the retry.
                continue;
            }
            return errno;
        }
        // After a short write only the rest is left: of 10 bytes at offset 100 with 4 written, the
        // next pass writes 6 at 104.
        data.remove_prefix(static_cast<size_t>(written));
        if (offset) {
            *offset += written;
        }
    }
    return 0;
}

int closeAllBut(std::initializer_list<int> keep) {
    // The kept descriptors in rising order, the next one taken each pass,
    // so that nothing is allocated (a child may call this after fork).
    unsigned from = 3;
    // With keep {7, -1, 4} the passes close 3, then 5 to 6, and the call after the loop closes 8
    // and up.
    for (;;) {
        int next = -1;
        for (const int fd : keep) {
            // Requiring fd >= from also drops duplicates, since from has moved past a descriptor
            // once it is taken.
            if (fd >= 0 && static_cast<unsigned>(fd) >= from && (next < 0 || fd < next)) {
                next = fd;
            }
        }
        if (next < 0) {
            break;
        }
        const auto at = static_cast<unsigned>(next);
        // When the kept descriptor is from itself there is no gap, and the range would end before
        // it starts, which close_range refuses with EINVAL.
        if (at > from && close_range(from, at - 1, 0) < 0) {
            return errno;
        }
        from = at + 1;
    }
    return close_range(from, ~0U, 0) < 0 ? errno : 0;
}

ssize_t readRetrying(int fd, char* buffer, size_t size, std::optional<off_t> offset) {
    for (;;) {
        const ssize_t got = offset ? pread(fd, buffer, size, *offset) : read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int readToEnd(int fd, std::string& output) {
    char piece[65536];
    for (;;) {
        const ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        output.append(piece, static_cast<size_t>(got));
    }
}

namespace {

// The failure text of a file of status at path that is not a regular one,
// named as refused says; empty for a regular one.
std::string notRegular(const std::string& path, const struct stat& status,
                       RefusedUnopened refused) {
    if (S_ISREG(status.st_mode)) {
        return {};
    }
    if (S_ISDIR(status.st_mode)) {
        // A directory can be opened for reading and fails only at the read, hence the different
        // verb.
        return (refused == RefusedUnopened::fifoOrDevice ? "read " : "open ") + path + ": " +
               errorText(EISDIR);
    }
    return "open " + path + ": not a regular file";
}

// The failure text of what the look before the open found at path, or of
// the look itself; empty for what is to be opened.
std::string lookBeforeOpen(const std::string& path, RefusedUnopened refused) {
    struct stat status {};
    // stat follows symlinks, so a link to a regular file passes.
    if (stat(path.c_str(), &status) < 0) {
        if (refused == RefusedUnopened::fifoOrDevice) {
            return {};  // the open fails the same way, or finds what came meanwhile
        }
        return "open " + path + ": " + errorText(errno);
    }
    // Directories and sockets go on to the open along with regular files.
    if (refused == RefusedUnopened::fifoOrDevice && !S_ISFIFO(status.st_mode) &&
        !S_ISCHR(status.st_mode) && !S_ISBLK(status.st_mode)) {
        return {};
    }
    return notRegular(path, status, refused);
}

}  // namespace

std::string openRegular(const std::string& path, int flags, RefusedUnopened refused, int& fd,
                        struct stat& status) {
    fd = -1;
    if (std::string failure = lookBeforeOpen(path, refused); !failure.empty()) {
        return failure;
    }
    const int opened = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    // From here keepIfRegular owns the descriptor and closes it on refusal.
    return keepIfRegular(path, opened, refused, fd, status);
}

std::string keepIfRegular(const std::string& path, int opened, RefusedUnopened refused, int& fd,
                          struct stat& status) {
    fd = -1;
    std::string failure;
    // Asking the descriptor, not the path, judges the very file that was opened, even if the path
    // names another by now.
    if (fstat(opened, &status) < 0) {
        failure = "fstat " + path + ": " + errorText(errno);
    } else {
        failure = notRegular(path, status, refused);
    }
    if (!failure.empty()) {
        // The failure is what is reported; nothing was read or written.
        (void)close(opened);
        return failure;
    }
    fd = opened;
    return {};
}

int openRegularOrDie(const std::string& path, int flags, struct stat& status) {
    int fd = -1;
    const std::string failure =
        openRegular(path, flags, RefusedUnopened::allButRegular, fd, status);
    if (!failure.empty()) {
        fatal(failure);
    }
    return fd;
}

bool isMountRoot(int fd) {
    struct statx status {};
    // The mask tells which attributes the kernel reports at all; without its bit, a clear
    // attribute would mean unknown, not "no mount".
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

int openOrDie(const char* path, int flags) {
    // No mode is passed, so flags must not hold O_CREAT or O_TMPFILE.
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        fatalFile("open", path, errno);
    }
    return fd;
}

void fstatOrDie(int fd, std::string_view path, struct stat& status) {
    if (fstat(fd, &status) < 0) {
        fatalFile("fstat", path, errno);
    }
}

void closeOrDie(int fd, std::string_view path) {
    if (close(fd) < 0) {
        fatalFile("close", path, errno);
    }
}

void closeOrDie(int fd) {
    if (close(fd) < 0) {
        fatal("close: " + errorText(errno));
    }
}

void closeAllButOrDie(int kept) {
    if (const int error = closeAllBut({kept}); error != 0) {
        fatal("close_range: " + errorText(error));
    }
}

std::string nullStandardFiles() {
    // Read and write, as the one descriptor serves both input and output.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return "open /dev/null: " + errorText(errno);
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // dup2 closes what fd held and leaves the copy without close-on-exec, so it lasts through
        // an exec.
        if (fd != null && dup2(null, fd) < 0) {
            return "dup2: " + errorText(errno);
        }
    }
    // At 2 or below, null is itself one of the standard descriptors and must stay open.
    if (null > STDERR_FILENO && close(null) < 0) {
        return "close /dev/null: " + errorText(errno);
    }
    return {};
}
