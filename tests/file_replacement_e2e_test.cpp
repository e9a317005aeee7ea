// How the hosts file is replaced, through the real binary: what the new
// file keeps of the old one (mode, extended attributes, owner, a symlink,
// holes), bind mounts written in place, the check before the rename against
// another program's change, the order of the syncs and the rename, no room,
// kill -9, named new files, and strange file types.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "expected_texts.h"
#include "integrity.h"
#include "sandbox.h"

namespace {

using expected::blockOf;
using expected::defaultBlock;
using expected::marker;

using FileReplacement = Integrity;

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
// must be a regular file, whatever was there at the first look, and
// whatever took its place between the look before the opening and the
// opening itself.
TEST_F(FileReplacement, AFileTypeChangedWhileWaitingForTheLockIsRefused) {
    for (const char* when : {"fifo-after-lock", "fifo-after-stat"}) {
        for (const char* command : {"improve", "lose"}) {
            SCOPED_TRACE(std::string(when) + ", " + command);
            (void)unlink("/etc/hosts");
            writeFile("/etc/hosts", originalHosts + defaultBlock);
            writeFile(log(), "");
            const Outcome result =
                run({command}, preloading(OTHER_WRITER_SHIM, {std::string("SY_OTHER_WRITER=") + when}));
            expectFatal(result, "open /etc/hosts: not a regular file");
            EXPECT_EQ(calls(), "");
        }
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

// A sparse hosts file keeps its holes: improve and lose add no blocks of
// zeros to the disk, and a hole that ends where the first block starts
// stays in the file.
TEST_F(FileReplacement, ASparseFileStaysSparse) {
    // Within the 32 MiB that improve lets the file reach.
    const off_t size = off_t{16} << 20;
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

TEST_F(FileReplacement, ReplacementKeepsModeAndExtendedAttributes) {
    ASSERT_EQ(chmod("/etc/hosts", 0640), 0);
    ASSERT_EQ(setxattr("/etc/hosts", "user.sy-test", "kept", 4, 0), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    const ino_t blocked = statOf("/etc/hosts").st_ino;
    ASSERT_EQ(run({"lose"}).status, 0);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_NE(after.st_ino, blocked);  // replaced, not rewritten
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    char value[16] = {};
    EXPECT_EQ(getxattr("/etc/hosts", "user.sy-test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
}

TEST_F(FileReplacement, ReplacementKeepsAnotherOwner) {
    SY_NEEDS_SECOND_USER();  // a user namespace maps no owner but its root
    ASSERT_EQ(chown("/etc/hosts", 1234, 5678), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    ASSERT_EQ(run({"lose"}).status, 0);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_EQ(after.st_uid, 1234U);
    EXPECT_EQ(after.st_gid, 5678U);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(FileReplacement, ASymlinkedHostsFileStaysASymlink) {
    writeFile("/etc/hosts.real", originalHosts);
    ASSERT_EQ(unlink("/etc/hosts"), 0);
    ASSERT_EQ(symlink("hosts.real", "/etc/hosts"), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts.real"), originalHosts + defaultBlock);
    ASSERT_EQ(run({"lose"}).status, 0);
    EXPECT_TRUE(S_ISLNK(statOf("/etc/hosts").st_mode));
    EXPECT_EQ(readFile("/etc/hosts.real"), originalHosts);
}

TEST_F(FileReplacement, ABindMountedHostsFileIsRewrittenInPlace) {
    std::vector<std::string> many;
    for (int line = 0; line < 100000; ++line) {
        many.push_back("host-" + std::to_string(line) + ".example");
    }
    // A block over many of the pieces the file is read in, lines kept after
    // it and a second block cut across pieces too.
    const std::string large = blockOf(many);
    const struct {
        std::string name;
        std::string command;
        std::string before;
        std::string after;
        bool readOnlyEtc;  // as in a read-only container: no new file can be made beside it
    } cases[] = {
        {"small block", "lose", originalHosts + defaultBlock + "after\n", originalHosts + "after\n", false},
        {"large blocks", "lose", originalHosts + large + "after\n" + large + "end\n",
         originalHosts + "after\nend\n", false},
        {"improve, read-only /etc", "improve", originalHosts, originalHosts + defaultBlock, true},
        {"lose, read-only /etc", "lose", originalHosts + defaultBlock + "after\n", originalHosts + "after\n",
         true},
    };
    const std::string mounted = scratch + "/hosts";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile(mounted, test.before);
        ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        if (test.readOnlyEtc) {
            ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        const ino_t before = statOf(mounted).st_ino;
        const Outcome result = run({test.command});
        if (test.readOnlyEtc) {
            ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
        }
        umount2("/etc/hosts", MNT_DETACH);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile(mounted), test.after);
        EXPECT_EQ(statOf(mounted).st_ino, before);
        EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
    }
}

TEST_F(FileReplacement, AMissingHostsFileIsNeverCreated) {
    ASSERT_EQ(unlink("/etc/hosts"), 0);
    for (const char* command : {"improve", "lose"}) {
        const Outcome result = run({command});
        expectFatal(result, "open /etc/hosts: no such file or directory");
        EXPECT_FALSE(exists("/etc/hosts"));
    }
}

// No room for the new contents, from a full disk or from the file-size
// limit (ulimit -f, which must be a reported failure rather than a signal
// that ends sy without a word).
TEST_F(FileReplacement, NoRoomLeavesTheOldFileWhole) {
    const std::string big = originalHosts + std::string(40000, '#') + "\n";
    const std::string small = scratch + "/small";
    const struct {
        std::string name;
        std::string command;
        std::string before;
        bool bindMounted;  // rewritten in place
    } cases[] = {
        {"improve", "improve", big, false},
        {"lose", "lose", big + defaultBlock, false},
        {"improve in place", "improve", big, true},
    };
    for (const bool sizeLimited : {false, true}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name + (sizeLimited ? " under ulimit -f" : " on a full disk"));
            writeLongList(3000);  // a block of about 60 kB
            std::string hosts = "/etc/hosts";
            RunOptions options;
            if (sizeLimited) {
                writeFile(hosts, test.before);
                if (test.bindMounted) {
                    ASSERT_EQ(mount(hosts.c_str(), hosts.c_str(), nullptr, MS_BIND, nullptr), 0);
                }
                options.through = {"/usr/bin/prlimit", "--fsize=" + std::to_string(big.size() / 2)};
            } else if (test.bindMounted) {
                // In place, on a full file system of its own.
                ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
                ASSERT_EQ(mount("sy-small", small.c_str(), "tmpfs", 0, "size=64k"), 0);
                hosts = small + "/hosts";
                writeFile(hosts, test.before);
                ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
            } else {
                // A small file system of its own over /etc, nearly filled by the file.
                mountOverEtc(etcMounts, "sy-full", "tmpfs", "size=64k");
                writeFile(hosts, test.before);
            }
            const Outcome result = runWithin({test.command}, 3000, options);
            expectFatal(result, sizeLimited ? "write /etc/hosts: file too large"
                                            : "write /etc/hosts: no space left on device");
            EXPECT_EQ(readFile(hosts), test.before);
            EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
            EXPECT_EQ(calls(), "");
            if (test.bindMounted) {
                umount2("/etc/hosts", MNT_DETACH);
            }
            if (test.bindMounted && !sizeLimited) {
                umount2(small.c_str(), MNT_DETACH);
                rmdir(small.c_str());
            } else if (!sizeLimited) {
                umount2("/etc", MNT_DETACH);
                --etcMounts;
            }
        }
    }
}

// kill -9 at random moments of a large improve and a large lose.
TEST_F(FileReplacement, AKilledRunLeavesTheOldOrTheNewFile) {
    std::string kept;
    for (int line = 0; line < 200000; ++line) {
        kept += "10.0.0." + std::to_string(line % 250) + "\thost-" + std::to_string(line) + "\n";
    }
    writeLongList(200000);
    writeFile("/etc/hosts", kept);
    ASSERT_EQ(run({"improve"}).status, 0);
    const std::string keptBlocked = readFile("/etc/hosts");
    std::mt19937 random(9);
    int old = 0;
    int changed = 0;
    int damaged = 0;
    constexpr int runs = 100;
    for (int round = 0; round < 2 * runs; ++round) {
        const bool improve = round % 2 == 0;
        const std::string& before = improve ? kept : keptBlocked;
        const std::string& after = improve ? keptBlocked : kept;
        writeFile("/etc/hosts", before);
        Started child = start({improve ? "improve" : "lose"});
        usleep(std::uniform_int_distribution<useconds_t>(0, 60000)(random));
        kill(child.pid, SIGKILL);
        finish(child);
        const std::string now = readFile("/etc/hosts");
        if (now == before) {
            ++old;
        } else if (now == after) {
            ++changed;
        } else {
            ++damaged;
        }
    }
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
    RecordProperty("runs", 2 * runs);
    RecordProperty("old", old);
    RecordProperty("new", changed);
    RecordProperty("damaged", damaged);
    printf("kill -9: %d runs, %d old, %d new, %d damaged\n", 2 * runs, old, changed, damaged);
}

// Another program changes /etc/hosts while sy runs: in place (truncate,
// then write, as container runtimes do) or by rename (as sed -i does). Each
// edit appends a line of its own to what it read, under a mutex that the
// check after each run of sy takes too, so that a check never sees the
// other program's half-written file.
TEST_F(FileReplacement, AnotherWriterLosesNothingOutsideTheWindow) {
    constexpr int runs = 150;  // of sy per writer, improve and lose in turn
    for (const bool byRename : {false, true}) {
        SCOPED_TRACE(byRename ? "writer renames" : "writer rewrites in place");
        writeFile("/etc/hosts", originalHosts);
        std::mutex editing;
        std::atomic<bool> stop{false};
        int edits = 0;
        std::thread writer([&] {
            while (!stop.load()) {
                {
                    const std::lock_guard<std::mutex> hold(editing);
                    const std::string line = "10.9.9.9\tedit-" + std::to_string(edits) + "\n";
                    for (;;) {
                        // Written to a file sy has just replaced: not in the
                        // file, so made again on the new one. By rename, the
                        // same check as sy's own comes before the rename.
                        const int fd = open("/etc/hosts", O_RDWR | O_CLOEXEC);
                        const std::string now = readFile("/etc/hosts");
                        if (byRename) {
                            writeFile("/etc/.hosts.writer", now + line);
                            struct stat read {};
                            fstat(fd, &read);
                            const struct stat current = statOf("/etc/hosts");
                            if (current.st_ino != read.st_ino || current.st_size != read.st_size) {
                                close(fd);
                                continue;
                            }
                            rename("/etc/.hosts.writer", "/etc/hosts");
                        } else {
                            (void)!ftruncate(fd, 0);
                            const std::string whole = now + line;
                            (void)!pwrite(fd, whole.data(), whole.size(), 0);
                        }
                        struct stat held {};
                        fstat(fd, &held);
                        const bool stillThere = byRename || statOf("/etc/hosts").st_ino == held.st_ino;
                        close(fd);
                        if (stillThere) {
                            break;
                        }
                    }
                    ++edits;
                }
                usleep(500);
            }
        });
        int signalled = 0;
        int gaveUp = 0;
        int wrongSuccess = 0;
        int lossEvents = 0;  // runs after which an edit made before is gone
        int lost = 0;
        for (int round = 0; round < runs; ++round) {
            const bool improve = round % 2 == 0;
            const Outcome result = run({improve ? "improve" : "lose"});
            const std::lock_guard<std::mutex> hold(editing);
            const std::string now = readFile("/etc/hosts");
            int present = 0;
            for (size_t at = now.find("\tedit-"); at != std::string::npos; at = now.find("\tedit-", at + 1)) {
                ++present;
            }
            if (present < edits - lost) {
                ++lossEvents;
                lost = edits - present;
            }
            if (result.status > 128) {
                ++signalled;
            } else if (result.status == 1) {
                expectFatal(result, "write /etc/hosts: another program changed it");
                ++gaveUp;
            } else if (improve != (now.find(marker) != std::string::npos)) {
                ++wrongSuccess;
            }
        }
        stop.store(true);
        writer.join();
        EXPECT_EQ(signalled, 0);
        // Edits are lost only when one lands between sy's last check and its
        // rename, or when sy reads the file in the moment the writer has cut
        // it and not yet written it again (then all of it is lost); a success
        // is not in the file only when the writer's own write lands over
        // sy's. How often depends on the machine's load; without the check,
        // a third of the runs lose edits. A writer that rewrites in place
        // checks nothing: it writes what it read over sy's block whenever
        // sy's rename falls between its read and its write, more often the
        // slower sy runs (under the sanitizers), and no check of sy's can
        // prevent that; only the renaming writer is held to a bound there.
        // That writer also changes the file more often than a slow sy
        // reads it five times over, so more of those runs give up.
        EXPECT_LE(lossEvents, runs / 6);
        if (byRename) {
            EXPECT_LE(wrongSuccess, runs / 6);
        }
        EXPECT_LE(gaveUp, byRename ? runs / 6 : runs / 3);
        printf("%s: %d runs of sy, %d edits, %d runs losing %d edits, %d successes not in the "
               "file, %d gave up, %d by a signal\n",
               byRename ? "rename" : "in place", runs, edits, lossEvents, lost, wrongSuccess, gaveUp,
               signalled);
    }
}

TEST_F(FileReplacement, StrangeFileTypesEndAtOnce) {
    const std::string fifo = scratch + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = scratch + "/socket";
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(mkdir((scratch + "/dir").c_str(), 0755), 0);
    const std::string notRegular = ": not a regular file";
    expectEachEndsAtOnce({
        {"hosts a FIFO", fifo, true, "open /etc/hosts" + notRegular, true},
        {"hosts a directory", scratch + "/dir", true, "open /etc/hosts: is a directory", true},
        {"list a FIFO", fifo, false, "open " + list() + notRegular, true},
        {"list a socket", socketPath, false, "open " + list() + ": no such device or address",
         false},
        // Opened as a reader opens it: its read would fail.
        {"list a directory", scratch + "/dir", false, "read " + list() + ": is a directory",
         false},
    });
    close(listening);
}

TEST_F(FileReplacement, StrangeDevicesEndAtOnce) {
    SY_NEEDS_REAL_ROOT("makes device nodes");
    // Device nodes of the test's own: should a check fail, what sy replaces
    // is in the scratch directory, never the machine's /dev.
    const std::string zero = scratch + "/zero";
    const std::string urandom = scratch + "/urandom";
    ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
    ASSERT_EQ(mknod(urandom.c_str(), S_IFCHR | 0666, makedev(1, 9)), 0);
    expectEachEndsAtOnce({
        {"hosts a device", zero, true, "open /etc/hosts: not a regular file", true},
        {"list a device", urandom, false, "open " + list() + ": not a regular file", true},
    });
}

TEST_F(FileReplacement, WithoutUnnamedFilesANamedOneIsUsedAndRemoved) {
    const RunOptions shim = preloading(NO_TMPFILE_SHIM);
    // A leftover of a run killed before its rename.
    writeFile("/etc/.hosts.sy-new", "leftover\n");
    Outcome result = run({"improve"}, shim);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
    writeFile("/etc/.hosts.sy-new", "leftover\n");
    result = run({"lose"}, shim);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});

    // A failed write removes the named file before the report.
    mountOverEtc(etcMounts, "sy-full", "tmpfs", "size=64k");
    const std::string big = originalHosts + std::string(40000, '#') + "\n";
    writeFile("/etc/hosts", big);
    result = run({"improve"}, shim);
    expectFatal(result, "write /etc/hosts: no space left on device");
    EXPECT_EQ(readFile("/etc/hosts"), big);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
}

// A failure while the new file is finished, unnamed or under its
// temporary name, is reported with the new file removed and the old one
// as it was: at the copy of the old file's extended attributes, and at the
// check before the rename, once the new file is linked in.
TEST_F(FileReplacement, AFailureBeforeTheRenameLeavesNoFile) {
    const std::string bothShims = std::string(NO_TMPFILE_SHIM) + ":" + XATTR_FAILS_SHIM;
    const struct {
        const char* name;
        const char* shims;
        std::string error;
    } cases[] = {
        {"copying an extended attribute", XATTR_FAILS_SHIM, "setxattr /etc/hosts: input/output error"},
        {"copying an extended attribute to a named new file", bothShims.c_str(),
         "setxattr /etc/hosts: input/output error"},
        {"the check before the rename", CHECK_FAILS_SHIM, "stat /etc/hosts: input/output error"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts);
        ASSERT_EQ(setxattr("/etc/hosts", "user.sy-test", "kept", 4, 0), 0);
        for (const char* command : {"improve", "lose"}) {
            SCOPED_TRACE(command);
            if (std::string_view(command) == "lose") {
                writeFile("/etc/hosts", originalHosts + defaultBlock);
            }
            const std::string before = readFile("/etc/hosts");
            const Outcome result = run({command}, preloading(test.shims));
            expectFatal(result, test.error);
            EXPECT_EQ(readFile("/etc/hosts"), before);
            EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
            EXPECT_EQ(calls(), "");
        }
    }
}

}  // namespace
