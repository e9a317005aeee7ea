#include "output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded_write.h"
#include "fatal.h"
#include "files.h"

namespace {

// Whether a message may wait for room (up to the bound).
bool waits = true;
// Whether standard output is a non-blocking description of sy's own.
bool ownNonBlocking = false;

// The type of file standard output is, looked up without asking the file
// system: a FUSE daemon of the user's that never answers would hold up a
// plain fstat, isatty or poll.
mode_t outputType() {
    struct statx status {};
    if (statx(STDOUT_FILENO, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &status) < 0) {
        fatal("statx standard output: " + errorText(errno));
    }
    return status.stx_mode & S_IFMT;
}

}  // namespace

void writeOut(std::string_view message) {
    (void)tryWriteOut(message);
}

int tryWriteOut(std::string_view message) {
    if (!ownNonBlocking) {
        const int error = writeWithinBound(
            STDOUT_FILENO, message, waits ? writeBoundMilliseconds : writeGraceMilliseconds);
        // The writer's SIGPIPE, which it had blocked, is sy's own: it ends
        // sy as a write of its own would have.
        if (error == EPIPE && raise(SIGPIPE) != 0) {
            fatal("raise: " + errorText(errno));
        }
        return error;
    }
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    const int count = poll(&ready, 1, 0);
    if (count < 0) {
        return errno;
    }
    // An error or a hang-up shows in the write itself (EPIPE).
    if (count == 0) {
        return EAGAIN;
    }
    return writeAll(STDOUT_FILENO, message);
}

void writeOutOrDie(std::string_view message) {
    if (const int error = writeAll(STDOUT_FILENO, message)) {
        fatal("write standard output: " + errorText(error));
    }
}

bool outputIsTerminal() {
    return outputType() == S_IFCHR && isatty(STDOUT_FILENO) == 1;
}

void neverWaitOnOutput() {
    // O_NONBLOCK on a description of sy's own, put in place of standard
    // output: on the one it was given the flag would reach every process
    // that shares it, the shell among them. A pipe or a terminal opens anew
    // through /proc, and is then written at once after a poll that does not
    // wait; everything else (a socket, a file, a pipe that does not reopen
    // as it has no reader: ENXIO) goes on through its writer, waited for
    // briefly.
    const mode_t type = outputType();
    if (type == S_IFIFO || (type == S_IFCHR && isatty(STDOUT_FILENO) == 1)) {
        const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            if (dup2(own, STDOUT_FILENO) < 0) {
                fatal("dup2: " + errorText(errno));
            }
            closeOrDie(own, "/proc/self/fd/1");
            ownNonBlocking = true;
        }
    }
    waits = false;
}
