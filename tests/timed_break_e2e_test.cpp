// `sy break` through the real binary: the countdown, Ctrl-C at its
// different moments, and the terminal display.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

const std::string marker = "## MANAGED BY SERENODYNE ##\n";
const std::string block = marker + "127.0.0.1\tdistractor.example\n127.0.0.1\tsecond.example\n" + marker;
const std::string opening = "\nYour (probably) well-deserved break is commencing...\n";
const std::string lost = "Focus is now lost 🤪\n";
const std::string improved = "Focus is now improved 😊\n";
const std::string welcome = "Welcome back to serenodyne mode 😊 \n";
const std::string queries = "systemctl is-active dnsmasq\nsystemctl is-active systemd-resolved\n";

std::string ticks(int from, int to) {
    std::string text;
    for (int remaining = from; remaining >= to; --remaining) {
        text += std::to_string(remaining) + " seconds remaining\n";
    }
    return text;
}

// Waits until path exists: a stand-in has reached its moment.
bool waitFor(const std::string& path) {
    for (int tries = 0; tries < 1000; ++tries) {
        if (exists(path)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

using TimedBreak = SyTest;

TEST_F(TimedBreak, WithoutTicksUnblocksAndBlocksAgain) {
    const std::string breakUsage =
        "usage: sy break [-h|--help] [--minutes <integer>]\n\n"
        "          Take a break for a number of minutes\n\n"
        "Arguments:\n\n"
        "  -h  --help     Print help information\n"
        "      --minutes  Number of minutes to break for.\n\n";
    const struct {
        std::vector<std::string> args;
        std::string before;  // printed ahead of the break
    } cases[] = {
        {{"break"}, ""},
        {{"break", "--minutes", "0"}, ""},
        {{"break", "--minutes=-5"}, ""},
        {{"break", "--minutes", "abc"}, "[--minutes] bad integer value [abc]\n" + breakUsage},
        // 153722867280912931 × 60 wraps around to a negative count.
        {{"break", "--minutes", "153722867280912931"}, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.args.back());
        writeFile("/etc/hosts", originalHosts + block);
        writeFile(log(), "");
        const Outcome result = run(test.args);
        EXPECT_EQ(result.out, test.before + opening + lost + improved + welcome);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(calls(), queries + queries);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
    }
}

TEST_F(TimedBreak, CtrlCEndsTheCountdownAfterTheCurrentSecond) {
    RunOptions terminalJob;
    terminalJob.ownGroup = true;
    Started child = start({"break", "--minutes", "10"}, terminalJob);
    std::string seen = readUntil(child.out, "598 seconds remaining\n");
    // Unblocked while the countdown runs.
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
    const auto interrupted = std::chrono::steady_clock::now();
    kill(-child.pid, SIGINT);
    kill(-child.pid, SIGINT);  // the mailbox holds one; this one is dropped
    seen = readUntil(child.out, welcome, seen);
    const auto waited = std::chrono::steady_clock::now() - interrupted;
    const Outcome result = finish(child);
    EXPECT_EQ(seen + result.out, opening + lost + ticks(600, 598) + improved + welcome);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
    RecordProperty("ms_after_interrupt",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

class TimedBreakInterrupted : public SyTest {
protected:
    // Runs args as a terminal job from a blocked hosts file; the stand-in
    // systemctl stops in a query made while the hosts file holds a block
    // (blocked) or holds none, and Ctrl-C is typed then.
    Outcome interruptQuery(bool blocked, const std::vector<std::string>& args) {
        const std::string test = blocked ? "grep -q MANAGED /etc/hosts" : "! grep -q MANAGED /etc/hosts";
        stub("systemctl", "if " + test + "; then : > " + scratch +
                              "/reached; exec sleep 30; fi\necho inactive; exit 3\n");
        writeFile("/etc/hosts", originalHosts + block);
        RunOptions terminalJob;
        terminalJob.ownGroup = true;
        Started child = start(args, terminalJob);
        EXPECT_TRUE(waitFor(scratch + "/reached"));
        kill(-child.pid, SIGINT);
        return finish(child);
    }
};

TEST_F(TimedBreakInterrupted, DuringTheReblockingEndsItsChild) {
    const Outcome result = interruptQuery(true, {"break"});
    EXPECT_EQ(result.out, opening + lost);
    EXPECT_TRUE(result.err.ends_with(" signal: interrupt\n")) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
}

TEST_F(TimedBreakInterrupted, BeforeTheCountdownEndsTheProgram) {
    const Outcome result = interruptQuery(false, {"break", "--minutes", "5"});
    EXPECT_EQ(result.out, opening);
    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(TimedBreak, AFailureToUnblockStartsNoCountdown) {
    writeFile("/etc/hosts", originalHosts + block);
    const Outcome result = run({"break", "--minutes", "5"}, withoutRights());
    EXPECT_EQ(result.out, "");  // checked before anything is printed
    EXPECT_TRUE(result.err.ends_with(" open /etc/hosts: permission denied\n")) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
    EXPECT_EQ(calls(), "");
}

TEST_F(TimedBreak, OnATerminalEachTickReplacesTheLast) {
    int terminal = -1;
    int device = -1;
    ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    // Raw, so that the line discipline adds no carriage return of its own.
    termios mode {};
    ASSERT_EQ(tcgetattr(device, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(device, TCSANOW, &mode), 0);
    RunOptions options;
    options.ownGroup = true;
    options.stdoutFd = device;
    Started child = start({"break", "--minutes", "1"}, options);
    close(device);
    std::string seen = readUntil(terminal, "58 seconds remaining");
    kill(-child.pid, SIGINT);
    seen = readUntil(terminal, welcome, seen);
    const Outcome result = finish(child);
    close(terminal);
    EXPECT_EQ(result.status, 0);
    const std::string inPlace = "\x1b[G\x1b[K";
    EXPECT_EQ(seen, opening + lost + inPlace + "60 seconds remaining" + inPlace +
                        "59 seconds remaining" + inPlace + "58 seconds remaining\n" + improved +
                        welcome);
    EXPECT_EQ(seen.find('\r'), std::string::npos);
}

// A real one-minute break; run with ctest -L slow.
TEST_F(TimedBreak, SlowOneMinute) {
    const auto begun = std::chrono::steady_clock::now();
    const Outcome result = run({"break", "--minutes", "1"});
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(result.out, opening + lost + ticks(60, 1) + improved + welcome);
    EXPECT_EQ(result.status, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("ms", std::to_string(ms));
    printf("one-minute break took %lld ms\n", static_cast<long long>(ms));
}

}  // namespace
