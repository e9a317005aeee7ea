#include "bounded_write.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "child_process.h"
#include "files.h"

namespace {

// A standard stream's write under way, if any, and whether it is stuck.
struct Stream {
    pid_t writer = -1;
    timespec deadline{};  // the writer's: the bound from its start
    bool stuck = false;
};

// Standard output and standard error, by descriptor.
Stream streams[3];

// The exit status of a writer: 0, or the errno of its write.
int writerResult(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
}

// Waits for the stream's writer until deadline: its result, or -1 while it
// is still under way. It waits on a process descriptor; where none can be
// had (a run at its descriptor limit), it looks again and again, ever less
// often.
int awaitWriter(Stream& stream, const timespec& deadline) {
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, stream.writer, 0));
    int result = -1;
    for (long nap = 100000;; nap = std::min(nap * 2, 10000000L)) {
        int status = 0;
        const pid_t got = waitpid(stream.writer, &status, WNOHANG);
        if (got == stream.writer || (got < 0 && errno != EINTR)) {
            result = got < 0 ? errno : writerResult(status);
            stream.writer = -1;
            break;
        }
        const int left = millisecondsUntil(deadline);
        if (left == 0) {
            break;
        }
        // Cut short by a signal, either only looks again sooner.
        if (ended >= 0) {
            pollfd ready{ended, POLLIN, 0};
            (void)poll(&ready, 1, left);
        } else {
            const timespec pause{0, std::min(nap, static_cast<long>(left) * 1000000L)};
            (void)nanosleep(&pause, nullptr);
        }
    }
    // Nothing to do about a failed close of a descriptor only polled.
    if (ended >= 0) {
        (void)close(ended);
    }
    return result;
}

// The earlier of two deadlines.
timespec earlier(const timespec& one, const timespec& other) {
    if (one.tv_sec != other.tv_sec) {
        return one.tv_sec < other.tv_sec ? one : other;
    }
    return one.tv_nsec < other.tv_nsec ? one : other;
}

// The writer's result, waited for until `until` or its own deadline,
// whichever comes first: -1 while it is under way. A writer past its
// deadline is killed, and the stream takes no more messages; one stuck in
// a FUSE request outlives SIGKILL and is left for init to reap. Neither
// call can fail but for a writer already gone, which is all they are for.
int finishWriter(Stream& stream, const timespec& until) {
    const int result = awaitWriter(stream, earlier(until, stream.deadline));
    if (result < 0 && millisecondsUntil(stream.deadline) == 0) {
        (void)kill(stream.writer, SIGKILL);
        (void)waitpid(stream.writer, nullptr, WNOHANG);
        stream.writer = -1;
        stream.stuck = true;
    }
    return result;
}

// What a writer under way means for a message: ETIMEDOUT once the stream is
// stuck, else EAGAIN.
int underWay(const Stream& stream) {
    return stream.stuck ? ETIMEDOUT : EAGAIN;
}

}  // namespace

int writeWithinBound(int fd, std::string_view message, int patience) {
    Stream& stream = streams[fd];
    if (stream.stuck) {
        return ETIMEDOUT;
    }
    if (stream.writer > 0) {
        const int before = finishWriter(stream, deadlineIn(patience));
        if (before == EPIPE) {
            return EPIPE;
        }
        if (before < 0) {
            return underWay(stream);
        }
    }
    const pid_t parent = getpid();
    const pid_t writer = tryForkBlocked();
    if (writer < 0) {
        return errno;
    }
    if (writer == 0) {
        // Nothing allocates here: the parent may be anywhere. The writer
        // holds the one stream it writes, and ends with sy, even by kill -9.
        for (int other = STDIN_FILENO; other <= STDERR_FILENO; ++other) {
            if (other != fd && close(other) < 0 && errno != EBADF) {
                _exit(errno);
            }
        }
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) {
            _exit(errno);
        }
        if (getppid() != parent) {
            _exit(ESRCH);
        }
        const int closed = closeAllBut({});
        _exit(closed != 0 ? closed : writeAll(fd, message));
    }
    stream.writer = writer;
    stream.deadline = deadlineIn(writeBoundMilliseconds);
    const int result = finishWriter(stream, deadlineIn(patience));
    return result < 0 ? underWay(stream) : result;
}
