// `sy break` through the real binary: the countdown, the signals that stop
// it at its different moments, and the terminal display.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::improved;
using expected::lost;
using expected::marker;
using expected::welcome;
const std::string& block = expected::defaultBlock;
const std::string& opening = expected::commencing;
const std::string& queries = expected::bothQueries;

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

// A pseudo-terminal in raw mode, so that the line discipline adds no
// carriage return of its own; with signals, its Ctrl-C and Ctrl-\ reach
// the foreground job.
struct Terminal {
    int master = -1;
    int device = -1;
};

Terminal openTerminal(bool signals) {
    Terminal terminal;
    EXPECT_EQ(openpty(&terminal.master, &terminal.device, nullptr, nullptr, nullptr), 0);
    termios mode {};
    EXPECT_EQ(tcgetattr(terminal.device, &mode), 0);
    cfmakeraw(&mode);
    if (signals) {
        mode.c_lflag |= ISIG;
    }
    EXPECT_EQ(tcsetattr(terminal.device, TCSANOW, &mode), 0);
    return terminal;
}

const std::string inPlace = "\x1b[G\x1b[K";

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

// How each stop signal ends the break once the block is back: the
// interrupt is the user's way to end it early; the others end sy as they
// would have without the break.
const struct {
    const char* name;
    int signal;
    int status;
} stops[] = {
    {"interrupt", SIGINT, 0},
    {"hangup", SIGHUP, 128 + SIGHUP},
    {"terminate", SIGTERM, 128 + SIGTERM},
};

// Sets the stop signals to a disposition for what this test process
// starts, and back when it goes: a runner may start the tests with some
// of them ignored, which sy would keep.
class StopSignalsAt {
public:
    explicit StopSignalsAt(void (*handler)(int), int only = 0) {
        for (const auto& stop : stops) {
            keep(stop.signal, only == 0 || only == stop.signal ? handler : SIG_DFL);
        }
        keep(SIGPIPE, only == 0 || only == SIGPIPE ? handler : SIG_DFL);
    }
    StopSignalsAt(void (*handler)(int), const std::vector<int>& signals) {
        for (const int signal : signals) {
            keep(signal, handler);
        }
    }
    ~StopSignalsAt() {
        for (const auto& [signal, before] : saved) {
            sigaction(signal, &before, nullptr);
        }
    }
    StopSignalsAt(const StopSignalsAt&) = delete;
    StopSignalsAt& operator=(const StopSignalsAt&) = delete;

private:
    void keep(int signal, void (*handler)(int)) {
        struct sigaction before {};
        sigaction(signal, nullptr, &before);
        saved.emplace_back(signal, before);
        ::signal(signal, handler);
    }
    std::vector<std::pair<int, struct sigaction>> saved;
};

// Waits at most limit for the child to end, else kills it; finishes it.
Outcome finishWithin(Started& child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            ADD_FAILURE() << "sy did not end within " << limit.count() << " s";
            break;
        }
        usleep(10000);
    }
    Outcome result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (child.out >= 0) {
        result.out = readUntil(child.out, "");
        close(child.out);
    }
    result.err = readUntil(child.err, "");
    close(child.err);
    return result;
}

// Waits until pid has taken every signal sent to it: two sent at once
// would run their handlers in an order of the kernel's.
bool takesItsSignals(pid_t pid) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (int tries = 0; tries < 1000; ++tries) {
        const std::string lines = readFile(status);
        if (lines.find("SigPnd:\t0000000000000000\n") != std::string::npos &&
            lines.find("ShdPnd:\t0000000000000000\n") != std::string::npos) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

TEST_F(TimedBreak, AStopSignalEndsTheCountdownAfterTheCurrentSecond) {
    RunOptions terminalJob;
    terminalJob.ownGroup = true;
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        writeFile("/etc/hosts", originalHosts);
        Started child = [&] {
            const StopSignalsAt defaults(SIG_DFL);
            return start({"break", "--minutes", "10"}, terminalJob);
        }();
        std::string seen = readUntil(child.out, "599 seconds remaining\n");
        // Unblocked while the countdown runs.
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        const auto stopped = std::chrono::steady_clock::now();
        kill(-child.pid, stop.signal);
        // The mailbox holds the first signal; a later one is dropped.
        ASSERT_TRUE(takesItsSignals(child.pid));
        kill(-child.pid, SIGINT);
        seen = readUntil(child.out, welcome, seen);
        const auto waited = std::chrono::steady_clock::now() - stopped;
        const Outcome result = finishWithin(child, std::chrono::seconds(10));
        EXPECT_EQ(seen + result.out, opening + lost + ticks(600, 599) + improved + welcome);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, stop.status);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
        RecordProperty(std::string("ms_after_") + stop.name,
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    }
}

TEST_F(TimedBreak, AHangupIgnoredAtStartStaysIgnored) {
    // As under nohup: the break goes on when the terminal goes away.
    RunOptions terminalJob;
    terminalJob.ownGroup = true;
    Started child = [&] {
        const StopSignalsAt ignored(SIG_IGN, SIGHUP);
        return start({"break", "--minutes", "10"}, terminalJob);
    }();
    std::string seen = readUntil(child.out, "599 seconds remaining\n");
    kill(-child.pid, SIGHUP);
    seen = readUntil(child.out, "598 seconds remaining\n", seen);
    kill(-child.pid, SIGINT);
    const Outcome result = finishWithin(child, std::chrono::seconds(10));
    EXPECT_EQ(seen + result.out, opening + lost + ticks(600, 598) + improved + welcome);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
}

TEST_F(TimedBreak, AClosedPipeEndsTheCountdownAfterTheCurrentSecond) {
    // As `sy break | head -2`: the reader goes after two ticks.
    const struct {
        const char* name;
        bool ignored;
        bool blocked;
        int status;
    } readers[] = {
        {"SIGPIPE at its default", false, false, 128 + SIGPIPE},
        // Only EPIPE from the write tells; then sy ends as usual.
        {"SIGPIPE ignored", true, false, 0},
        {"SIGPIPE blocked", false, true, 0},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        writeFile("/etc/hosts", originalHosts);
        Started child = [&] {
            const StopSignalsAt dispositions(reader.ignored ? SIG_IGN : SIG_DFL, SIGPIPE);
            sigset_t mask;
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            sigprocmask(reader.blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, &mask);
            Started started = start({"break", "--minutes", "10"});
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            return started;
        }();
        const std::string seen = readUntil(child.out, "599 seconds remaining\n");
        EXPECT_EQ(seen, opening + lost + ticks(600, 599));
        close(child.out);
        child.out = -1;
        const Outcome result = finishWithin(child, std::chrono::seconds(10));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, reader.status);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
    }
}

class TimedBreakInterrupted : public SyTest {
protected:
    // Runs a break as a terminal job from a blocked hosts file; the
    // stand-in systemctl holds in a query made while the hosts file holds
    // a block (blocked: the re-block) or none (the unblock) until the test
    // has sent signal to the whole group, then answers "inactive".
    Outcome signalDuringQuery(bool blocked, const std::string& minutes, int signal,
                              RunOptions terminalJob = {}) {
        const std::string test = blocked ? "grep -q MANAGED /etc/hosts" : "! grep -q MANAGED /etc/hosts";
        const std::string go = scratch + "/go";
        (void)unlink(go.c_str());
        (void)unlink((scratch + "/reached").c_str());
        stub("systemctl", "if " + test + "; then : > " + scratch + "/reached\n"
                          "  for i in $(seq 1000); do [ -e " + go + " ] && break; sleep 0.01; done\n"
                          "fi\necho inactive; exit 3\n");
        writeFile("/etc/hosts", originalHosts + block);
        writeFile(log(), "");
        terminalJob.ownGroup = true;
        Started child = [&] {
            const StopSignalsAt defaults(SIG_DFL);
            return start({"break", "--minutes", minutes}, terminalJob);
        }();
        EXPECT_TRUE(waitFor(scratch + "/reached"));
        kill(-child.pid, signal);
        writeFile(go, "");
        return finishWithin(child, std::chrono::seconds(20));
    }
};

TEST_F(TimedBreakInterrupted, DuringTheUnblockOrTheReblockingTheChildFinishes) {
    // The children have a process group of their own: a signal to sy's
    // group does not reach them, and the block is restored in either case.
    const struct {
        const char* name;
        bool blocked;
        std::string minutes;
    } moments[] = {
        // Stopped before its first tick: no countdown at all.
        {"unblock", false, "5"},
        {"reblocking", true, "0"},
    };
    for (const auto& moment : moments) {
        for (const auto& stop : stops) {
            SCOPED_TRACE(std::string(moment.name) + ", " + stop.name);
            const Outcome result = signalDuringQuery(moment.blocked, moment.minutes, stop.signal);
            EXPECT_EQ(result.out, opening + lost + improved + welcome);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, stop.status);
            EXPECT_EQ(calls(), queries + queries);
            EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
        }
    }
}

TEST_F(TimedBreakInterrupted, DuringTheUnblockOnATerminalNoEmptyLineIsWritten) {
    // Stopped before its first tick, the countdown has no line to end.
    Terminal terminal = openTerminal(false);
    RunOptions options;
    options.stdoutFd = terminal.device;
    options.env = {"TERM=xterm"};
    const Outcome result = signalDuringQuery(false, "5", SIGINT, options);
    close(terminal.device);
    const std::string seen = readUntil(terminal.master, welcome);
    close(terminal.master);
    EXPECT_EQ(seen, opening + lost + improved + welcome);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
}

TEST_F(TimedBreak, ASignalAtAnyMomentLeavesTheBlockInPlace) {
    // A stop signal at a random moment of a short break, from the opening
    // lines to the welcome: before the catching starts it ends sy with the
    // block never lifted, after it the block is restored. Either way the
    // hosts file ends blocked.
    const int signals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE};
    const unsigned seed = static_cast<unsigned>(time(nullptr));
    srand(seed);
    RecordProperty("seed", std::to_string(seed));
    RunOptions terminalJob;
    terminalJob.ownGroup = true;
    int runs = 0;
    int unblocked = 0;
    int caught = 0;
    const auto begun = std::chrono::steady_clock::now();
    while (runs < 60 && std::chrono::steady_clock::now() - begun < std::chrono::seconds(20)) {
        ++runs;
        const int signal = signals[rand() % 4];
        writeFile("/etc/hosts", originalHosts + block);
        Started child = [&] {
            const StopSignalsAt defaults(SIG_DFL);
            return start({"break"}, terminalJob);
        }();
        usleep(static_cast<useconds_t>(rand() % 20000));
        kill(-child.pid, signal);
        const Outcome result = finishWithin(child, std::chrono::seconds(10));
        const bool whole = readFile("/etc/hosts") == originalHosts + block;
        unblocked += whole ? 0 : 1;
        caught += result.out.ends_with(welcome) ? 1 : 0;
        EXPECT_TRUE(whole) << "run " << runs << ", signal " << signal;
        EXPECT_EQ(result.err, "") << "run " << runs << ", signal " << signal;
        EXPECT_TRUE(result.status == 0 || result.status == 128 + signal)
            << "run " << runs << ", signal " << signal << ", status " << result.status;
    }
    printf("%d runs (seed %u), %d ended with the welcome line, %d left unblocked\n", runs, seed,
           caught, unblocked);
}

TEST_F(TimedBreak, AFailureToUnblockStartsNoCountdown) {
    writeFile("/etc/hosts", originalHosts + block);
    const Outcome result = run({"break", "--minutes", "5"}, withoutRights());
    EXPECT_EQ(result.out, "");  // checked before anything is printed
    expectFatal(result, "open /etc/hosts: permission denied");
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
    EXPECT_EQ(calls(), "");
}

TEST_F(TimedBreak, OnATerminalEachTickReplacesTheLast) {
    // Only a terminal that knows the escape codes gets them.
    const struct {
        const char* name;
        std::vector<std::string> env;
        std::string ticks;
    } terms[] = {
        {"xterm", {"TERM=xterm"},
         inPlace + "60 seconds remaining" + inPlace + "59 seconds remaining\n"},
        {"dumb", {"TERM=dumb"}, ticks(60, 59)},
        {"empty", {"TERM="}, ticks(60, 59)},
        {"unset", {}, ticks(60, 59)},
    };
    for (const auto& term : terms) {
        SCOPED_TRACE(term.name);
        writeFile("/etc/hosts", originalHosts);
        Terminal terminal = openTerminal(false);
        RunOptions options;
        options.ownGroup = true;
        options.stdoutFd = terminal.device;
        options.env = term.env;
        Started child = start({"break", "--minutes", "1"}, options);
        close(terminal.device);
        std::string seen = readUntil(terminal.master, "59 seconds remaining");
        kill(-child.pid, SIGINT);
        seen = readUntil(terminal.master, welcome, seen);
        const Outcome result = finish(child);
        close(terminal.master);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(seen, opening + lost + term.ticks + improved + welcome);
        EXPECT_EQ(seen.find('\r'), std::string::npos);
    }
}

TEST_F(TimedBreak, CtrlBackslashOnTheTerminalRestoresTheBlock) {
    writeFile("/etc/hosts", originalHosts);
    Terminal terminal = openTerminal(true);
    RunOptions options;
    options.terminal = terminal.device;
    Started child = [&] {
        const StopSignalsAt defaults(SIG_DFL, std::vector<int>{SIGQUIT});
        return start({"break", "--minutes", "10"}, options);
    }();
    close(terminal.device);
    std::string seen = readUntil(terminal.master, "600 seconds remaining\n");
    ASSERT_EQ(write(terminal.master, "\x1c", 1), 1);
    seen = readUntil(terminal.master, welcome, seen);
    const Outcome result = finishWithin(child, std::chrono::seconds(10));
    close(terminal.master);
    EXPECT_EQ(seen, opening + lost + ticks(600, 600) + improved + welcome);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 128 + SIGQUIT);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
}

// Sets the core-file limit to 0 while it lives: a signal whose default
// dumps core (SIGQUIT, SIGSYS) ends sy as asked, and leaves no core file.
class NoCoreFiles {
public:
    NoCoreFiles() {
        getrlimit(RLIMIT_CORE, &before);
        rlimit none = before;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &before); }
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;

private:
    rlimit before {};
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST_F(TimedBreak, EveryOtherSignalThatWouldEndSyIsCaughtTheSameWay) {
    // Each signal whose default ends the process, beyond the four above,
    // sent right after a tick: that tick's second is waited out whole, the
    // block comes back, and sy ends by the signal.
    const struct {
        const char* name;
        int signal;
    } caught[] = {
        {"SIGQUIT", SIGQUIT},     {"SIGUSR1", SIGUSR1},       {"SIGUSR2", SIGUSR2},
        {"SIGALRM", SIGALRM},     {"SIGVTALRM", SIGVTALRM},   {"SIGPROF", SIGPROF},
        {"SIGXCPU", SIGXCPU},     {"SIGIO", SIGIO},           {"SIGPWR", SIGPWR},
        {"SIGSYS", SIGSYS},       {"SIGTRAP", SIGTRAP},       {"SIGSTKFLT", SIGSTKFLT},
        {"SIGRTMIN", SIGRTMIN},   {"SIGRTMIN+7", SIGRTMIN + 7}, {"SIGRTMAX", SIGRTMAX},
    };
    const NoCoreFiles noCores;
    RunOptions terminalJob;
    terminalJob.ownGroup = true;
    for (const auto& test : caught) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts);
        Started child = [&] {
            const StopSignalsAt defaults(SIG_DFL, std::vector<int>{test.signal});
            return start({"break", "--minutes", "10"}, terminalJob);
        }();
        std::string seen = readUntil(child.out, "600 seconds remaining\n");
        const auto ticked = std::chrono::steady_clock::now();
        kill(-child.pid, test.signal);
        seen = readUntil(child.out, welcome, seen);
        const auto waited = since(ticked);
        const Outcome result = finishWithin(child, std::chrono::seconds(10));
        EXPECT_EQ(seen + result.out, opening + lost + ticks(600, 600) + improved + welcome);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 128 + test.signal);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
        // The tick came at its second's start; the signal does not cut it short.
        EXPECT_GE(waited.count(), 950);
        EXPECT_LT(waited.count(), 3000);
    }
}

TEST_F(TimedBreak, AStoppedCountdownKeepsToItsDeadlines) {
    // Stopped for 3 s after the second tick: on SIGCONT the missed ticks
    // are skipped, the next one shows the seconds left, and the rest come
    // on the whole seconds after the start.
    writeFile("/etc/hosts", originalHosts);
    Started child = start({"break", "--minutes", "10"});
    std::string seen = readUntil(child.out, "600 seconds remaining\n");
    const auto begun = std::chrono::steady_clock::now();
    seen = readUntil(child.out, "599 seconds remaining\n", seen);
    kill(child.pid, SIGSTOP);
    usleep(3000000);
    kill(child.pid, SIGCONT);
    seen = readUntil(child.out, "596 seconds remaining\n", seen);
    const auto resumed = since(begun);
    seen = readUntil(child.out, "595 seconds remaining\n", seen);
    const auto fifth = since(begun);
    seen = readUntil(child.out, "594 seconds remaining\n", seen);
    const auto sixth = since(begun);
    kill(child.pid, SIGINT);
    const Outcome result = finishWithin(child, std::chrono::seconds(10));
    EXPECT_EQ(seen + result.out, opening + lost + ticks(600, 599) + ticks(596, 594) + improved +
                                     welcome);
    EXPECT_EQ(result.status, 0);
    // Measured from when the test read tick 600, which may come a little
    // later than when sy wrote it: the same slack below as the others.
    EXPECT_GE(resumed.count(), 3950);
    EXPECT_LT(resumed.count(), 4300);
    EXPECT_GE(fifth.count(), 4950);
    EXPECT_LT(fifth.count(), 5200);
    EXPECT_GE(sixth.count(), 5950);
    EXPECT_LT(sixth.count(), 6200);
    RecordProperty("ms_of_ticks_596_595_594", std::to_string(resumed.count()) + " " +
                                                  std::to_string(fifth.count()) + " " +
                                                  std::to_string(sixth.count()));
}

TEST_F(TimedBreak, TheMachineSuspendedCountsAsBreakTime) {
    // Through a clock that jumps as on a resume: inside the break the next
    // tick shows the seconds left (the missed ones are skipped); past its
    // end the block comes back at once. A suspend of 29.1 s, in a break
    // started 0.9 s into a second of the clock, ends 30.1 s into the break,
    // when the clock's seconds alone differ by 31: the tick shows 30, not 29.
    const std::string suspended = scratch + "/suspended";
    const struct {
        const char* name;
        const char* seconds;
        std::string after;       // the ticks after the resume
        const char* nanosecond;  // of the break's start on the clock; any when null
    } resumes[] = {
        {"inside the break", "30", ticks(29, 29), nullptr},
        {"inside the break, not whole seconds", "29.1", ticks(30, 30), "900000000"},
        {"past its end", "7200", "", nullptr},
    };
    for (const auto& resume : resumes) {
        SCOPED_TRACE(resume.name);
        writeFile("/etc/hosts", originalHosts);
        writeFile(suspended, "0");
        RunOptions options;
        options.env = {std::string("LD_PRELOAD=") + BOOT_CLOCK_SHIM,
                       "ASAN_OPTIONS=verify_asan_link_order=0", "SY_SUSPENDED=" + suspended};
        if (resume.nanosecond != nullptr) {
            options.env.push_back(std::string("SY_BOOT_NANOSECOND=") + resume.nanosecond);
        }
        Started child = start({"break", "--minutes", "1"}, options);
        std::string seen = readUntil(child.out, "59 seconds remaining\n");
        writeFile(suspended, resume.seconds);
        const auto woken = std::chrono::steady_clock::now();
        // Whichever tick comes next.
        seen += readUntil(child.out, resume.after.empty() ? welcome : " seconds remaining\n");
        const auto took = since(woken);
        if (!resume.after.empty()) {
            kill(child.pid, SIGINT);
        }
        const Outcome result = finishWithin(child, std::chrono::seconds(10));
        EXPECT_EQ(seen + result.out, opening + lost + ticks(60, 59) + resume.after + improved +
                                         welcome);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
        EXPECT_LT(took.count(), 1000);
    }
}

// A real one-minute break; run with ctest -L slow.
TEST_F(TimedBreak, SlowOneMinute) {
    const auto begun = std::chrono::steady_clock::now();
    RunOptions options;
    options.limit = std::chrono::seconds(90);
    const Outcome result = run({"break", "--minutes", "1"}, options);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(result.out, opening + lost + ticks(60, 1) + improved + welcome);
    EXPECT_EQ(result.status, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("ms", std::to_string(ms));
    printf("one-minute break took %lld ms\n", static_cast<long long>(ms));
    // Sixty ticks a whole second apart, with room for a slow machine.
    EXPECT_GE(ms, 60000);
    EXPECT_LT(ms, 70000);
}

}  // namespace
