// Root's runs against readers that never take their output: a run that
// fails holding the lock lets go of it before its report, and no message
// to standard output or standard error holds a run longer than the bound
// of 2 s, whatever the destination (a full pipe, a full unix socket, a
// file on a FUSE file system that stops answering).
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include <string>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::defaultBlock;
using expected::lost;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// sy's bound on a message, and what a test allows beyond it.
constexpr seconds bound{2};
constexpr seconds slack{2};

// A pipe whose buffer is full and that nobody reads: a write to its write
// end (left blocking) waits for ever.
struct FullPipe {
    int read = -1;
    int write = -1;
    FullPipe() {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        read = ends[0];
        write = ends[1];
        const std::string chunk(4096, 'x');
        while (::write(write, chunk.data(), chunk.size()) > 0) {
        }
        // The flag is the description's, which sy would share.
        EXPECT_EQ(fcntl(write, F_SETFL, 0), 0);
    }
    ~FullPipe() {
        close(read);
        close(write);
    }
};

// The status sy ends with within limit (128 + signal), or nothing, when it
// is killed at limit. Its pipes are closed unread.
std::optional<int> endsWithin(Started& child, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    std::optional<int> ended;
    for (;;) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    for (const int fd : {child.out, child.err}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return ended;
}

// Waits until the hosts file holds a block, or none.
bool blockedBecomes(bool blocked) {
    const auto deadline = Clock::now() + seconds(10);
    while ((readFile("/etc/hosts").find("MANAGED") != std::string::npos) != blocked) {
        if (Clock::now() > deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

using OutputBound = SyTest;

// Each row fails while it holds the lock, standard error a full pipe: a
// missing list at `improve`, the hosts file's extended attribute that
// cannot be copied at `lose`, and a list gone at a break's restore. A
// second later, while the failed run still waits on its report, the lock
// is free, and a second `lose` gets it at once; the failed run ends within
// the bound, its report dropped.
TEST_F(OutputBound, AFailureLetsGoOfTheLockBeforeItsReport) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool preload;
    } cases[] = {
        {"improve", {"improve"}, false},
        {"lose", {"lose"}, true},
        {"a break's restore", {"break", "--minutes", "1"}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeList("example.com\n");
        writeFile("/etc/hosts", originalHosts + defaultBlock);
        FullPipe full;
        RunOptions options;
        options.stderrFd = full.write;
        if (test.preload) {
            ASSERT_EQ(setxattr("/etc/hosts", "user.sy-test", "kept", 4, 0), 0);
            options.env = {std::string("LD_PRELOAD=") + XATTR_FAILS_SHIM,
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
        }
        if (test.args[0] == "improve") {
            ASSERT_EQ(unlink(list().c_str()), 0);
        }
        Started failing = start(test.args, options);
        const auto begun = Clock::now();
        if (test.args[0] == "break") {
            readUntil(failing.out, lost);
            ASSERT_EQ(unlink(list().c_str()), 0);
            ASSERT_EQ(kill(failing.pid, SIGINT), 0);
        }
        sleep(1);
        // The failed run is still trying to write its report, and holds no
        // lock while it does. On a loaded machine it may still be on its
        // way to the failure a second in: the lock must come free while the
        // run is there, not only as it ends at the bound.
        const int lock = open("/run/sy.lock", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        bool free = false;
        for (const auto until = Clock::now() + seconds(20); !free && Clock::now() < until;) {
            free = flock(lock, LOCK_EX | LOCK_NB) == 0;
            if (!free) {
                usleep(10000);
            }
        }
        const auto freed = Clock::now();
        EXPECT_TRUE(free) << "the failed run holds the lock";
        EXPECT_EQ(waitpid(failing.pid, nullptr, WNOHANG), 0) << "the lock came free only as the failed run ended";
        close(lock);
        const auto second = Clock::now();
        RunOptions quick;
        quick.limit = seconds(5);
        const Outcome other = run({"lose"}, quick);
        EXPECT_LT(Clock::now() - second, seconds(2));
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(removexattr("/etc/hosts", "user.sy-test"), test.preload ? 0 : -1);
        EXPECT_EQ(endsWithin(failing, std::max(begun + seconds(2), freed) - Clock::now() + bound + slack), 1);
    }
}

// A regular file and a unix socket that take what comes get every message
// of a break, in order, also those written once the block is lifted, when
// sy waits on no output.
TEST_F(OutputBound, AFileOrSocketThatTakesItGetsEveryMessage) {
    const std::string everything = expected::commencing + lost + expected::improved +
                                   expected::welcome;
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "a socket" : "a file");
        writeFile("/etc/hosts", originalHosts + defaultBlock);
        int ends[2] = {-1, -1};
        if (socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        } else {
            ends[0] = open((scratch + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(ends[0], 0);
            ends[1] = dup(ends[0]);
        }
        RunOptions options;
        options.stdoutFd = ends[1];
        const Outcome result = run({"break"}, options);
        expectClean(result);
        close(ends[1]);
        EXPECT_EQ(socket ? readUntil(ends[0], "") : readFile(scratch + "/out"), everything);
        close(ends[0]);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
    }
}

// A reader of standard output gone away ends the run by SIGPIPE, as a
// write of sy's own would, though its writer has the signal blocked; the
// change is made first.
TEST_F(OutputBound, AReaderGoneEndsTheRunBySigpipe) {
    const struct {
        const char* command;
        std::string after;
    } cases[] = {
        {"--help", originalHosts},
        {"improve", originalHosts + defaultBlock},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        writeFile("/etc/hosts", originalHosts);
        int ends[2] = {-1, -1};
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
        RunOptions options;
        options.stdoutFd = ends[1];
        const Outcome result = run({test.command}, options);
        close(ends[1]);
        EXPECT_EQ(result.status, 128 + SIGPIPE);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile("/etc/hosts"), test.after);
    }
}

// Where the destination stands: standard output, or standard error.
enum class Destination { fullSocket, silentFuseFile, fullPipeOnStderr };

class OutputBoundTo : public SyTest, public testing::WithParamInterface<Destination> {
protected:
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
        for (const int fd : {fullEnd, keptEnd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        SyTest::TearDown();
    }

    // Opens the destination; the options that give it to sy. Skips where
    // FUSE cannot be mounted (fails under CI).
    std::optional<RunOptions> destination() {
        RunOptions options;
        switch (GetParam()) {
        case Destination::fullSocket: {
            int ends[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            fullEnd = ends[0];
            keptEnd = ends[1];
            const std::string chunk(4096, 'x');
            while (send(fullEnd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
            }
            EXPECT_EQ(errno, EAGAIN);
            options.stdoutFd = fullEnd;
            break;
        }
        case Destination::silentFuseFile: {
            const std::string file = silentFile();
            if (file.empty()) {
                return std::nullopt;
            }
            fullEnd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fullEnd, 0) << strerror(errno);
            options.stdoutFd = fullEnd;
            break;
        }
        case Destination::fullPipeOnStderr:
            pipe.emplace();
            options.stderrFd = pipe->write;
            // Every command fails at its DNS cache reset and reports it.
            stub("systemctl", "case \"$1 $2\" in\n'is-active dnsmasq') printf active;;\n"
                              "is-active*) echo inactive; exit 3;;\n*) exit 1;;\nesac\n");
            break;
        }
        return options;
    }

    // A file on a FUSE file system of the test's own that answers its
    // opening and then nothing (silent_fuse.cpp); empty when FUSE is
    // missing.
    std::string silentFile() {
        if (const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC); fuse >= 0) {
            close(fuse);
        } else {
            if (underCi()) {
                ADD_FAILURE() << "cannot open /dev/fuse: " << strerror(errno);
            }
            return {};
        }
        const std::string mountPoint = scratch + "/silent";
        EXPECT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
        int ready[2] = {-1, -1};
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        daemon = fork();
        if (daemon == 0) {
            dup2(ready[1], STDOUT_FILENO);
            const std::string id = std::to_string(getuid());
            const std::string group = std::to_string(getgid());
            execl(SILENT_FUSE, SILENT_FUSE, mountPoint.c_str(), id.c_str(), group.c_str(), "out",
                  nullptr);
            _exit(127);
        }
        close(ready[1]);
        std::string pid = readUntil(ready[0], "\n");
        close(ready[0]);
        EXPECT_FALSE(pid.empty());
        pid.pop_back();
        return "/proc/" + pid + "/root" + mountPoint + "/out";
    }

    // Runs sy with args and expects it to end within its own time (runs)
    // plus the bound and 2 s, with status, and the hosts file then after.
    void expectEndsInTime(const std::vector<std::string>& args, const RunOptions& given,
                          seconds runs, int status, const std::string& after) {
        const auto begun = Clock::now();
        Started child = start(args, given);
        EXPECT_EQ(endsWithin(child, runs + bound + slack), status);
        EXPECT_GE(Clock::now() - begun, runs);
        EXPECT_TRUE(readFile("/etc/hosts") == after);
    }

    pid_t daemon = -1;
    int fullEnd = -1;  // the end sy writes to
    int keptEnd = -1;  // the socket's other end, never read
    std::optional<FullPipe> pipe;
};

// improve, lose and a break end within the bound and 2 s, with the block
// as it should be: in place after improve and the break, gone after lose.
// A failure at the reset (the standard error row) leaves the block as the
// step before left it. SIGTERM ends a long break within the second it came
// in, the block back.
TEST_P(OutputBoundTo, NoRunWaitsLongerThanTheBound) {
    const std::optional<RunOptions> given = destination();
    if (!given) {
        GTEST_SKIP() << "cannot open /dev/fuse";
    }
    const int status = GetParam() == Destination::fullPipeOnStderr ? 1 : 0;
    const std::string blocked = originalHosts + defaultBlock;
    const struct {
        const char* command;
        std::string before;
        std::string after;
    } cases[] = {
        {"improve", originalHosts, blocked},
        {"lose", blocked, originalHosts},
        {"break", blocked, blocked},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        writeFile("/etc/hosts", test.before);
        expectEndsInTime({test.command}, *given, seconds(0), status, test.after);
    }
    if (status != 0) {
        return;  // a break that fails ends without a countdown to stop
    }
    writeFile("/etc/hosts", blocked);
    Started child = start({"break", "--minutes", "10"}, *given);
    ASSERT_TRUE(blockedBecomes(false));
    sleep(1);
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(endsWithin(child, seconds(2)), 128 + SIGTERM);
    EXPECT_TRUE(readFile("/etc/hosts") == blocked);
}

// A break of a minute takes its minute, plus the bound and 2 s at most,
// and ends blocked.
TEST_P(OutputBoundTo, SlowABreakOfAMinute) {
    const std::optional<RunOptions> given = destination();
    if (!given) {
        GTEST_SKIP() << "cannot open /dev/fuse";
    }
    const bool fails = GetParam() == Destination::fullPipeOnStderr;
    const std::string blocked = originalHosts + defaultBlock;
    writeFile("/etc/hosts", blocked);
    expectEndsInTime({"break", "--minutes", "1"}, *given, fails ? seconds(0) : seconds(60),
                     fails ? 1 : 0, blocked);
}

INSTANTIATE_TEST_SUITE_P(, OutputBoundTo,
                         testing::Values(Destination::fullSocket, Destination::silentFuseFile,
                                         Destination::fullPipeOnStderr),
                         [](const testing::TestParamInfo<Destination>& info) {
                             switch (info.param) {
                             case Destination::fullSocket:
                                 return "AFullSocket";
                             case Destination::silentFuseFile:
                                 return "AFuseFileThatStopsAnswering";
                             case Destination::fullPipeOnStderr:
                                 return "AFullPipeOnStandardError";
                             }
                             return "";
                         });

}  // namespace
