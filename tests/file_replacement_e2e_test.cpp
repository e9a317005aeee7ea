// How the hosts file is replaced, through the real binary: the check before
// the rename against another program's change, the order of the syncs and
// the rename, the lock file, sparse files, and files whose owner this
// process cannot name.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::defaultBlock;

using FileReplacement = SyTest;

// Options that preload shim into sy, with further NAME=VALUE entries.
RunOptions preloading(const char* shim, std::vector<std::string> env = {}) {
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + shim, "ASAN_OPTIONS=verify_asan_link_order=0"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
}

// Another program changes the file after sy read it and before the check
// that precedes the rename (see other_writer_shim.cpp). The file's times are
// set an hour back first, so that a same-size change shows in them whatever
// the clock's grain.
TEST_F(FileReplacement, AChangeBeforeTheRenameStartsOver) {
    const std::string blocked = originalHosts + defaultBlock;
    const std::string edited = "127.0.0.2" + originalHosts.substr(9);
    const std::string gaveUp = "write /etc/hosts: another program changed it";
    const std::string edit = "10.9.9.9\tedit\n";  // what the shim appends
    std::string fiveEdits;
    for (int attempt = 0; attempt < 5; ++attempt) {
        fiveEdits += edit;
    }
    const struct {
        std::string name;
        std::string mode;     // SY_OTHER_WRITER
        std::string command;
        std::string before;
        std::string after;
        std::string error;    // the report, empty for none
        bool coarse = false;  // every status shows the same times
    } cases[] = {
        {"improve, an append", "append-once", "improve", originalHosts,
         originalHosts + edit + defaultBlock, ""},
        {"lose, an append", "append-once", "lose", blocked, originalHosts + edit, ""},
        {"improve, the same size rewritten", "same-size-once", "improve", originalHosts,
         edited + defaultBlock, ""},
        {"lose, the same size rewritten", "same-size-once", "lose", blocked, edited, ""},
        {"improve, renamed over with the same size and times", "rename-once", "improve", originalHosts,
         edited + defaultBlock, ""},
        {"lose, renamed over with the same size and times", "rename-once", "lose", blocked, edited, ""},
        // Where the clock does not tick between the read and the change,
        // the size and the file at the path show it.
        {"improve, an append, times coarse", "append-once", "improve", originalHosts,
         originalHosts + edit + defaultBlock, "", true},
        {"lose, renamed over, times coarse", "rename-once", "lose", blocked, edited, "", true},
        {"improve, renamed over, times coarse", "rename-once", "improve", originalHosts,
         edited + defaultBlock, "", true},
        {"improve, read ending early", "short-read-once", "improve", originalHosts, blocked, ""},
        {"lose, read ending early", "short-read-once", "lose", defaultBlock + originalHosts, originalHosts,
         ""},
        {"improve, a change every time", "append-always", "improve", originalHosts,
         originalHosts + fiveEdits, gaveUp},
        {"lose, a change every time", "append-always", "lose", blocked,
         blocked + fiveEdits, gaveUp},
        // Read only up to its size when opened, once each time.
        {"lose, growing while read", "append-on-read", "lose", blocked, blocked + fiveEdits, gaveUp},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.before);
        const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "/etc/hosts", hourAgo, 0), 0);
        writeFile(log(), "");
        const RunOptions options = preloading(
            OTHER_WRITER_SHIM,
            {"SY_OTHER_WRITER=" + test.mode, std::string("SY_COARSE_TIMES=") + (test.coarse ? "1" : "0")});
        const Outcome result = run({test.command}, options);
        EXPECT_EQ(readFile("/etc/hosts"), test.after);
        if (test.error.empty()) {
            expectClean(result);
            EXPECT_NE(calls(), "");
        } else {
            expectFatal(result, test.error);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(calls(), "");
        }
        EXPECT_FALSE(exists("/etc/.hosts.sy-new"));
    }
}

// Written in place, the file is read once more after the check, for the
// old bytes a failure would put back: cut meanwhile, it is left as the other
// program made it.
TEST_F(FileReplacement, InPlaceAFileCutAfterTheCheckIsLeftAlone) {
    const std::string mounted = scratch + "/hosts";
    writeFile(mounted, originalHosts + defaultBlock + "after\n");
    ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    const Outcome result = run({"lose"}, preloading(OTHER_WRITER_SHIM, {"SY_OTHER_WRITER=cut-in-place"}));
    umount2("/etc/hosts", MNT_DETACH);
    expectFatal(result, "write /etc/hosts: another program changed it");
    EXPECT_EQ(readFile(mounted), (originalHosts + defaultBlock).substr(0, 40));
    EXPECT_EQ(calls(), "");
}

// The hosts file is opened once the lock is held; what is at the path then
// must be a regular file, whatever was there at the first look.
TEST_F(FileReplacement, AFileTypeChangedWhileWaitingForTheLockIsRefused) {
    for (const char* command : {"improve", "lose"}) {
        SCOPED_TRACE(command);
        (void)unlink("/etc/hosts");
        writeFile("/etc/hosts", originalHosts + defaultBlock);
        writeFile(log(), "");
        const Outcome result = run({command}, preloading(OTHER_WRITER_SHIM, {"SY_OTHER_WRITER=fifo-after-lock"}));
        expectFatal(result, "open /etc/hosts: not a regular file");
        EXPECT_EQ(calls(), "");
    }
    (void)unlink("/etc/hosts");
    writeFile("/etc/hosts", originalHosts);
}

// No rights to the file, or a strange one, show at once, not after waiting
// for the lock that another run holds.
TEST_F(FileReplacement, WhatCannotBeWrittenFailsWithoutWaitingForTheLock) {
    const std::string fifo = scratch + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        std::string name;
        bool rights;
        bool fifo;  // /etc/hosts a symlink to a FIFO
        std::string error;
    } cases[] = {
        {"without rights", false, false, "open /etc/hosts: permission denied"},
        {"a FIFO", true, true, "open /etc/hosts: not a regular file"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/run/sy.lock", "", 0600);
        // Both locks held: without rights sy falls back to the hosts file's.
        const int held = open("/run/sy.lock", O_RDONLY | O_CLOEXEC);
        const int hosts = open("/etc/hosts", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        ASSERT_EQ(flock(hosts, LOCK_EX), 0);
        if (test.fifo) {
            ASSERT_EQ(unlink("/etc/hosts"), 0);
            ASSERT_EQ(symlink(fifo.c_str(), "/etc/hosts"), 0);
        }
        Started child = start({"improve"}, test.rights ? RunOptions{} : withoutRights());
        // Ended by itself within two seconds, else stopped here.
        siginfo_t info {};
        for (int waited = 0; waited < 200; ++waited) {
            info = {};
            if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                info.si_pid == child.pid) {
                break;
            }
            usleep(10000);
        }
        if (info.si_pid != child.pid) {
            kill(child.pid, SIGKILL);
        }
        expectFatal(finish(child), test.error);
        close(held);
        close(hosts);
        ASSERT_EQ(chmod("/etc", 0755), 0);
        (void)unlink("/etc/hosts");
        writeFile("/etc/hosts", originalHosts);
    }
}

// The new file is on disk before it takes the old one's name, and the
// rename is on disk before sy reports success; written in place, the file
// itself is synced last.
TEST_F(FileReplacement, SyncsTheNewFileThenRenamesThenSyncsTheDirectory) {
    const std::string syncLog = scratch + "/syncs";
    const std::string mounted = scratch + "/hosts";
    const struct {
        std::string name;
        bool bindMounted;
        bool readOnlyEtc;  // the new contents in memory
        std::string syncs;
    } cases[] = {
        {"renamed", false, false, "sync file\nrename\nsync directory\n"},
        {"bind-mounted", true, false, "sync file\nrename\nsync file\nsync directory\n"},
        {"bind-mounted, read-only /etc", true, true, "sync file\n"},
    };
    for (const auto& test : cases) {
        for (const char* command : {"improve", "lose"}) {
            SCOPED_TRACE(test.name + ", " + command);
            writeFile(syncLog, "");
            if (test.bindMounted) {
                writeFile(mounted, readFile("/etc/hosts"));
                ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
            }
            if (test.readOnlyEtc) {
                ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
            }
            const Outcome result = run({command}, preloading(SYNC_ORDER_SHIM, {"SY_SYNC_LOG=" + syncLog}));
            if (test.readOnlyEtc) {
                ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
            }
            if (test.bindMounted) {
                umount2("/etc/hosts", MNT_DETACH);
                writeFile("/etc/hosts", readFile(mounted));
            }
            expectClean(result);
            EXPECT_EQ(readFile(syncLog), test.syncs);
        }
    }
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

// What another user, or a mistake, leaves where sy keeps its lock: sy never
// follows it, never locks with it, and changes nothing.
TEST_F(FileReplacement, AStrangeLockFileIsRefused) {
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

// A sparse hosts file keeps its holes: improve and lose add no blocks of
// zeros to the disk, and a hole that ends where the first block starts
// stays in the file.
TEST_F(FileReplacement, ASparseFileStaysSparse) {
    const off_t size = off_t{64} << 20;
    const int fd = open("/etc/hosts", O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, originalHosts.data(), originalHosts.size(), 0), static_cast<ssize_t>(originalHosts.size()));
    ASSERT_EQ(pwrite(fd, "end\n", 4, size - 4), 4);
    ASSERT_EQ(close(fd), 0);
    const std::string before = readFile("/etc/hosts");
    const auto onDisk = [] {
        struct stat status {};
        EXPECT_EQ(stat("/etc/hosts", &status), 0);
        return status.st_blocks * 512;
    };
    for (const char* command : {"improve", "lose"}) {
        SCOPED_TRACE(command);
        expectClean(run({command}));
        EXPECT_LT(onDisk(), off_t{1} << 20);
    }
    EXPECT_EQ(readFile("/etc/hosts"), before);

    // Nothing but a hole before the block, which starts a page in.
    const int holed = open("/etc/hosts", O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(holed, 0);
    ASSERT_EQ(pwrite(holed, defaultBlock.data(), defaultBlock.size(), 1 << 20),
              static_cast<ssize_t>(defaultBlock.size()));
    ASSERT_EQ(close(holed), 0);
    expectClean(run({"lose"}));
    EXPECT_EQ(readFile("/etc/hosts"), std::string(size_t{1} << 20, '\0'));
    EXPECT_LT(onDisk(), off_t{1} << 20);
}

// A hosts file bind-mounted from a file whose owner sy's user namespace
// cannot name, as in a container: the rename would fail and the file is
// written in place, so its owner never needs to be given to a new file.
// A hosts file of its own with such an owner is refused: a new file renamed
// over it could not keep that owner.
TEST_F(FileReplacement, ABindMountedFileOfAnUnmappedOwnerIsWrittenInPlace) {
    SY_NEEDS_SECOND_USER();  // to own a file by a uid that sy's namespace lacks
    const std::string mounted = scratch + "/hosts";
    const struct {
        std::string command;
        std::string before;
        std::string after;
        bool bindMounted;  // else the hosts file itself, which a rename would give another owner
    } cases[] = {
        {"improve", originalHosts, originalHosts + defaultBlock, true},
        {"lose", originalHosts + defaultBlock + "after\n", originalHosts + "after\n", true},
        {"improve", originalHosts, originalHosts, false},
        {"lose", originalHosts + defaultBlock, originalHosts + defaultBlock, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command + (test.bindMounted ? ", bind-mounted" : ", renamed"));
        const std::string file = test.bindMounted ? mounted : "/etc/hosts";
        writeFile(file, test.before, 0666);
        ASSERT_EQ(chown(file.c_str(), 1234, 1234), 0);
        if (test.bindMounted) {
            ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        }
        const ino_t before = [&] {
            struct stat status {};
            EXPECT_EQ(stat(file.c_str(), &status), 0);
            return status.st_ino;
        }();
        RunOptions options;
        // A user namespace that maps root alone: uid 1234 has no name there.
        options.through = {"/usr/bin/unshare", "--user", "--map-root-user"};
        const Outcome result = run({test.command}, options);
        if (test.bindMounted) {
            umount2("/etc/hosts", MNT_DETACH);
            expectClean(result);
        } else {
            expectFatal(result, "fchown /etc/hosts: invalid argument");
        }
        EXPECT_EQ(readFile(file), test.after);
        struct stat after {};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before);
        EXPECT_EQ(after.st_uid, 1234U);
        EXPECT_FALSE(exists("/etc/.hosts.sy-new"));
    }
}

// Written in place, the old bytes that a failure would put back wait in a
// file, not in memory: a lose of a file far larger than the address space
// sy is given succeeds. AddressSanitizer reserves more than that limit.
#ifndef __SANITIZE_ADDRESS__
TEST_F(FileReplacement, InPlaceTheOldBytesAreNotHeldInMemory) {
    const std::string mounted = scratch + "/hosts";
    std::string large = originalHosts + expected::marker;
    for (int line = 0; large.size() < (size_t{96} << 20); ++line) {
        large += "127.0.0.1\thost-" + std::to_string(line) + ".example\n";
    }
    writeFile(mounted, large + expected::marker + "after\n");
    large.clear();
    ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    RunOptions options;
    options.through = {"/usr/bin/prlimit", "--as=" + std::to_string(64 << 20)};
    const Outcome result = run({"lose"}, options);
    umount2("/etc/hosts", MNT_DETACH);
    expectClean(result);
    EXPECT_EQ(readFile(mounted), originalHosts + "after\n");
}
#endif

}  // namespace
