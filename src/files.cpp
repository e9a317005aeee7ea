#include "files.h"

#include <algorithm>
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

int closeAllBut(int one, int other) {
    const auto low = static_cast<unsigned>(std::min(one, other));
    const auto high = static_cast<unsigned>(std::max(one, other));
    if ((low > 3 && close_range(3, low - 1, 0) < 0) ||
        (high > low + 1 && close_range(low + 1, high - 1, 0) < 0) ||
        close_range(high + 1, ~0U, 0) < 0) {
        return errno;
    }
    return 0;
}

ssize_t readRetrying(int fd, char* buffer, size_t size, std::optional<off_t> offset) {
    for (;;) {
        const ssize_t got = offset ? pread(fd, buffer, size, *offset) : read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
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

void closeFilesBut(int kept) {
    unsigned from = 3;
    if (kept >= 3) {
        const auto at = static_cast<unsigned>(kept);
        if (at > from && close_range(from, at - 1, 0) < 0) {
            fatal("close_range: " + errorText(errno));
        }
        from = at + 1;
    }
    if (close_range(from, ~0U, 0) < 0) {
        fatal("close_range: " + errorText(errno));
    }
}
