#include "distractor_list.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "fatal.h"
#include "files.h"
#include "invoking_user.h"
#include "output.h"

std::string distractorsPath(const char* home) {
    std::string path = home != nullptr ? home : "";
    path += "/.serenodyne_distractors";
    return path;
}

std::string distractorsFile() {
    return distractorsPath(getenv("HOME"));
}

std::string readEndFailure(const ReadEnd& end) {
    if (end.kind == ReadEnd::readError) {
        return "read " + distractorsFile() + ": " + errorText(end.error);
    }
    if (end.kind == ReadEnd::tooLong) {
        return "read " + distractorsFile() + ": line longer than " + std::to_string(maxLineLength) +
               " bytes";
    }
    return {};
}

namespace {

// The child copies the list in pieces of this size, a pipe's room at most.
constexpr size_t listPiece = size_t{1} << 20;

// Closes every descriptor from 3 on but the two given. Returns the failure
// text.
std::string closeAllBut(int one, int other) {
    const auto low = static_cast<unsigned>(std::min(one, other));
    const auto high = static_cast<unsigned>(std::max(one, other));
    if ((low > 3 && close_range(3, low - 1, 0) < 0) ||
        (high > low + 1 && close_range(low + 1, high - 1, 0) < 0) ||
        close_range(high + 1, ~0U, 0) < 0) {
        return "close_range: " + errorText(errno);
    }
    return {};
}

// Opens path for a block as the process is: see openListForBlock.
std::string openForBlock(const std::string& path, int& fd, size_t& size) {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    struct stat status {};
    if (fstat(fd, &status) < 0) {
        return "fstat " + path + ": " + errorText(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return "read " + path + ": " + errorText(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        return "open " + path + ": not a regular file";
    }
    size = static_cast<size_t>(status.st_size);
    return {};
}

// Copies size bytes of the list at fd, or fewer at its end, into the pipe.
std::string copyList(const std::string& path, int fd, size_t size, int pipe) {
    // splice moves the file's pages into the pipe without a copy through
    // the child; a file system that cannot takes read and write.
    bool splicing = true;
    std::unique_ptr<char[]> buffer;
    while (size > 0) {
        ssize_t got = 0;
        if (splicing) {
            got = splice(fd, nullptr, pipe, nullptr, std::min(size, listPiece), 0);
            if (got < 0 && errno == EINVAL) {
                splicing = false;
                buffer.reset(new char[listPiece]);
                continue;
            }
        } else {
            got = read(fd, buffer.get(), std::min(size, listPiece));
            if (got > 0 && writeAll(pipe, std::string_view(buffer.get(), static_cast<size_t>(got))) != 0) {
                _exit(1);
            }
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // sy stopped reading: it reports the why.
            if (errno == EPIPE) {
                _exit(1);
            }
            return "read " + path + ": " + errorText(errno);
        }
        if (got == 0) {
            break;
        }
        size -= static_cast<size_t>(got);
    }
    if (close(fd) < 0) {
        return "close " + path + ": " + errorText(errno);
    }
    return {};
}

// The child that reads the list: the user for good, then the list into the
// data pipe, or its failure text into the other (forkChild sends that of a
// failure thrown on the way, such as getresuid's or the new-handler's). It
// holds no other file of sy's, the hosts file and the lock among them;
// having changed its ids, it is not dumpable, so the user can kill it (sy
// then reports the list unread) or stop it (the same, once its time is up)
// but not look into it.
[[noreturn]] void readAsUser(const ListUser& user, const std::string& path, int data,
                             int failures) {
    std::string failure = closeAllBut(data, failures);
    if (failure.empty()) {
        failure = becomeForGood(user);
    }
    int fd = -1;
    size_t size = 0;
    if (failure.empty()) {
        failure = openForBlock(path, fd, size);
    }
    if (failure.empty()) {
        failure = copyList(path, fd, size, data);
    }
    if (!failure.empty()) {
        (void)!writeAll(failures, failure);
        _exit(1);
    }
    _exit(0);
}

// What is left until deadline on the monotonic clock, for poll: 0 once it
// has passed.
int millisecondsUntil(const timespec& deadline) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    const long long left = (deadline.tv_sec - now.tv_sec) * 1000LL +
                           (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left > 0 ? static_cast<int>(left) : 0;
}

void closePipeEnd(int fd) {
    if (close(fd) < 0) {
        fatal("close: " + errorText(errno));
    }
}

}  // namespace

std::string openListForBlock(BlockSource& source) {
    const std::string path = distractorsFile();
    const std::optional<ListUser> user = listUser(path);
    if (!user) {
        if (std::string failure = openForBlock(path, source.fd, source.size); !failure.empty()) {
            return failure;
        }
        return checkRootsOwnList(path, source.fd);
    }
    int data[2] = {-1, -1};
    int failures[2] = {-1, -1};
    if (pipe2(data, O_CLOEXEC) < 0 || pipe2(failures, O_CLOEXEC) < 0) {
        fatal("pipe2: " + errorText(errno));
    }
    // Room for a whole piece of the child's saves most of the switches
    // between the two; where the system allows less, the default serves.
    if (fcntl(data[1], F_SETPIPE_SZ, static_cast<int>(listPiece)) < 0 && errno != EPERM &&
        errno != EBUSY) {
        fatal("fcntl: " + errorText(errno));
    }
    if (clock_gettime(CLOCK_MONOTONIC, &source.deadline) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    source.deadline.tv_sec += readerPatienceSeconds;
    source.reader = forkChild(failures[1], [&] { readAsUser(*user, path, data[1], failures[1]); });
    closePipeEnd(data[1]);
    closePipeEnd(failures[1]);
    source.fd = data[0];
    source.failures = failures[0];
    source.size = SIZE_MAX;  // the child stops at the list's size
    return {};
}

ssize_t readListForBlock(BlockSource& source, char* buffer, size_t size) {
    if (source.reader >= 0) {
        pollfd ready{source.fd, POLLIN, 0};
        for (;;) {
            const int count = poll(&ready, 1, millisecondsUntil(source.deadline));
            if (count > 0) {
                break;
            }
            if (count == 0) {
                source.stalled = true;
                return 0;
            }
            if (errno != EINTR) {
                return -1;
            }
        }
    }
    const ssize_t got = read(source.fd, buffer, std::min(size, source.size));
    source.size -= got > 0 ? static_cast<size_t>(got) : 0;
    return got;
}

std::string closeListForBlock(BlockSource& source, bool whole) {
    if (source.fd >= 0) {
        closeOrDie(source.fd, distractorsFile());
    }
    if (source.reader < 0) {
        return {};
    }
    // A stopped child ends by SIGKILL too, and then its failures pipe.
    if ((!whole || source.stalled) && kill(source.reader, SIGKILL) < 0) {
        fatal("kill: " + errorText(errno));
    }
    std::string failure;
    char piece[512];
    for (ssize_t got; (got = read(source.failures, piece, sizeof piece)) != 0;) {
        if (got < 0) {
            fatal("read: " + errorText(errno));
        }
        failure.append(piece, static_cast<size_t>(got));
    }
    closePipeEnd(source.failures);
    const ChildEnd end = waitChild(source.reader);
    if (!whole) {
        return {};
    }
    if (source.stalled) {
        return "read " + distractorsFile() + ": not read within " +
               std::to_string(readerPatienceSeconds) + " seconds";
    }
    if (failure.empty() && (end.signaled || end.code != 0)) {
        failure = "read " + distractorsFile() + ": its reader ended with " + endText(end);
    }
    return failure;
}

namespace {

// Opens the list for `list` as a block's read opens it: a FIFO (which
// would wait for a writer), a device or a socket ends with the same report
// at once. Fatal when it cannot.
int openDistractors() {
    const std::string path = distractorsFile();
    // list needs no right of root's: it gives them up before the open.
    const std::optional<ListUser> user = listUser(path);
    if (user) {
        if (const std::string failure = becomeForGood(*user); !failure.empty()) {
            fatal(failure);
        }
    }
    int fd = -1;
    size_t size = 0;
    if (const std::string failure = openForBlock(path, fd, size); !failure.empty()) {
        fatal(failure);
    }
    if (!user) {
        if (const std::string failure = checkRootsOwnList(path, fd); !failure.empty()) {
            fatal(failure);
        }
    }
    return fd;
}

void checkReadEnd(const ReadEnd& end) {
    if (const std::string failure = readEndFailure(end); !failure.empty()) {
        fatal(failure);
    }
}

}  // namespace

void listDistractors() {
    const int fd = openDistractors();
    LineReader reader = lineReader(readFrom(fd));
    // Each run of lines goes out as it stands in the reader's buffer, up
    // to 65,536 bytes in one write, as cat would copy the file.
    for (std::string_view lines; nextLines(reader, lines);) {
        writeOutOrDie(lines);
    }
    checkReadEnd(*reader.stopped);
    closeOrDie(fd, distractorsFile());
}
