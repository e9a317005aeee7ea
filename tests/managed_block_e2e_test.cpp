// `sy improve` and `sy lose` through the real binary against the test's own
// /etc/hosts: exact round trips, what the replacement keeps, the failures,
// and runs at the same time.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::blockOf;
using expected::bothQueries;
using expected::defaultBlock;
using expected::improved;
using expected::lost;
using expected::marker;

struct stat statOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Names in dir that look like a new hosts file left behind.
std::vector<std::string> strayFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    EXPECT_NE(listing, nullptr);
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.find("hosts") != std::string::npos && name != "hosts" && name != "hosts.real") {
            names.push_back(name);
        }
    }
    closedir(listing);
    return names;
}

using Blocking = SyTest;

TEST_F(Blocking, ImproveThenLoseRestoresTheFileExactly) {
    const std::vector<std::string> hostsFiles = {originalHosts, "127.0.0.1 localhost", "",
                                                 "a\r\nb\r\n", "x\n\n\n"};
    const struct {
        std::string list;
        std::vector<std::string> hosts;
    } lists[] = {
        {"", {}},
        {"a.example\nb.example\n", {"a.example", "b.example"}},
        {"a.example\r\nb.example", {"a.example", "b.example"}},
        {"\n trailing \t\n", {"", " trailing \t"}},
    };
    for (const std::string& before : hostsFiles) {
        for (const auto& list : lists) {
            SCOPED_TRACE("hosts [" + before + "] list [" + list.list + "]");
            writeFile("/etc/hosts", before);
            writeList(list.list);
            Outcome result = run({"improve"});
            EXPECT_EQ(result.out, improved);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(readFile("/etc/hosts"), before + blockOf(list.hosts));
            result = run({"lose"});
            EXPECT_EQ(result.out, lost);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(readFile("/etc/hosts"), before);
        }
    }
}

TEST_F(Blocking, LoseRemovesEveryBlock) {
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock + defaultBlock);
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);

    // A block cut short by a failure: its marker takes the rest along.
    writeFile("/etc/hosts", originalHosts + marker + "127.0.0.1\tx\n");
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, LoseWithoutABlockLeavesTheFileAlone) {
    const struct stat before = statOf("/etc/hosts");
    const Outcome result = run({"lose"});
    EXPECT_EQ(result.out, lost);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(calls(), bothQueries);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, ReplacementKeepsModeAndExtendedAttributes) {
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

TEST_F(Blocking, ReplacementKeepsAnotherOwner) {
    SY_NEEDS_SECOND_USER();  // a user namespace maps no owner but its root
    ASSERT_EQ(chown("/etc/hosts", 1234, 5678), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    ASSERT_EQ(run({"lose"}).status, 0);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_EQ(after.st_uid, 1234U);
    EXPECT_EQ(after.st_gid, 5678U);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, ASymlinkedHostsFileStaysASymlink) {
    writeFile("/etc/hosts.real", originalHosts);
    ASSERT_EQ(unlink("/etc/hosts"), 0);
    ASSERT_EQ(symlink("hosts.real", "/etc/hosts"), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts.real"), originalHosts + defaultBlock);
    ASSERT_EQ(run({"lose"}).status, 0);
    EXPECT_TRUE(S_ISLNK(statOf("/etc/hosts").st_mode));
    EXPECT_EQ(readFile("/etc/hosts.real"), originalHosts);
}

TEST_F(Blocking, ABindMountedHostsFileIsRewrittenInPlace) {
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

TEST_F(Blocking, FailuresLeaveTheHostsFileAsItWas) {
    const std::string tooLong(65536, 'x');
    const struct {
        std::string name;
        std::string list;  // "-": no list at all; "/": a directory
        std::vector<std::string> args;
        bool rights;
        std::string hosts;
        std::string error;
    } cases[] = {
        // No rights: the hosts file fails before the (missing) list is read.
        {"improve without rights", "-", {"improve"}, false, originalHosts,
         "open /etc/hosts: permission denied"},
        {"lose without rights", "", {"lose"}, false, originalHosts + defaultBlock,
         "open /etc/hosts: permission denied"},
        {"missing list", "-", {"improve"}, true, originalHosts,
         "open " + list() + ": no such file or directory"},
        {"list is a directory", "/", {"improve"}, true, originalHosts,
         "read " + list() + ": is a directory"},
        {"third line too long", "a\nb\n" + tooLong + "\nc\n", {"improve"}, true, originalHosts,
         "read " + list() + ": line longer than 65535 bytes"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.hosts);
        unlink(list().c_str());
        rmdir(list().c_str());
        if (test.list == "/") {
            ASSERT_EQ(mkdir(list().c_str(), 0755), 0);
        } else if (test.list != "-") {
            writeList(test.list);
        }
        writeFile(log(), "");
        const Outcome result = run(test.args, test.rights ? RunOptions{} : withoutRights());
        EXPECT_EQ(result.out, "");
        expectFatal(result, test.error);
        EXPECT_EQ(readFile("/etc/hosts"), test.hosts);
        EXPECT_EQ(calls(), "");
    }
    rmdir(list().c_str());
}

TEST_F(Blocking, AMissingHostsFileIsNeverCreated) {
    ASSERT_EQ(unlink("/etc/hosts"), 0);
    for (const char* command : {"improve", "lose"}) {
        const Outcome result = run({command});
        expectFatal(result, "open /etc/hosts: no such file or directory");
        EXPECT_FALSE(exists("/etc/hosts"));
    }
}

// With the lock under /run, and with the fallback where /run is read-only.
TEST_F(Blocking, RunsAtTheSameTimeKeepWholeBlocks) {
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

// The block holds the list as it was when opened: lines appended while it
// is read (see growing_list_shim.cpp) wait for the next run.
TEST_F(Blocking, TheListIsReadUpToItsSizeWhenOpened) {
    RunOptions shim;
    shim.env = {std::string("LD_PRELOAD=") + GROWING_LIST_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    expectClean(run({"improve"}, shim));
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
    EXPECT_EQ(readFile(list()), "distractor.example\nsecond.example\ngrown.example\n");
}

// getent answers through the system resolver, which reads /etc/hosts.
std::string resolve(const std::string& host) {
    return outputOf("getent hosts " + host + " 2>&1");
}

TEST_F(Blocking, TheSystemResolverAnswersLoopbackWhileBlocked) {
    EXPECT_EQ(resolve("distractor.example"), "");
    ASSERT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(resolve("distractor.example"), "127.0.0.1       distractor.example\n");
    ASSERT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(resolve("distractor.example"), "");
}


// A path made a symlink to something other than a regular file.
struct StrangeFile {
    std::string name;
    std::string target;  // what the path is made a symlink to
    bool asHosts;        // else as the list
    std::string error;  // the whole report's text
};

// The hosts file is never damaged: closed standard streams, a full disk,
// kill -9, other writers, strange file types and lines, other users' locks.
class Integrity : public SyTest {
protected:
    // Runs sy, killing it when it has not ended within limitMs: a hang
    // shows as status 128 + SIGKILL.
    Outcome runWithin(const std::vector<std::string>& args, int limitMs = 3000,
                      const RunOptions& options = {}) {
        Started child = start(args, options);
        for (int waited = 0; waited < limitMs; waited += 10) {
            if (ended(child.pid)) {
                return finish(child);
            }
            usleep(10000);
        }
        kill(child.pid, SIGKILL);
        return finish(child);
    }

    static bool ended(pid_t pid) {
        siginfo_t info {};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
               info.si_pid == pid;
    }

    // Holds a lock as an unprivileged user in a child of its own until
    // release(): a flock on /etc/hosts, and one on sy's lock file if that
    // user can open it at all.
    pid_t holdLocksAsNobody() {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0) {
                _exit(1);
            }
            const int hosts = open("/etc/hosts", O_RDONLY);
            const int own = open("/run/sy.lock", O_RDONLY);
            const char opened = own >= 0 ? 'y' : 'n';
            if (hosts < 0 || flock(hosts, LOCK_EX) < 0 || (own >= 0 && flock(own, LOCK_EX) < 0)) {
                _exit(1);
            }
            (void)!write(ready[1], &opened, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char opened = 0;
        EXPECT_EQ(read(ready[0], &opened, 1), 1);
        EXPECT_EQ(opened, 'n');  // sy's own lock is out of this user's reach
        close(ready[0]);
        return pid;
    }

    static void release(pid_t holder) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }

    // A list of n lines of host names.
    void writeLongList(int lines) {
        std::string text;
        for (int line = 0; line < lines; ++line) {
            text += "host-" + std::to_string(line) + ".example\n";
        }
        writeList(text);
    }

    void expectEachEndsAtOnce(const std::vector<StrangeFile>& cases);
};

TEST_F(Integrity, ClosedStandardStreamsNeverReachAFile) {
    const std::string badList = "a\nb## MANAGED BY SERENODYNE ##\n";
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::vector<int> closed;
        std::string list;  // "" keeps the default list
        std::string before;
        std::string after;
        int status;
    } cases[] = {
        {"improve >&-", {"improve"}, {1}, "", originalHosts, originalHosts + defaultBlock, 0},
        {"improve >&- 2>&-", {"improve"}, {1, 2}, "", originalHosts, originalHosts + defaultBlock, 0},
        {"failing improve 2>&-", {"improve"}, {2}, badList, originalHosts, originalHosts, 1},
        {"failing improve >&- 2>&-", {"improve"}, {1, 2}, badList, originalHosts, originalHosts, 1},
        {"failing improve <&- >&- 2>&-", {"improve"}, {0, 1, 2}, badList, originalHosts, originalHosts, 1},
        {"lose >&- 2>&-", {"lose"}, {1, 2}, "", originalHosts + defaultBlock, originalHosts, 0},
        {"break >&-", {"break"}, {1}, "", originalHosts + defaultBlock, originalHosts + defaultBlock, 0},
        {"break >&- 2>&-", {"break"}, {1, 2}, "", originalHosts + defaultBlock,
         originalHosts + defaultBlock, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.before);
        writeList(test.list.empty() ? "distractor.example\nsecond.example\n" : test.list);
        writeFile("/run/sy.lock", "", 0600);
        RunOptions options;
        options.closed = test.closed;
        const Outcome result = run(test.args, options);
        EXPECT_EQ(result.status, test.status);
        EXPECT_EQ(readFile("/etc/hosts"), test.after);
        EXPECT_EQ(readFile("/run/sy.lock"), "");
        EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
    }
}

// No room for the new contents, from a full disk or from the file-size
// limit (ulimit -f, which must be a reported failure rather than a signal
// that ends sy without a word).
TEST_F(Integrity, NoRoomLeavesTheOldFileWhole) {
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
TEST_F(Integrity, AKilledRunLeavesTheOldOrTheNewFile) {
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
TEST_F(Integrity, AnotherWriterLosesNothingOutsideTheWindow) {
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
        // a third of the runs lose edits.
        EXPECT_LE(lossEvents, runs / 6);
        EXPECT_LE(wrongSuccess, runs / 6);
        EXPECT_LE(gaveUp, runs / 6);
        printf("%s: %d runs of sy, %d edits, %d runs losing %d edits, %d successes not in the "
               "file, %d gave up, %d by a signal\n",
               byRename ? "rename" : "in place", runs, edits, lossEvents, lost, wrongSuccess, gaveUp,
               signalled);
    }
}

// Each command ends at once with its report, and leaves /etc/hosts alone.
void Integrity::expectEachEndsAtOnce(const std::vector<StrangeFile>& cases) {
    for (const auto& test : cases) {
        const std::string path = test.asHosts ? "/etc/hosts" : list();
        for (const std::string command : {"improve", "lose", "break"}) {
            if (!test.asHosts && command == "lose") {
                continue;  // lose never reads the list
            }
            SCOPED_TRACE(test.name + ", " + command);
            writeFile("/etc/hosts", originalHosts + defaultBlock);
            writeList("distractor.example\n");
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(symlink(test.target.c_str(), path.c_str()), 0);
            const Outcome result = runWithin({command});
            expectFatal(result, test.error);
            EXPECT_EQ(result.out, "");
            ASSERT_EQ(unlink(path.c_str()), 0);
            if (!test.asHosts) {
                EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
            }
            writeFile(path, "");
        }
    }
}

TEST_F(Integrity, StrangeFileTypesEndAtOnce) {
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
        {"hosts a FIFO", fifo, true, "open /etc/hosts" + notRegular},
        {"hosts a directory", scratch + "/dir", true, "open /etc/hosts: is a directory"},
        {"list a FIFO", fifo, false, "open " + list() + notRegular},
        {"list a socket", socketPath, false, "open " + list() + ": no such device or address"},
        {"list a directory", scratch + "/dir", false, "read " + list() + ": is a directory"},
    });
    close(listening);
}

TEST_F(Integrity, StrangeDevicesEndAtOnce) {
    SY_NEEDS_REAL_ROOT("makes device nodes");
    // Device nodes of the test's own: should a check fail, what sy replaces
    // is in the scratch directory, never the machine's /dev.
    const std::string zero = scratch + "/zero";
    const std::string urandom = scratch + "/urandom";
    ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
    ASSERT_EQ(mknod(urandom.c_str(), S_IFCHR | 0666, makedev(1, 9)), 0);
    expectEachEndsAtOnce({
        {"hosts a device", zero, true, "open /etc/hosts: not a regular file"},
        {"list a device", urandom, false, "open " + list() + ": not a regular file"},
    });
}

TEST_F(Integrity, AListLineEndingInTheMarkerChangesNothing) {
    const struct {
        std::string list;
        int line;
    } cases[] = {
        {"a\nevil## MANAGED BY SERENODYNE ##\nb\n", 2},
        {"## MANAGED BY SERENODYNE ##", 1},
        {"a\nb\nc## MANAGED BY SERENODYNE ##\r\n", 3},  // its carriage return is not part of it
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.list);
        writeList(test.list);
        for (const char* command : {"improve", "break"}) {
            const Outcome result = run({command});
            expectFatal(result, "read " + list() + ": line " + std::to_string(test.line) +
                                    " ends with the marker ## MANAGED BY SERENODYNE ##");
            EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        }
    }
    // The marker inside a line, or with a blank after it, is an ordinary host.
    writeList("x## MANAGED BY SERENODYNE ## \n## MANAGED BY SERENODYNE ##x\n");
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Integrity, LocksOfAnotherUserHoldNothingUp) {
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
TEST_F(Integrity, TheFallbackLockFollowsAReplacedFile) {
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

TEST_F(Integrity, RunsWaitForTheLock) {
    const struct {
        std::string name;
        bool fallback;  // /run read-only: the lock is a flock on the hosts file
    } cases[] = {{"lock under /run", false}, {"lock on the hosts file", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.fallback) {
            ASSERT_EQ(mount("sy-run-ro", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
            ++runMounts;
        }
        writeFile("/etc/hosts", originalHosts + defaultBlock);
        writeFile(log(), "");
        const int held = open(test.fallback ? "/etc/hosts" : "/run/sy.lock",
                              O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Started child = start({"lose"});
        usleep(300000);
        EXPECT_FALSE(ended(child.pid));  // still waiting
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
        EXPECT_EQ(calls(), "");
        close(held);
        const Outcome result = finish(child);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
    }
}

TEST_F(Integrity, TheLockIsNotHeldDuringTheResolverReset) {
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

TEST_F(Integrity, WithoutUnnamedFilesANamedOneIsUsedAndRemoved) {
    RunOptions shim;
    shim.env = {std::string("LD_PRELOAD=") + NO_TMPFILE_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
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

// A failure at the check before the rename, once the new file is linked in
// under its temporary name, removes it before the report.
TEST_F(Integrity, AFailedCheckBeforeTheRenameLeavesNoFile) {
    RunOptions shim;
    shim.env = {std::string("LD_PRELOAD=") + CHECK_FAILS_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (const char* command : {"improve", "lose"}) {
        SCOPED_TRACE(command);
        const std::string before = readFile("/etc/hosts");
        const Outcome result = run({command}, shim);
        expectFatal(result, "stat /etc/hosts: input/output error");
        EXPECT_EQ(readFile("/etc/hosts"), before);
        EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
        writeFile("/etc/hosts", originalHosts + defaultBlock);  // for lose
    }
}


// A break checks first that it can end; at its end a list that can no
// longer be read has the start's block put back.
TEST_F(Integrity, ABreakStartsOnlyWhenItCanEnd) {
    const struct {
        std::string name;
        bool removeList;
        bool readOnlyHosts;
        bool sizeLimited;  // ulimit -f leaves room for the unblock, not the re-block
        std::string error;
    } cases[] = {
        {"missing list", true, false, false, "open " + list() + ": no such file or directory"},
        {"hosts file not writable", false, true, false, "open /etc/hosts: read-only file system"},
        {"file-size limit", false, false, true, "write /etc/hosts: file too large"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts + defaultBlock);
        writeList("distractor.example\nsecond.example\n");
        if (test.removeList) {
            ASSERT_EQ(unlink(list().c_str()), 0);
        }
        if (test.readOnlyHosts) {
            ASSERT_EQ(mount("/etc/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
            ASSERT_EQ(mount(nullptr, "/etc/hosts", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        RunOptions options;
        if (test.sizeLimited) {
            const size_t limit = originalHosts.size() + defaultBlock.size() + 10;
            options.through = {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit)};
        }
        const Outcome result = runWithin({"break", "--minutes", "5"}, 3000, options);
        if (test.readOnlyHosts) {
            umount2("/etc/hosts", MNT_DETACH);
        }
        EXPECT_EQ(result.out, "");  // no opening lines, no tick
        expectFatal(result, test.error);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
        EXPECT_EQ(calls(), "");
    }
}

// Running out of memory is a fatal report like any other failure, not the
// C++ runtime's own text and an abort. AddressSanitizer's allocator reports
// it itself and ends the program, so this runs in a plain build only.
#ifndef __SANITIZE_ADDRESS__
TEST_F(Integrity, RunningOutOfMemoryIsAReport) {
    writeFile("/etc/hosts", originalHosts + defaultBlock);
    writeLongList(2000000);  // a block of about 60 MB, which a break holds whole
    RunOptions options;
    options.through = {"/usr/bin/prlimit", "--as=" + std::to_string(64 << 20)};
    const Outcome result = runWithin({"break", "--minutes", "5"}, 10000, options);
    expectFatal(result, "cannot allocate memory");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
}
#endif

TEST_F(Integrity, ABreakEndsWithTheListAsItIsThenOrAsItWas) {
    const struct {
        std::string name;
        std::string newList;  // "-": removed during the break
        std::string after;
        int status;
    } cases[] = {
        {"list changed", "third.example\n", originalHosts + blockOf({"third.example"}), 0},
        {"list removed", "-", originalHosts + defaultBlock, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts);
        writeList("distractor.example\nsecond.example\n");
        RunOptions options;
        options.ownGroup = true;
        Started child = start({"break", "--minutes", "1"}, options);
        const std::string seen = readUntil(child.out, "seconds remaining");
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        if (test.newList == "-") {
            ASSERT_EQ(unlink(list().c_str()), 0);
        } else {
            writeList(test.newList);
        }
        kill(child.pid, SIGINT);
        const Outcome result = finish(child);
        EXPECT_EQ(result.status, test.status);
        EXPECT_EQ((seen + result.out).ends_with(expected::welcome), test.status == 0);
        EXPECT_EQ(readFile("/etc/hosts"), test.after);
        if (test.status == 1) {
            expectFatal(result, "open " + list() + ": no such file or directory");
        } else {
            expectClean(result);
        }
    }
}

}  // namespace
