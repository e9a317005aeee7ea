// The lock that serialises the runs, through the real binary: runs wait
// for it and keep whole blocks, under /run and in the fallback on the
// hosts file; another user's locks and a planted lock file; and job-control
// stops: a run that holds the lock cannot be stopped (other runs would wait
// on it, root's cron included), while one that does not, such as a break's
// countdown, still can.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "expected_texts.h"
#include "integrity.h"
#include "sandbox.h"

namespace {

using expected::defaultBlock;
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

// Sets or clears the immutable flag of the file at path (chattr +i, -i).
void setImmutable(const std::string& path, bool immutable) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
    close(fd);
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
using RunLock = Integrity;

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

// With the lock under /run, and with the fallback where /run is read-only.
TEST_F(RunLock, RunsAtTheSameTimeKeepWholeBlocks) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "lock on the hosts file" : "lock under /run");
        if (fallback) {
            ASSERT_EQ(mount("sy-run-ro", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
            ++runMounts;
        }
        writeFile("/etc/hosts", originalHosts);
        std::vector<Started> children;
        for (int i = 0; i < 20; ++i) {
            children.push_back(start({"improve"}));
        }
        for (Started& child : children) {
            const Outcome result = finish(child);
            EXPECT_EQ(result.status, 0) << result.err;
        }
        std::string twenty = originalHosts;
        for (int i = 0; i < 20; ++i) {
            twenty += defaultBlock;
        }
        EXPECT_EQ(readFile("/etc/hosts"), twenty);

        writeFile("/etc/hosts", originalHosts);
        children.clear();
        for (int i = 0; i < 20; ++i) {
            children.push_back(start({i % 2 == 0 ? "improve" : "lose"}));
        }
        for (Started& child : children) {
            const Outcome result = finish(child);
            EXPECT_EQ(result.status, 0) << result.err;
        }
        std::string now = readFile("/etc/hosts");
        ASSERT_TRUE(now.starts_with(originalHosts));
        for (now.erase(0, originalHosts.size()); now.starts_with(defaultBlock);) {
            now.erase(0, defaultBlock.size());
        }
        EXPECT_EQ(now, "");
        EXPECT_EQ(exists("/run/sy.lock"), !fallback);
    }
}

TEST_F(RunLock, LocksOfAnotherUserHoldNothingUp) {
    SY_NEEDS_SECOND_USER();
    ASSERT_EQ(run({"lose"}).status, 0);  // creates sy's lock file
    const struct stat lockStatus = statOf("/run/sy.lock");
    EXPECT_EQ(lockStatus.st_mode & 07777, 0600U);
    EXPECT_EQ(lockStatus.st_uid, 0U);
    const pid_t holder = holdLocksAsNobody();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"improve"}, {"lose"}, {"break"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome result = runWithin(args);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    release(holder);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
}

// The fallback lock is a flock on the hosts file, which a replacement
// renames away: a run that waited on the old file must take the lock again
// on the file now at the path, where another run may hold it.
TEST_F(RunLock, TheFallbackLockFollowsAReplacedFile) {
    ASSERT_EQ(mount("sy-run-ro", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
    ++runMounts;
    writeFile("/etc/hosts", originalHosts + defaultBlock);
    const int old = open("/etc/hosts", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(old, LOCK_EX), 0);
    Started child = start({"lose"});
    usleep(200000);
    writeFile("/etc/hosts.next", originalHosts + defaultBlock);
    ASSERT_EQ(rename("/etc/hosts.next", "/etc/hosts"), 0);
    const int current = open("/etc/hosts", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(current, LOCK_EX), 0);
    close(old);
    usleep(300000);
    EXPECT_FALSE(ended(child.pid));  // waiting on the file at the path now
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
    close(current);
    const Outcome result = finish(child);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

// Where sy cannot open or create its lock under /run (read-only: EROFS;
// without the right to write there: EACCES; an immutable lock file: EPERM)
// the lock is a flock on the hosts file instead.
TEST_F(RunLock, RunsWaitForTheLock) {
    enum class Run { writable, readOnly, notWritable, immutableLock };
    const struct {
        std::string name;
        Run run;
    } cases[] = {
        {"lock under /run", Run::writable},
        {"lock on the hosts file, /run read-only", Run::readOnly},
        {"lock on the hosts file, /run not writable to sy", Run::notWritable},
        {"lock on the hosts file, an immutable lock file", Run::immutableLock},
    };
    bool skipped = false;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RunOptions options;
        switch (test.run) {
        case Run::writable:
            break;
        case Run::readOnly:
            ASSERT_EQ(mount("sy-run-ro", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
            ++runMounts;
            break;
        case Run::notWritable:
            // Root without its capabilities: the mode decides.
            ASSERT_EQ(mount("sy-run-closed", "/run", "tmpfs", 0, "mode=0555"), 0);
            ++runMounts;
            options.powerless = true;
            break;
        case Run::immutableLock:
            if (!asRealRoot()) {
                skipped = true;  // CAP_LINUX_IMMUTABLE is the first namespace's
                continue;
            }
            ASSERT_EQ(mount("sy-run-immutable", "/run", "tmpfs", 0, "mode=0755"), 0);
            ++runMounts;
            writeFile("/run/sy.lock", "", 0600);
            setImmutable("/run/sy.lock", true);
            break;
        }
        const bool fallback = test.run != Run::writable;
        writeFile("/etc/hosts", originalHosts + defaultBlock);
        writeFile(log(), "");
        const int held = open(fallback ? "/etc/hosts" : "/run/sy.lock",
                              O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Started child = start({"lose"}, options);
        usleep(300000);
        EXPECT_FALSE(ended(child.pid));  // still waiting
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
        EXPECT_EQ(calls(), "");
        close(held);
        const Outcome result = finish(child);
        expectClean(result);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        if (test.run == Run::immutableLock) {
            setImmutable("/run/sy.lock", false);
        }
    }
    if (skipped) {
        if (underCi()) {
            FAIL() << "needs root: an immutable lock file (CI)";
        }
        GTEST_SKIP() << "needs root: an immutable lock file";
    }
}

TEST_F(RunLock, TheLockIsNotHeldDuringTheResolverReset) {
    stub("systemctl",
         "flock -n /run/sy.lock true || echo held >> " + scratch + "/held\n"
         "case \"$1\" in is-active) echo inactive; exit 3;; esac\n");
    writeFile(scratch + "/held", "");
    for (const char* command : {"improve", "lose", "break"}) {
        EXPECT_EQ(run({command}).status, 0) << command;
    }
    EXPECT_EQ(readFile(scratch + "/held"), "");
    EXPECT_NE(calls(), "");
}

// What another user, or a mistake, leaves where sy keeps its lock: sy never
// follows it, never locks with it, and changes nothing.
TEST_F(RunLock, AStrangeLockFileIsRefused) {
    const std::string lockFile = "/run/sy.lock";
    const std::string notPrivate = "open /run/sy.lock: not a private regular file";
    const std::string target = scratch + "/lock-target";
    const struct {
        std::string name;
        std::string error;
        void (*plant)(const std::string& lock, const std::string& target);
        bool needsRoot;  // to give the file another owner
    } cases[] = {
        {"a symlink to a file sy would create", "open /run/sy.lock: too many levels of symbolic links",
         [](const std::string& lock, const std::string& to) { ASSERT_EQ(symlink(to.c_str(), lock.c_str()), 0); },
         false},
        {"a FIFO", notPrivate,
         [](const std::string& lock, const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, false},
        {"mode 0644", notPrivate,
         [](const std::string& lock, const std::string&) { writeFile(lock, "", 0644); }, false},
        {"another owner", notPrivate,
         [](const std::string& lock, const std::string&) {
             writeFile(lock, "", 0600);
             ASSERT_EQ(chown(lock.c_str(), 1234, 1234), 0);
         },
         true},
    };
    bool skipped = false;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.needsRoot && !asRealRoot()) {
            skipped = true;  // a user namespace maps no second owner
            continue;
        }
        (void)unlink(lockFile.c_str());
        test.plant(lockFile, target);
        for (const char* command : {"improve", "lose"}) {
            writeFile("/etc/hosts", originalHosts);
            writeFile(log(), "");
            const Outcome result = run({command});
            expectFatal(result, test.error);
            EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
            EXPECT_EQ(calls(), "");
            EXPECT_FALSE(exists(target));
        }
    }
    if (skipped) {
        if (underCi()) {
            FAIL() << "needs root: a lock file of another owner (CI)";
        }
        GTEST_SKIP() << "needs root: a lock file of another owner";
    }
}

}  // namespace
