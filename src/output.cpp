#include "output.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fatal.h"
#include "files.h"

namespace {

// Whether a message may wait for room.
bool waits = true;

}  // namespace

void writeOut(std::string_view message) {
    (void)tryWriteOut(message);
}

int tryWriteOut(std::string_view message) {
    if (!waits) {
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        const int count = poll(&ready, 1, 0);
        if (count < 0) {
            return errno;
        }
        // An error or a hang-up shows in the write itself (EPIPE).
        if (count == 0) {
            return EAGAIN;
        }
    }
    return writeAll(STDOUT_FILENO, message);
}

void writeOutOrDie(std::string_view message) {
    if (const int error = tryWriteOut(message)) {
        fatal("write standard output: " + errorText(error));
    }
}

void neverWaitOnOutput() {
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) < 0) {
        fatal("fstat standard output: " + errorText(errno));
    }
    // O_NONBLOCK on a description of sy's own, put in place of standard
    // output: on the one it was given the flag would reach every process
    // that shares it, the shell among them. A pipe or a terminal opens anew
    // through /proc; where it does not (a pipe without a reader: ENXIO),
    // the poll before each write must serve.
    if (S_ISFIFO(status.st_mode) || isatty(STDOUT_FILENO) == 1) {
        const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            if (dup2(own, STDOUT_FILENO) < 0) {
                fatal("dup2: " + errorText(errno));
            }
            closeOrDie(own, "/proc/self/fd/1");
        }
    }
    waits = false;
}
