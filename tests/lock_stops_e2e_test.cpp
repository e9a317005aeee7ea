// Job-control stops and the lock: a run that holds the lock cannot be
// stopped (other runs would wait on it, root's cron included), while one
// that does not, such as a break's countdown, still can.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::improved;
using expected::lost;

// Waits up to limit for path to exist.
bool appears(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(5000);
    }
    return true;
}

// Whether the kernel shows pid as stopped within limit.
bool stopsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t name = stat.rfind(')');
        if (name != std::string::npos && stat.compare(name, 4, ") T ") == 0) {
            return true;
        }
        usleep(5000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Whether pid ends within limit; it is not reaped.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        siginfo_t info {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        usleep(5000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A process group of its own, whose parent (the test) is outside it: the
// kernel discards a job-control stop at its default sent to an orphaned
// group, which the test's own may be.
RunOptions asTerminalJob() {
    RunOptions options;
    options.ownGroup = true;
    return options;
}
const RunOptions terminalJob = asTerminalJob();

using LockStops = SyTest;

TEST_F(LockStops, AStopWhileTheLockIsHeldIsIgnored) {
    // sy improve is held inside its fsyncs, under the lock, for about a
    // second in all; the stop comes there, then a second run must get the
    // lock once the first is done, not when someone continues it.
    const std::string sign = scratch + "/fsyncing";
    const struct {
        const char* name;
        int signal;
    } stops[] = {{"SIGTSTP", SIGTSTP}, {"SIGTTIN", SIGTTIN}, {"SIGTTOU", SIGTTOU}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        writeFile("/etc/hosts", originalHosts);
        (void)unlink(sign.c_str());
        RunOptions slow = terminalJob;
        slow.env = {std::string("LD_PRELOAD=") + SLOW_FSYNC_SHIM,
                    "ASAN_OPTIONS=verify_asan_link_order=0", "SY_SLOW_FSYNC=" + sign};
        const auto begun = std::chrono::steady_clock::now();
        Started holder = start({"improve"}, slow);
        ASSERT_TRUE(appears(sign, std::chrono::seconds(5)));
        kill(holder.pid, stop.signal);
        EXPECT_FALSE(stopsWithin(holder.pid, std::chrono::milliseconds(200)));
        Started second = start({"lose"});
        // The holder's own time is two slowed fsyncs; a stopped holder
        // would keep the second run waiting until it is continued.
        const bool ended = endsWithin(second.pid, std::chrono::seconds(3));
        const auto waited = std::chrono::steady_clock::now() - begun;
        EXPECT_TRUE(ended) << "the second run waited on a stopped holder";
        // Only a stopped holder is continued: a SIGCONT that comes while the
        // holder ends may meet LeakSanitizer stopping its threads at exit,
        // which then waits for ever.
        if (!ended) {
            kill(holder.pid, SIGCONT);
        }
        const Outcome other = finish(second);
        const Outcome first = finish(holder);
        EXPECT_EQ(first.out, improved);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(other.out, lost);
        EXPECT_EQ(other.status, 0);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        RecordProperty(std::string("ms_to_second_run_end_") + stop.name,
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    }
}

TEST_F(LockStops, ACountdownCanStillBeSuspended) {
    writeFile("/etc/hosts", originalHosts);
    Started child = start({"break", "--minutes", "10"}, terminalJob);
    const std::string seen = readUntil(child.out, "600 seconds remaining\n");
    kill(child.pid, SIGTSTP);
    EXPECT_TRUE(stopsWithin(child.pid, std::chrono::seconds(2)));
    kill(child.pid, SIGCONT);
    kill(child.pid, SIGINT);
    const Outcome result = finish(child);
    EXPECT_TRUE((seen + result.out).ends_with(improved + expected::welcome));
    EXPECT_EQ(result.status, 0);
}

}  // namespace
