#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "fatal.h"

int writeAll(int fd, std::string_view data, std::optional<off_t> offset) {
    while (!data.empty()) {
        const ssize_t written = offset ? pwrite(fd, data.data(), data.size(), *offset)
                                       : write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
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
    for (;;) {
        int next = -1;
        for (const int fd : keep) {
            if (fd >= 0 && static_cast<unsigned>(fd) >= from && (next < 0 || fd < next)) {
                next = fd;
            }
        }
        if (next < 0) {
            break;
        }
        const auto at = static_cast<unsigned>(next);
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

int openOrDie(const char* path, int flags) {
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

void closeFilesBut(int kept) {
    if (const int error = closeAllBut({kept}); error != 0) {
        fatal("close_range: " + errorText(error));
    }
}
