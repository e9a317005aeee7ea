// How the hosts file is replaced, through the real binary: the check before
// the rename against another program's change, the order of the syncs and
// the rename, the lock file, sparse files, and files whose owner this
// process cannot name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
    const struct {
        std::string name;
        std::string mode;     // SY_OTHER_WRITER
        std::string command;
        std::string before;
        std::string after;
        std::string error;    // the report, empty for none
    } cases[] = {
        {"improve, an append", "append-once", "improve", originalHosts,
         originalHosts + "10.9.9.9\tedit\n" + defaultBlock, ""},
        {"lose, an append", "append-once", "lose", blocked, originalHosts + "10.9.9.9\tedit\n", ""},
        {"improve, the same size rewritten", "same-size-once", "improve", originalHosts,
         edited + defaultBlock, ""},
        {"lose, the same size rewritten", "same-size-once", "lose", blocked, edited, ""},
        {"improve, renamed over with the same size and times", "rename-once", "improve", originalHosts,
         edited + defaultBlock, ""},
        {"lose, renamed over with the same size and times", "rename-once", "lose", blocked, edited, ""},
        {"improve, read ending early", "short-read-once", "improve", originalHosts, blocked, ""},
        {"lose, read ending early", "short-read-once", "lose", defaultBlock + originalHosts, originalHosts,
         ""},
        {"improve, a change every time", "append-always", "improve", originalHosts,
         originalHosts + std::string(5 * 14, '\0'), gaveUp},
        {"lose, a change every time", "append-always", "lose", blocked,
         blocked + std::string(5 * 14, '\0'), gaveUp},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.before);
        const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "/etc/hosts", hourAgo, 0), 0);
        writeFile(log(), "");
        const Outcome result = run({test.command}, preloading(OTHER_WRITER_SHIM, {"SY_OTHER_WRITER=" + test.mode}));
        std::string after = test.after;
        for (size_t at; (at = after.find('\0')) != std::string::npos;) {
            after.replace(at, 14, "10.9.9.9\tedit\n");
        }
        EXPECT_EQ(readFile("/etc/hosts"), after);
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
// zeros to the disk.
TEST_F(FileReplacement, ASparseFileStaysSparse) {
    const off_t size = off_t{64} << 20;
    const int fd = open("/etc/hosts", O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, originalHosts.data(), originalHosts.size(), 0), static_cast<ssize_t>(originalHosts.size()));
    ASSERT_EQ(pwrite(fd, "end\n", 4, size - 4), 4);
    ASSERT_EQ(close(fd), 0);
    const std::string before = readFile("/etc/hosts");
    for (const char* command : {"improve", "lose"}) {
        SCOPED_TRACE(command);
        expectClean(run({command}));
        struct stat status {};
        ASSERT_EQ(stat("/etc/hosts", &status), 0);
        EXPECT_LT(status.st_blocks * 512, off_t{1} << 20) << status.st_blocks << " blocks";
    }
    EXPECT_EQ(readFile("/etc/hosts"), before);
}

// A hosts file bind-mounted from a file whose owner sy's user namespace
// cannot name, as in a container: the rename would fail and the file is
// written in place, so its owner never needs to be given to a new file.
TEST_F(FileReplacement, ABindMountedFileOfAnUnmappedOwnerIsWrittenInPlace) {
    SY_NEEDS_SECOND_USER();  // to own a file by a uid that sy's namespace lacks
    const std::string mounted = scratch + "/hosts";
    const struct {
        std::string command;
        std::string before;
        std::string after;
    } cases[] = {
        {"improve", originalHosts, originalHosts + defaultBlock},
        {"lose", originalHosts + defaultBlock + "after\n", originalHosts + "after\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        writeFile(mounted, test.before, 0666);
        ASSERT_EQ(chown(mounted.c_str(), 1234, 1234), 0);
        ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        const ino_t before = [&] {
            struct stat status {};
            EXPECT_EQ(stat(mounted.c_str(), &status), 0);
            return status.st_ino;
        }();
        RunOptions options;
        // A user namespace that maps root alone: uid 1234 has no name there.
        options.through = {"/usr/bin/unshare", "--user", "--map-root-user"};
        const Outcome result = run({test.command}, options);
        umount2("/etc/hosts", MNT_DETACH);
        expectClean(result);
        EXPECT_EQ(readFile(mounted), test.after);
        struct stat after {};
        ASSERT_EQ(stat(mounted.c_str(), &after), 0);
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
