#include "files.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "fatal.h"

void guardStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        if (errno != EBADF) {
            fatalFile("fcntl", "standard stream " + std::to_string(fd), errno);
        }
        // The lowest free number is fd itself, since those below are open.
        // Read-only, so that a write to a stream the caller closed still
        // fails as it would have (list reports it), while no file sy opens
        // later can take the number. Not O_CLOEXEC: it is a standard stream.
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0) {
            fatalFile("open", "/dev/null", errno);
        }
        if (null != fd) {
            fatalFile("open", "/dev/null", EBADF);
        }
    }
}

void reportFileSizeLimit() {
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        fatal("signal: " + errorText(errno));
    }
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

int writeAllAt(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t written = pwrite(fd, data.data(), data.size(), offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(written));
        offset += written;
    }
    return 0;
}

int openOrDie(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        fatalFile("open", path, errno);
    }
    return fd;
}

void closeOrDie(int fd, std::string_view path) {
    if (close(fd) < 0) {
        fatalFile("close", path, errno);
    }
}
