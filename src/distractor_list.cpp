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
#include "deadline.h"
#include "fatal.h"
#include "files.h"
#include "list_user.h"
#include "output.h"
#include "privilege_drop.h"
#include "user_ids.h"

namespace {

// How long the reading child may take for the whole list: it runs as the
// list's user, who can stop it as often as they like (or serve the list
// from a file system of their own that never answers), while root's run
// holds the lock for every other run. A list reads in milliseconds.
constexpr int readerPatienceSeconds = 10;

}  // namespace

std::string distractorsPath(const char* home) {
    std::string path = home != nullptr ? home : "";
    path += "/.serenodyne_distractors";
    return path;
}

std::string distractorsFile() {
    return distractorsPath(getenv("HOME"));
}

RunList runList() {
    RunList list{distractorsFile(), std::nullopt};
    list.user = listUser(list.path);
    return list;
}

std::string readEndFailure(const std::string& path, const ReadEnd& end) {
    if (end.kind == ReadEnd::readError) {
        return "read " + path + ": " + errorText(end.error);
    }
    if (end.kind == ReadEnd::tooLong) {
        return "read " + path + ": line longer than " + std::to_string(maxLineLength) +
               " bytes";
    }
    return {};
}

namespace {

// The child copies the list in pieces of this size, a pipe's room at most.
constexpr size_t listPiece = size_t{1} << 20;

std::string changedByAnother(const std::string& path) {
    return "open " + path + ": another user changed it while it was opened";
}

// After root opened the list at path as fd by following a link of root's:
// the failure text unless path still is a link, or the very file opened,
// and not another user's. In a folder others may write to, another user
// could have put a link of theirs there in between.
std::string checkRootsLinkFollowed(const std::string& path, int fd) {
    struct stat opened {};
    if (fstat(fd, &opened) < 0) {
        return "fstat " + path + ": " + errorText(errno);
    }
    struct stat link {};
    if (lstat(path.c_str(), &link) < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    const bool same = S_ISLNK(link.st_mode) ||
                      (link.st_dev == opened.st_dev && link.st_ino == opened.st_ino);
    if (!same || anotherUsers(link)) {
        return changedByAnother(path);
    }
    return {};
}

// Root's list at path was found to be a link when opened unfollowed: a
// link of root's is followed, and only what is at the path after the open
// can be checked then; another user's is refused unfollowed.
std::string followRootsLink(const std::string& path, int& fd, struct stat& status) {
    struct stat link {};
    if (lstat(path.c_str(), &link) < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    if (!S_ISLNK(link.st_mode) || anotherUsers(link)) {
        return changedByAnother(path);
    }
    std::string failure = openRegular(path, O_RDONLY, RefusedUnopened::fifoOrDevice, fd, status);
    if (failure.empty()) {
        failure = checkRootsLinkFollowed(path, fd);
        if (!failure.empty()) {
            closeOrDie(fd, path);
            fd = -1;
        }
    }
    return failure;
}

// Opens root's own list at path (listUser found it missing or root's) for
// reading, as openRegular does with RefusedUnopened::fifoOrDevice and its
// texts, but never through a link of another user's: in a folder others
// may write to, another user may have put one there since listUser looked.
// The last component is opened unfollowed, O_NONBLOCK:
// - a link there: another user's is refused unfollowed, "open <path>:
//   another user changed it while it was opened"; a link of root's is
//   followed, and refused so when path then is neither a link nor the file
//   opened, or another user's;
// - else what is there, when it is not a regular file, is refused with
//   openRegular's texts; another user's regular file with the text above.
// When sy is not root, openRegular: the path is opened with its user's
// rights alone. Returns the failure text with nothing left open, or empty
// with fd and status set.
std::string openRootsOwnList(const std::string& path, int& fd, struct stat& status) {
    if (geteuid() != 0) {
        return openRegular(path, O_RDONLY, RefusedUnopened::fifoOrDevice, fd, status);
    }
    fd = -1;
    // The last component is not followed: in a folder others may write to,
    // a link of another user's may have taken the list's place since
    // listUser looked, naming a FIFO, a device or a file system of theirs
    // that never answers. Whatever else is there (a FIFO only its owner
    // could put there) O_NONBLOCK opens at once, and its status refuses.
    const int opened = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0 && errno == ELOOP) {
        return followRootsLink(path, fd, status);
    }
    if (opened < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    std::string failure = keepIfRegular(path, opened, RefusedUnopened::fifoOrDevice, fd, status);
    if (failure.empty() && anotherUsers(status)) {
        closeOrDie(fd, path);
        fd = -1;
        failure = changedByAnother(path);
    }
    return failure;
}

// Opens the list at path with the process's rights, as a reader such as
// cat opens it (RefusedUnopened::fifoOrDevice): as its user, or as root
// its own list (openRootsOwnList); size is its size then.
std::string openForBlock(const std::string& path, bool rootsOwn, int& fd, size_t& size) {
    struct stat status {};
    std::string failure =
        rootsOwn ? openRootsOwnList(path, fd, status)
                 : openRegular(path, O_RDONLY, RefusedUnopened::fifoOrDevice, fd, status);
    size = static_cast<size_t>(status.st_size);
    return failure;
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
// holds no other file of sy's, the hosts file, the lock and sy's standard
// streams among them (those are the null device); having changed its ids,
// it is not dumpable, so the user can kill it (sy then reports the list
// unread) or stop it (the same, once its time is up) but not look into it.
[[noreturn]] void readAsUser(const ListUser& user, const std::string& path, int data,
                             int failures) {
    // Closed first: under a low descriptor limit the null device needs one.
    std::string failure;
    if (const int error = closeAllBut({data, failures}); error != 0) {
        failure = "close_range: " + errorText(error);
    }
    if (failure.empty()) {
        failure = nullStandardFiles();
    }
    if (failure.empty()) {
        failure = becomeForGood(user);
    }
    int fd = -1;
    size_t size = 0;
    if (failure.empty()) {
        failure = openForBlock(path, false, fd, size);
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

}  // namespace

std::string openListForBlock(BlockSource& source, const RunList& list) {
    source.path = list.path;
    const std::string& path = list.path;
    const std::optional<ListUser>& user = list.user;
    if (!user) {
        return openForBlock(path, true, source.fd, source.size);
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
    source.deadline = deadlineIn(readerPatienceSeconds * 1000LL);
    source.reader = forkChild(failures[1], [&] { readAsUser(*user, path, data[1], failures[1]); });
    closeOrDie(data[1]);
    closeOrDie(failures[1]);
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

namespace {

// The child's failure text: what came through its pipe by the deadline
// and, once the pipe is closed, how the child ended. Nothing when it has
// not ended by then.
std::optional<std::string> readerFailure(const BlockSource& source) {
    std::string failure;
    char piece[512];
    pollfd ready{source.failures, POLLIN, 0};
    for (;;) {
        const int count = poll(&ready, 1, millisecondsUntil(source.deadline));
        if (count == 0) {
            return std::nullopt;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fatal("poll: " + errorText(errno));
        }
        const ssize_t got = read(source.failures, piece, sizeof piece);
        if (got < 0) {
            fatal("read: " + errorText(errno));
        }
        if (got == 0) {
            break;
        }
        failure.append(piece, static_cast<size_t>(got));
    }
    const std::optional<ChildEnd> end = waitChildUntil(source.reader, source.deadline);
    if (!end) {
        return std::nullopt;
    }
    if (failure.empty() && (end->signaled || end->code != 0)) {
        failure = "read " + source.path + ": its reader ended with " + endText(*end);
    }
    return failure;
}

}  // namespace

std::string closeListForBlock(BlockSource& source, bool whole) {
    if (source.fd >= 0) {
        closeOrDie(source.fd, source.path);
    }
    if (source.reader < 0) {
        return {};
    }
    // Nothing waits on the child past its deadline: held up in a file
    // system of the user's, it may not end even by SIGKILL, and the run
    // holds the lock. It is left for init to reap.
    std::optional<std::string> failure;
    if (whole && !source.stalled) {
        failure = readerFailure(source);
    }
    if (!failure) {
        if (kill(source.reader, SIGKILL) < 0) {
            fatal("kill: " + errorText(errno));
        }
        // Reaped when it has ended already.
        (void)waitChildUntil(source.reader, {});
    }
    closeOrDie(source.failures);
    if (!whole) {
        return {};
    }
    if (!failure) {
        return "read " + source.path + ": not read within " +
               std::to_string(readerPatienceSeconds) + " seconds";
    }
    return *failure;
}

namespace {

// Opens the list for `list` as a block's read opens it: a FIFO (which
// would wait for a writer), a device or a socket ends with the same report
// at once. Fatal when it cannot.
int openDistractors(const std::string& path) {
    // list needs no right of root's: it gives them up before the open.
    const std::optional<ListUser> user = listUser(path);
    if (user) {
        if (const std::string failure = becomeForGood(*user); !failure.empty()) {
            fatal(failure);
        }
    }
    int fd = -1;
    size_t size = 0;
    if (const std::string failure = openForBlock(path, !user, fd, size); !failure.empty()) {
        fatal(failure);
    }
    return fd;
}

void checkReadEnd(const std::string& path, const ReadEnd& end) {
    if (const std::string failure = readEndFailure(path, end); !failure.empty()) {
        fatal(failure);
    }
}

}  // namespace

void listDistractors() {
    const std::string path = distractorsFile();
    const int fd = openDistractors(path);
    LineReader reader = lineReader(readFrom(fd));
    // Each run of lines goes out as it stands in the reader's buffer, up
    // to 65,536 bytes in one write, as cat would copy the file.
    for (std::string_view lines; nextLines(reader, lines);) {
        writeOutOrDie(lines);
    }
    checkReadEnd(path, *reader.stopped);
    closeOrDie(fd, path);
}
