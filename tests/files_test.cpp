#include "files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

// A file in memory holding text, read and written at position 2.
int fileAtTwo(const std::string& text) {
    const int fd = memfd_create("files_test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(lseek(fd, 2, SEEK_SET), 2);
    return fd;
}

std::string wholeFile(int fd) {
    std::string text(64, '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), 0);
    EXPECT_GE(got, 0) << strerror(errno);
    text.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
    return text;
}

TEST(WriteAll, WritesAtTheOffsetOrElseAtThePosition) {
    struct Case {
        std::optional<off_t> offset;
        std::string data;
        std::string file;  // afterwards
        off_t position;    // afterwards
    };
    const Case cases[] = {
        {std::nullopt, "ab", "01ab456789", 4},
        {6, "xyz", "012345xyz9", 2},
        {0, "", "0123456789", 2},
        {12, "ab", std::string("0123456789\0\0ab", 14), 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.data + " at " + (test.offset ? std::to_string(*test.offset) : "none"));
        const int fd = fileAtTwo("0123456789");
        EXPECT_EQ(writeAll(fd, test.data, test.offset), 0);
        EXPECT_EQ(wholeFile(fd), test.file);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), test.position);
        close(fd);
    }
}

TEST(WriteAll, ReturnsTheErrno) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    EXPECT_EQ(writeAll(ends[1], "ab", 0), ESPIPE);
    EXPECT_EQ(writeAll(ends[0], "ab"), EBADF);
    close(ends[0]);
    close(ends[1]);
}

TEST(ReadRetrying, ReadsAtTheOffsetOrElseAtThePosition) {
    const int fd = fileAtTwo("0123456789");
    char buffer[4] = {};
    EXPECT_EQ(readRetrying(fd, buffer, 3, 6), 3);
    EXPECT_EQ(std::string(buffer, 3), "678");
    EXPECT_EQ(readRetrying(fd, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "234");
    EXPECT_EQ(readRetrying(fd, buffer, 3, 10), 0);
    close(fd);
    EXPECT_EQ(readRetrying(fd, buffer, 3), -1);
    EXPECT_EQ(errno, EBADF);
}

void caught(int /*signal*/) {}

// Runs call on the parent's end of a pipe while a child first interrupts
// it with a caught SIGUSR1 (no SA_RESTART, so a blocked call fails with
// EINTR) and then serves its own end: writes to it when the parent reads,
// drains it, filled beforehand, when the parent writes. The child's status
// tells whether it drained what filled it and expected bytes more.
template <typename Call>
int interruptedThenServed(bool parentReads, size_t expected, Call&& call) {
    struct sigaction action {};
    action.sa_handler = caught;
    struct sigaction old {};
    EXPECT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int mine = parentReads ? ends[0] : ends[1];
    const int theirs = parentReads ? ends[1] : ends[0];
    if (!parentReads) {
        // Full, so that the parent's write blocks before it writes a byte.
        EXPECT_EQ(fcntl(mine, F_SETFL, O_NONBLOCK), 0);
        const std::string piece(4096, 'f');
        for (ssize_t put; (put = write(mine, piece.data(), piece.size())) > 0;) {
            expected += static_cast<size_t>(put);
        }
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(fcntl(mine, F_SETFL, 0), 0);
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(mine);
        usleep(100'000);
        kill(parent, SIGUSR1);
        usleep(100'000);
        if (parentReads) {
            _exit(write(theirs, "abc", 3) == 3 ? 0 : 1);
        }
        size_t drained = 0;
        char chunk[4096];
        for (ssize_t got; (got = read(theirs, chunk, sizeof chunk)) > 0;) {
            drained += static_cast<size_t>(got);
        }
        _exit(drained == expected ? 0 : 1);
    }
    close(theirs);
    call(mine);
    close(mine);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
    return status;
}

TEST(ReadRetrying, GoesOnAfterASignal) {
    const int status = interruptedThenServed(true, 0, [](int fd) {
        char buffer[4] = {};
        EXPECT_EQ(readRetrying(fd, buffer, sizeof buffer), 3) << strerror(errno);
        EXPECT_EQ(std::string(buffer, 3), "abc");
    });
    EXPECT_EQ(status, 0);
}

TEST(WriteAll, GoesOnAfterASignalAndAShortWrite) {
    // The first write fails with EINTR; once the child drains, it may come
    // back short, being more than the pipe holds.
    const std::string data(2 * 65536, 'x');
    const int status = interruptedThenServed(false, data.size(), [&data](int fd) {
        EXPECT_EQ(writeAll(fd, data), 0);
    });
    EXPECT_EQ(status, 0);
}

// What each way of openRegular says of each kind of file, and that it
// leaves nothing open when it refuses one. A FIFO is never opened: its
// open would release a writer waiting in its own.
TEST(OpenRegular, RefusesAllButARegularFileWithEachSitesTexts) {
    char directory[] = "/tmp/files_test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string dir = directory;
    ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
    const int fd = open((dir + "/regular").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "a.example\n", 10), 10);
    close(fd);
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir + "/socket";
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    using enum RefusedUnopened;
    const struct {
        const char* name;
        RefusedUnopened refused;
        std::string failure;  // PATH standing for the path; empty: opened
    } cases[] = {
        {"regular", allButRegular, ""},
        {"regular", fifoOrDevice, ""},
        {"missing", allButRegular, "open PATH: no such file or directory"},
        {"missing", fifoOrDevice, "open PATH: no such file or directory"},
        {"loop", allButRegular, "open PATH: too many levels of symbolic links"},
        {"loop", fifoOrDevice, "open PATH: too many levels of symbolic links"},
        {"dir", allButRegular, "open PATH: is a directory"},
        {"dir", fifoOrDevice, "read PATH: is a directory"},
        {"fifo", allButRegular, "open PATH: not a regular file"},
        {"fifo", fifoOrDevice, "open PATH: not a regular file"},
        {"socket", allButRegular, "open PATH: not a regular file"},
        {"socket", fifoOrDevice, "open PATH: no such device or address"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.name) + (test.refused == allButRegular ? ", all" : ", some"));
        const std::string path = dir + "/" + test.name;
        const bool fifo = std::string_view(test.name) == "fifo";
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        if (fifo) {
            ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
        }
        const int lowestFree = dup(STDIN_FILENO);
        close(lowestFree);
        int opened = -2;
        struct stat status {};
        const std::string failure = openRegular(path, O_RDONLY, test.refused, opened, status);
        if (test.failure.empty()) {
            EXPECT_EQ(failure, "");
            EXPECT_GE(opened, 0);
            EXPECT_EQ(status.st_size, 10);
            EXPECT_NE(fcntl(opened, F_GETFD) & FD_CLOEXEC, 0);
            close(opened);
        } else {
            std::string expected = test.failure;
            expected.replace(expected.find("PATH"), 4, path);
            EXPECT_EQ(failure, expected);
            EXPECT_EQ(opened, -1);
            const int free = dup(STDIN_FILENO);
            EXPECT_EQ(free, lowestFree);  // nothing left open
            close(free);
        }
        char events[4096];
        if (fifo) {
            EXPECT_LT(read(watch, events, sizeof events), 0);
            EXPECT_EQ(errno, EAGAIN);
        }
        close(watch);
    }
    close(listening);
    std::filesystem::remove_all(dir);
}

}  // namespace
