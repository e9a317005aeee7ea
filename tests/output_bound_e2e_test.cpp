// Root's runs against readers that never take their output: a run that
// fails holding the lock lets go of it before its report, so that a
// standard error that is full and never read holds up no other run.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::defaultBlock;
using expected::lost;
using Clock = std::chrono::steady_clock;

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

using OutputBound = SyTest;

// Each row fails while it holds the lock, standard error a full pipe: a
// missing list at `improve`, the hosts file's extended attribute that
// cannot be copied at `lose`, and a list gone at a break's restore. A
// second `lose` started a second later gets the lock at once.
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
        if (test.args[0] == "break") {
            readUntil(failing.out, lost);
            ASSERT_EQ(unlink(list().c_str()), 0);
            ASSERT_EQ(kill(failing.pid, SIGINT), 0);
        }
        sleep(1);
        const auto begun = Clock::now();
        RunOptions quick;
        quick.limit = std::chrono::seconds(5);
        const Outcome other = run({"lose"}, quick);
        EXPECT_LT(Clock::now() - begun, std::chrono::seconds(2));
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(removexattr("/etc/hosts", "user.sy-test"), test.preload ? 0 : -1);
        // The failed run may still wait on its report: it holds nothing.
        kill(failing.pid, SIGKILL);
        finish(failing);
    }
}

}  // namespace
