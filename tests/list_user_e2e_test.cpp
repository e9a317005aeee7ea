// The distractor list under sudo: sy runs as root for another user, and
// reads the list with that user's rights only.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <linux/securebits.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

constexpr uid_t userId = 4242;
constexpr gid_t userGroup = 4242;
constexpr gid_t listGroup = 4243;  // a supplementary group of the user
// How long sy waits for the list's reading child, in seconds.
constexpr int readerPatience = 10;

// Shell builtins that append the named lines of a /proc status file to to.
std::string statusLines(const std::string& file, const std::string& names, const std::string& to) {
    return "while read -r key value; do case $key in " + names +
           ") echo \"$key $value\";; esac; done < " + file + " >> " + to + "\n";
}

class ListUser : public SyTest {
protected:
    void SetUp() override {
        SyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The overlay's own user database: a user with a supplementary
        // group, and root with a home inside the test's scratch. Each file
        // is mounted over the machine's, whose owner a user namespace may
        // lack (its copy in the overlay could not be written then).
        std::string passwd = readFile("/etc/passwd");
        const size_t rootHome = passwd.find(":/root:");
        ASSERT_NE(rootHome, std::string::npos);
        passwd.replace(rootHome, 7, ":" + rootHome_() + ":");
        passwd += "syuser:x:4242:4242::" + home() + ":/bin/sh\n";
        overEtc("passwd", passwd, 0644);
        overEtc("group", readFile("/etc/group") + "syuser:x:4242:\nsylist:x:4243:syuser\n", 0644);
        // An account sudo's PAM checks find valid, without a password; only
        // real root runs sudo, and only real root may read the machine's.
        if (asRealRoot()) {
            overEtc("shadow", readFile("/etc/shadow") + "syuser:*:19000:0:99999:7:::\n", 0640);
        }
        ASSERT_EQ(mkdir(rootHome_().c_str(), 0700), 0);
        writeFile(secret(), "secret.example\n", 0600);
    }
    // Mounts a file of these contents over /etc/name; it goes with the
    // fixture's /etc.
    void overEtc(const std::string& name, const std::string& contents, mode_t mode) {
        const std::string file = scratch + "/" + name;
        writeFile(file, contents, mode);
        const std::string target = "/etc/" + name;
        ASSERT_EQ(mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
    }
    // The run ends with the report of text, prints nothing and leaves the
    // hosts file as it was.
    void expectRefused(const std::vector<std::string>& words, const RunOptions& options,
                       const std::string& text) {
        const std::string before = readFile("/etc/hosts");
        const Outcome result = run(words, options);
        expectFatal(result, text);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(readFile("/etc/hosts"), before);
    }
    std::string rootHome_() const { return scratch + "/roothome"; }
    std::string secret() const { return scratch + "/secret"; }

    // The environment sudo gives sy when userId runs it.
    static std::vector<std::string> sudoBy(uid_t uid) {
        return {"SUDO_UID=" + std::to_string(uid), "SUDO_GID=" + std::to_string(userGroup),
                "SUDO_USER=syuser"};
    }
    // That environment, and sy started with these securebits set.
    static std::vector<std::string> sudoWithSecurebits(unsigned bits) {
        std::vector<std::string> environment = sudoBy(userId);
        environment.insert(environment.end(),
                           {std::string("LD_PRELOAD=") + SECUREBITS_SHIM,
                            "ASAN_OPTIONS=verify_asan_link_order=0",
                            "SY_SECUREBITS=" + std::to_string(bits)});
        return environment;
    }
};

enum class List { own, symlinkToSecret, ofListGroup, ofRootGroup, ofUserGroup };

TEST_F(ListUser, ReadsTheListWithTheRightsOfWhoeverRanSudo) {
    SY_NEEDS_SECOND_USER();
    const std::string denied = "open " + list() + ": permission denied";
    const std::string capabilitiesLeft = "setresuid: capabilities of root's are left";
    const struct {
        const char* name;
        std::string command;
        std::vector<std::string> environment;
        List list;
        std::string out;
        std::string error;
    } cases[] = {
        {"the user's own list", "list", sudoBy(userId), List::own, "mine.example\n", ""},
        {"a supplementary group's list", "list", sudoBy(userId), List::ofListGroup,
         "mine.example\n", ""},
        {"the user's group's list", "list", sudoBy(userId), List::ofUserGroup, "mine.example\n",
         ""},
        {"a symlink to a root-only file", "list", sudoBy(userId), List::symlinkToSecret, "",
         denied},
        {"a list of root's group", "list", sudoBy(userId), List::ofRootGroup, "", denied},
        {"improve through a symlink", "improve", sudoBy(userId), List::symlinkToSecret, "",
         denied},
        // Root through sudo: the ids are switched all the same, to uid 0.
        {"sudo from root", "list", sudoBy(0), List::symlinkToSecret, "secret.example\n", ""},
        // Started so that capabilities outlast the change of the uid: the
        // reader would keep root's, effective without the fixup, permitted
        // (to be made effective again) with keep-caps.
        {"securebits without the uid's fixup", "list", sudoWithSecurebits(SECBIT_NO_SETUID_FIXUP),
         List::symlinkToSecret, "", capabilitiesLeft},
        {"securebits without the uid's fixup, improve", "improve",
         sudoWithSecurebits(SECBIT_NO_SETUID_FIXUP), List::symlinkToSecret, "", capabilitiesLeft},
        {"securebits keeping capabilities", "list", sudoWithSecurebits(SECBIT_KEEP_CAPS),
         List::own, "", capabilitiesLeft},
        {"securebits keeping capabilities, improve", "improve",
         sudoWithSecurebits(SECBIT_KEEP_CAPS), List::own, "", capabilitiesLeft},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        (void)unlink(list().c_str());
        if (test.list == List::symlinkToSecret) {
            ASSERT_EQ(symlink(secret().c_str(), list().c_str()), 0);
        } else {
            writeList("mine.example\n");
            const bool own = test.list == List::own;
            const gid_t group = test.list == List::ofListGroup   ? listGroup
                                : test.list == List::ofUserGroup ? userGroup
                                : own                            ? userGroup
                                                                 : 0;
            ASSERT_EQ(chown(list().c_str(), own ? userId : 0, group), 0);
            ASSERT_EQ(chmod(list().c_str(), own ? 0600 : 0640), 0);
        }
        writeFile("/etc/hosts", originalHosts);
        RunOptions options;
        options.env = test.environment;
        const Outcome result = run({test.command}, options);
        EXPECT_EQ(result.out, test.out);
        if (test.error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, test.error);
        }
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
    }
}

// Root itself without sudo reads as root: no second user runs. A user
// under sudo reads as herself even with root's own HOME (sudo -i, or a
// sudo that sets it): root's list is not hers to read.
TEST_F(ListUser, OnlyRootWithoutSudoReadsAsRoot) {
    ASSERT_EQ(unlink(list().c_str()), 0);
    ASSERT_EQ(symlink(secret().c_str(), list().c_str()), 0);
    const std::string rootsList = rootHome_() + "/.serenodyne_distractors";
    writeFile(rootsList, "roots.example\n", 0600);
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::optional<std::string> home;
        std::string out;
        std::string error;
    } cases[] = {
        {"no sudo", {}, {}, "secret.example\n", ""},
        {"sudo from root with root's home", sudoBy(0), rootHome_(), "roots.example\n", ""},
        {"sudo with root's home", sudoBy(userId), rootHome_(), "",
         "open " + rootsList + ": permission denied"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (!test.error.empty() && !asRealRoot()) {
            continue;  // a second user runs
        }
        RunOptions options;
        options.env = test.environment;
        options.home = test.home;
        const Outcome result = run({"list"}, options);
        EXPECT_EQ(result.out, test.out);
        if (test.error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, test.error);
        }
    }
}

TEST_F(ListUser, IsRootAgainAfterTheList) {
    SY_NEEDS_SECOND_USER();
    writeList("mine.example\n");
    ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
    ASSERT_EQ(chmod(list().c_str(), 0600), 0);
    // The queries come after the list is read; each records sy's ids then.
    stub("systemctl", statusLines("/proc/$PPID/status", "Uid:|Gid:|Groups:", log()) +
                          "echo inactive; exit 3\n");
    RunOptions options;
    options.env = sudoBy(userId);
    const Outcome result = run({"improve"}, options);
    EXPECT_EQ(result.out, expected::improved);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("/etc/hosts"),
              originalHosts + expected::marker + "127.0.0.1\tmine.example\n" + expected::marker);
    // As the test itself: every id root's, the groups the test's own.
    const std::string ownGroups = readFile("/proc/self/status");
    const size_t groupsAt = ownGroups.find("Groups:");
    ASSERT_NE(groupsAt, std::string::npos);
    std::string groups = ownGroups.substr(groupsAt + 7, ownGroups.find('\n', groupsAt) - groupsAt - 7);
    groups.erase(0, groups.find_first_not_of(" \t"));
    groups.erase(groups.find_last_not_of(" \t") + 1);
    const std::string once = "Uid: 0\t0\t0\t0\nGid: 0\t0\t0\t0\nGroups: " + groups + "\n";
    EXPECT_EQ(readFile(log()), "systemctl is-active dnsmasq\n" + once +
                                   "systemctl is-active systemd-resolved\n" + once);
}

// Root reads a list it found missing, or its own, in a folder others may
// write to: a link another user puts there before the open is refused, not
// followed with root's rights; so is one swapped back for root's own list
// between the open and the check, which then finds a file of root's, not
// the one opened. What the link names root never opens: a FIFO's open
// would release a writer waiting in its own, a device's might act on it.
TEST_F(ListUser, ALinkPlantedBeforeRootOpensIsRefused) {
    SY_NEEDS_SECOND_USER();
    const std::string shared = scratch + "/open-to-all";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string path = shared + "/.serenodyne_distractors";
    const std::string fifo = scratch + "/her-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chown(fifo.c_str(), userId, userGroup), 0);
    const std::string hers = scratch + "/her-list";
    writeFile(hers, "hers.example\n", 0644);
    ASSERT_EQ(chown(hers.c_str(), userId, userGroup), 0);
    struct Case {
        std::string name;
        bool rootsList;  // root's own list is there; else none
        bool swappedBack;
        std::string target;  // what the planted link names
        bool hard = false;   // the target itself is put there (a hard link)
    };
    std::vector<Case> cases = {
        {"planted where the list was missing", false, false, secret()},
        {"planted over root's list, swapped back after the open", true, true, secret()},
        {"a FIFO planted where the list was missing", false, false, fifo},
        {"a FIFO planted over root's list, swapped back", true, true, fifo},
        // Her own regular file in the list's place: opened, never read.
        {"a file of hers put where the list was missing", false, false, hers, true},
        {"a file of hers put over root's list, swapped back", true, true, hers, true},
    };
    // A device node of the test's own, never the machine's /dev.
    if (asRealRoot()) {
        const std::string device = scratch + "/null-copy";
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        cases.push_back({"a device planted where the list was missing", false, false, device});
        cases.push_back({"a device planted over root's list, swapped back", true, true, device});
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        for (const std::string command : {"list", "improve"}) {
            SCOPED_TRACE(command);
            (void)unlink(path.c_str());
            if (test.rootsList) {
                writeFile(path, "roots.example\n", 0644);
            }
            writeFile("/etc/hosts", originalHosts);
            RunOptions options;
            options.home = shared;
            options.env = {std::string("LD_PRELOAD=") + PLANTED_LINK_SHIM,
                           "ASAN_OPTIONS=verify_asan_link_order=0", "SY_PLANT_LINK=" + test.target,
                           "SY_PLANT_OWNER=" + std::to_string(userId)};
            if (test.swappedBack) {
                options.env.emplace_back("SY_PLANT_SWAP_BACK=1");
            }
            if (test.hard) {
                options.env.emplace_back("SY_PLANT_HARD=1");
            }
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, test.target.c_str(), IN_OPEN), 0);
            expectRefused({command}, options,
                          "open " + path + ": another user changed it while it was opened");
            if (!test.hard) {
                char events[4096];
                EXPECT_LT(read(watch, events, sizeof events), 0) << "opened";
                EXPECT_EQ(errno, EAGAIN);
            }
            close(watch);
            if (test.rootsList) {
                EXPECT_EQ(readFile(path), "roots.example\n");  // swapped back
            }
        }
    }
}

// An owner the user database does not know reads with no group of root's,
// whatever group the folder was left in.
TEST_F(ListUser, AnOwnerWithoutAnEntryGetsNoGroupOfRoots) {
    SY_NEEDS_SECOND_USER();
    const std::string folder = scratch + "/unknown";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 5000, 0), 0);
    const std::string groupSecret = scratch + "/group-secret";
    writeFile(groupSecret, "groupsecret.example\n", 0640);
    ASSERT_EQ(chown(groupSecret.c_str(), 0, 0), 0);
    const std::string path = folder + "/.serenodyne_distractors";
    ASSERT_EQ(symlink(groupSecret.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), 5000, 0), 0);
    writeFile("/etc/hosts", originalHosts);
    RunOptions options;
    options.home = folder;
    for (const std::string command : {"list", "improve"}) {
        SCOPED_TRACE(command);
        expectRefused({command}, options, "open " + path + ": permission denied");
    }
}

// On a file system that cannot splice (splice_refused_shim.cpp), the
// reader of a user's list copies it with read and write: a list of several
// of its pieces, the last one partial, comes through whole.
TEST_F(ListUser, AListThatCannotBeSplicedIsCopied) {
    SY_NEEDS_SECOND_USER();
    std::vector<std::string> hosts;
    std::string longList;
    while (longList.size() < (size_t{5} << 19)) {
        hosts.push_back("host-" + std::to_string(hosts.size()) + ".example");
        longList += hosts.back() + "\n";
    }
    writeFile("/etc/hosts", originalHosts);
    writeList(longList);
    ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
    RunOptions options;
    options.env = sudoBy(userId);
    options.env.push_back(std::string("LD_PRELOAD=") + SPLICE_REFUSED_SHIM);
    options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    expectClean(run({"improve"}, options));
    EXPECT_TRUE(readFile("/etc/hosts") == originalHosts + expected::blockOf(hosts));
}

// Whether pid has ended (gone, or a zombie awaiting its reaper) within a
// second.
bool endsSoon(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int tries = 0; tries < 100; ++tries) {
        const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        char state[512] = {};
        const ssize_t got = fd >= 0 ? read(fd, state, sizeof state - 1) : -1;
        if (fd >= 0) {
            close(fd);
        }
        if (got <= 0 || strstr(state, ") Z ") != nullptr) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// The child of sy that has stopped (the list's reader; the other, the
// lookups', does not stop); fails the test unless one has by waitLimit.
pid_t stoppedReaderOf(pid_t sy) {
    const std::string children = "/proc/" + std::to_string(sy) + "/task/" + std::to_string(sy) +
                                 "/children";
    const auto until = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < until) {
        std::istringstream listed(readFile(children));
        for (pid_t child = 0; listed >> child;) {
            const std::string stat = "/proc/" + std::to_string(child) + "/stat";
            if (readFile(stat).find(") T ") != std::string::npos) {
                return child;
            }
        }
        usleep(10000);
    }
    ADD_FAILURE() << "no stopped reader";
    return -1;
}

// The child that reads the list runs as the user, who can stop it, as
// often as they like, while root's run holds the lock that every other run
// waits for: the run gives up when the whole list is not in by its
// deadline, kills the child (before it sent anything, or after a part of
// the list) and changes nothing. A child the user killed
// fails the run the same way. A list the run refuses before the child has
// sent it all (an over-long line) ends it at once, the child stopped or not.
TEST_F(ListUser, AHeldUpReaderEndsTheRunWithNothingChanged) {
    SY_NEEDS_SECOND_USER();
    const std::string late = "read " + list() + ": not read within 10 seconds";
    // More than the child's first piece of 1 MiB.
    const auto lines = [](size_t bytes) {
        std::string lines;
        while (lines.size() < bytes) {
            lines += "a.example\n";
        }
        return lines;
    };
    const struct {
        const char* hold;
        std::string list;
        std::string error;
        bool early;  // ends well before the child's deadline
    } cases[] = {
        {"stop", "mine.example\n", late, false},
        // Killed, it ends the list early: that is no end of the list.
        {"kill", "mine.example\n", "read " + list() + ": its reader ended with signal: killed",
         true},
        // Each 1 MiB piece held up for less than the whole time allowed.
        {"slow", lines(5 << 20), late, false},
        {"stop-later", std::string(70000, 'x') + "\n" + lines(2 << 20),
         "read " + list() + ": line 1 is longer than 253 bytes", true},
        {"stop-later", lines(2 << 20), late, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.hold);
        writeFile("/etc/hosts", originalHosts);
        writeList(test.list);
        ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
        RunOptions options;
        options.env = sudoBy(userId);
        options.env.push_back(std::string("LD_PRELOAD=") + STOPPED_READER_SHIM);
        options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        options.env.push_back(std::string("SY_READER_HOLD=") + test.hold);
        const auto begun = std::chrono::steady_clock::now();
        Started started = start({"improve"}, options);
        // A stopped child is there to be killed at the deadline.
        const bool stops = std::string_view(test.hold).starts_with("stop") && !test.early;
        const pid_t reader = stops ? stoppedReaderOf(started.pid) : -1;
        if (std::string(test.hold) == "stop") {
            // The child keeps none of root's files: the null device for its
            // standard streams, its two pipes and the list it opened.
            std::map<int, std::string> open;
            for (const auto& entry : std::filesystem::directory_iterator(
                     "/proc/" + std::to_string(reader) + "/fd")) {
                const std::string named = std::filesystem::read_symlink(entry.path());
                open[std::stoi(entry.path().filename())] =
                    named.starts_with("pipe:") ? "pipe" : named;
            }
            std::vector<std::string> above;  // the files from 3 on
            for (const auto& [fd, named] : open) {
                if (fd > 2) {
                    above.push_back(named);
                }
            }
            std::sort(above.begin(), above.end());
            EXPECT_EQ(open[0], "/dev/null");
            EXPECT_EQ(open[1], "/dev/null");
            EXPECT_EQ(open[2], "/dev/null");
            EXPECT_EQ(above, (std::vector<std::string>{list(), "pipe", "pipe"}));
        }
        const Outcome held = finish(started);
        const auto took = std::chrono::steady_clock::now() - begun;
        expectFatal(held, test.error);
        EXPECT_EQ(held.out, "");
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        if (test.early) {
            EXPECT_LT(took, std::chrono::seconds(readerPatience));
        }
        if (stops) {
            EXPECT_TRUE(endsSoon(reader)) << "the stopped reader was left running";
        }
    }
    // The lock is free again.
    writeList("mine.example\n");
    RunOptions plain;
    plain.env = sudoBy(userId);
    const Outcome after = run({"improve"}, plain);
    expectClean(after);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + expected::blockOf({"mine.example"}));
}

// A list on a FUSE file system of the user's that never answers: the
// reading child sleeps in the request the daemon read, beyond SIGKILL, for
// as long as the daemon likes. The run ends at the child's deadline all the
// same, with nothing changed and the lock free: root's own improve waiting
// for it meanwhile goes on at once (an improve, not a lose, so that a block
// the held run put in would show). A break whose list turned into one ends
// blocked, with the block read at its start.
TEST_F(ListUser, AListThatNeverAnswersHoldsUpNoRun) {
    SY_NEEDS_SECOND_USER();
    if (const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC); fuse >= 0) {
        close(fuse);
    } else if (underCi()) {
        FAIL() << "cannot open /dev/fuse: " << strerror(errno);
    } else {
        GTEST_SKIP() << "cannot open /dev/fuse: " << strerror(errno);
    }
    const std::string mountPoint = scratch + "/silent";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    ASSERT_EQ(chown(mountPoint.c_str(), userId, userGroup), 0);
    int ready[2] = {-1, -1};
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        dup2(ready[1], STDOUT_FILENO);
        execl(SILENT_FUSE, SILENT_FUSE, mountPoint.c_str(), std::to_string(userId).c_str(),
              std::to_string(userGroup).c_str(), nullptr);
        _exit(127);
    }
    close(ready[1]);
    // Its end aborts the file system's requests, and its sleepers end.
    struct Ender {
        pid_t pid;
        ~Ender() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } ender{daemon};
    std::string pid = readUntil(ready[0], "\n");
    close(ready[0]);
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    const std::string silent = "/proc/" + pid + "/root" + mountPoint + "/list";
    const std::string late = "read " + list() + ": not read within 10 seconds";
    const std::string mine = expected::blockOf({"mine.example"});
    const std::string others = expected::blockOf({"other.example"});
    writeFile(rootHome_() + "/.serenodyne_distractors", "other.example\n", 0600);
    const struct {
        const char* command;
        std::string hostsBefore;
        std::string out;
        std::string hostsAfter;
    } cases[] = {
        {"improve", originalHosts, "", originalHosts + others},
        // The list turns into the silent one while the block is lifted.
        {"break", originalHosts + mine, expected::commencing + expected::lost,
         originalHosts + mine + others},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        writeFile("/etc/hosts", test.hostsBefore);
        (void)unlink(list().c_str());
        if (std::string(test.command) == "break") {
            writeList("mine.example\n");
            ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
            stub("systemctl", "grep -q MANAGED /etc/hosts || ln -sfn " + silent + " " + list() +
                                  "\necho inactive; exit 3\n");
        } else {
            ASSERT_EQ(symlink(silent.c_str(), list().c_str()), 0);
        }
        RunOptions options;
        options.env = sudoBy(userId);
        const auto begun = std::chrono::steady_clock::now();
        Started held = start({test.command}, options);
        // Started once the held run has the lock.
        sleep(1);
        RunOptions asRoot;
        asRoot.home = rootHome_();
        Started waiting = start({"improve"}, asRoot);
        const Outcome result = finish(held);
        const auto ended = std::chrono::steady_clock::now();
        const Outcome after = finish(waiting);
        const auto waited = std::chrono::steady_clock::now() - ended;
        EXPECT_LT(ended - begun, std::chrono::seconds(readerPatience + 2));
        EXPECT_LT(waited, std::chrono::seconds(2));
        expectFatal(result, late);
        EXPECT_EQ(result.out, test.out);
        expectClean(after);
        EXPECT_EQ(readFile("/etc/hosts"), test.hostsAfter);
    }
}

// A failure that the reading child runs into on the way, rather than
// returns (getresuid once it is the user, or memory), ends the child, not
// the parent's code in it: its text comes up the failure pipe and is the
// run's one report. In a break's restore the start block then goes back,
// and the child puts nothing back itself.
TEST_F(ListUser, AFailureInTheReadingChildIsTheRunsOneReport) {
    SY_NEEDS_SECOND_USER();
    const std::string fails = scratch + "/reader-fails";
    const std::string failure = "getresuid: input/output error";
    const std::string inactive = "echo inactive; exit 3\n";
    const struct {
        std::string command;
        std::string before;     // what /etc/hosts holds, and still holds after
        std::string systemctl;  // which, for a break, has the child fail
        std::string out;
    } cases[] = {
        {"improve", originalHosts, inactive, ""},
        // From the unblock's query on, so from the restore's reader on.
        {"break", originalHosts + expected::defaultBlock,
         "grep -q MANAGED /etc/hosts || : > " + fails + "\n" + inactive,
         expected::commencing + expected::lost},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        writeFile("/etc/hosts", test.before);
        if (test.command == "improve") {
            writeFile(fails, "");
        } else {
            (void)unlink(fails.c_str());
        }
        writeList("distractor.example\nsecond.example\n");
        ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
        stub("systemctl", test.systemctl);
        RunOptions options;
        options.env = sudoBy(userId);
        options.env.push_back(std::string("LD_PRELOAD=") + READER_FAILURE_SHIM);
        options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        options.env.push_back("SY_READER_FAILS=" + fails);
        const Outcome result = run({test.command}, options);
        expectFatal(result, failure);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(readFile("/etc/hosts"), test.before);
    }
}

// Root without sudo's variables: cron with the README's lines, or an admin
// running HOME=/home/USER sy. The list is read with the rights of the owner
// of HOME, or of the list itself in a folder of root's or a shared one.
TEST_F(ListUser, WithoutSudoReadsAsTheOwnerOfHomeOrOfTheList) {
    SY_NEEDS_SECOND_USER();
    const std::string shared = scratch + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const struct {
        const char* name;
        bool homeOfUser;    // HOME is the user's; else the shared folder
        bool symlinked;     // the list links to the root-only secret
        uid_t listOwner;    // of the list, a link itself when symlinked
        std::string hosts;  // what /etc/hosts holds after improve
        bool denied;        // else it is read
    } cases[] = {
        {"HOME of the user, the list theirs", true, false, userId,
         originalHosts + expected::blockOf({"mine.example"}), false},
        {"HOME of the user, a symlink to a root-only file", true, true, userId, originalHosts,
         true},
        // The user can replace whatever lies in their HOME.
        {"HOME of the user, a root-only list", true, false, 0, originalHosts, true},
        {"a list of the user's in a shared folder, a symlink", false, true, userId,
         originalHosts, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = test.homeOfUser ? home() : shared;
        const std::string path = folder + "/.serenodyne_distractors";
        (void)unlink(list().c_str());
        (void)unlink(path.c_str());
        ASSERT_EQ(chown(home().c_str(), test.homeOfUser ? userId : 0, 0), 0);
        if (test.symlinked) {
            ASSERT_EQ(symlink(secret().c_str(), path.c_str()), 0);
        } else {
            writeFile(path, "mine.example\n", 0600);
        }
        ASSERT_EQ(lchown(path.c_str(), test.listOwner, test.listOwner), 0);
        writeFile("/etc/hosts", originalHosts);
        RunOptions options;
        options.home = folder;
        for (const std::string command : {"list", "improve"}) {
            SCOPED_TRACE(command);
            const Outcome result = run({command}, options);
            if (test.denied) {
                EXPECT_EQ(result.out, "");
                expectFatal(result, "open " + path + ": permission denied");
            } else {
                expectClean(result);
            }
        }
        EXPECT_EQ(readFile("/etc/hosts"), test.hosts);
    }
}

// The user's own reading cannot reach what a root process has in reach:
// through /proc/PID/cwd a process with root's capabilities passes a 0700
// folder, and /proc/PID checks the reader's rights at each read, not only
// at the open.
TEST_F(ListUser, CannotReadThroughARootProcess) {
    SY_NEEDS_SECOND_USER();
    const std::string inner = scratch + "/private/inner";
    ASSERT_EQ(mkdir((scratch + "/private").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    writeFile(inner + "/FILE", "hidden.example\n", 0644);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (chdir(inner.c_str()) == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    // The sleep's cwd is inner once it runs.
    const std::string through = "/proc/" + std::to_string(holder) + "/cwd/FILE";
    for (int tries = 0; tries < 1000 && readFile("/proc/" + std::to_string(holder) + "/comm") != "sleep\n"; ++tries) {
        usleep(1000);
    }
    ASSERT_EQ(readFile(through), "hidden.example\n");
    ASSERT_EQ(symlink(through.c_str(), (list() + ".new").c_str()), 0);
    ASSERT_EQ(rename((list() + ".new").c_str(), list().c_str()), 0);
    RunOptions options;
    options.env = sudoBy(userId);
    for (const std::string command : {"list", "improve"}) {
        SCOPED_TRACE(command);
        expectRefused({command}, options, "open " + list() + ": permission denied");
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    // Once a list is read, root's process has the ids and capabilities it
    // had before: the queries that follow record them.
    ASSERT_EQ(unlink(list().c_str()), 0);
    writeList("mine.example\n");
    ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
    const std::string rights = "Uid:|Gid:|Groups:|CapInh:|CapPrm:|CapEff:|CapBnd:|CapAmb:";
    const std::string before = scratch + "/before";
    ASSERT_EQ(system(("sh -c '" + statusLines("/proc/$$/status", rights, before) + "'").c_str()), 0);
    stub("systemctl", statusLines("/proc/$PPID/status", rights, log()) + "echo inactive; exit 3\n");
    const Outcome result = run({"improve"}, options);
    EXPECT_EQ(result.out, expected::improved);
    EXPECT_EQ(result.status, 0);
    const std::string once = readFile(before);
    ASSERT_NE(once.find("CapEff:"), std::string::npos);
    EXPECT_EQ(readFile(log()), "systemctl is-active dnsmasq\n" + once +
                                   "systemctl is-active systemd-resolved\n" + once);
}

// A set-id copy would run as root with the caller's HOME and PATH: the
// caller's list, the caller's systemctl. A copy given file capabilities
// has a part of root's rights, though every id stays the caller's.
TEST_F(ListUser, RefusesToRunSetId) {
    SY_NEEDS_SECOND_USER();
    SY_NEEDS_PROGRAMS("/usr/sbin/setcap");
    const std::string copy = scratch + "/sy-copy";
    writeFile(copy, readFile(syBinary), 0755);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(home().c_str(), userId, userGroup), 0);
    writeList("mine.example\n");
    ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
    writeFile("/etc/hosts", originalHosts + expected::defaultBlock);
    // Writable by the user in the overlay, so that a set-gid run could
    // write it too, were it allowed to.
    ASSERT_EQ(chmod("/etc/hosts", 0666), 0);
    const struct {
        const char* name;
        mode_t mode;
        const char* capabilities;  // for setcap; none when null
    } copies[] = {
        {"set-user-id", 04755, nullptr},
        {"set-group-id", 02755, nullptr},
        {"file capabilities only", 0755, "cap_dac_override+ep"},
    };
    for (const auto& kind : copies) {
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(chmod(copy.c_str(), kind.mode), 0);
        if (kind.capabilities != nullptr) {
            const std::string setcap = "/usr/sbin/setcap " + std::string(kind.capabilities) + " " + copy;
            ASSERT_EQ(system(setcap.c_str()), 0);
        }
        for (const std::string command : {"lose", "list"}) {
            SCOPED_TRACE(command);
            RunOptions asUser;
            asUser.uid = userId;
            // sh drops the program's own path, which the harness puts first.
            asUser.through = {"/bin/sh", "-c", "shift; exec " + copy + " \"$@\"", "sh"};
            const Outcome result = run({command}, asUser);
            EXPECT_EQ(result.out, "");
            expectFatal(result, "sy must not run set-user-id or set-group-id: run it through sudo");
            EXPECT_EQ(readFile("/etc/hosts"), originalHosts + expected::defaultBlock);
            EXPECT_EQ(calls(), "");
        }
    }
}

TEST_F(ListUser, UnderRealSudoWithTheReadmesLines) {
    SY_NEEDS_SECOND_USER();
    if (!exists("/usr/bin/sudo")) {
        if (underCi()) {
            FAIL() << "sudo must be installed under CI (scripts/install-deps)";
        }
        GTEST_SKIP() << "sudo is not installed (scripts/install-deps installs it)";
    }
    // The README's two lines for this build's sy, without a password so
    // that the test can run them.
    writeFile("/etc/sudoers.d/sy",
              "syuser ALL=(root) NOPASSWD: " + syBinary + "\nDefaults!" + syBinary +
                  " env_keep += \"HOME\"\n",
              0440);
    ASSERT_EQ(chown(home().c_str(), userId, userGroup), 0);
    const struct {
        const char* name;
        bool symlinked;
        std::string out;
        std::string error;
        int status;
    } cases[] = {
        {"the user's own list", false, "mine.example\n", "", 0},
        {"a symlink to a root-only file", true, "",
         "open " + list() + ": permission denied", 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        (void)unlink(list().c_str());
        if (test.symlinked) {
            ASSERT_EQ(symlink(secret().c_str(), list().c_str()), 0);
        } else {
            writeList("mine.example\n");
            ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
            ASSERT_EQ(chmod(list().c_str(), 0600), 0);
        }
        RunOptions asUser;
        asUser.uid = userId;
        asUser.through = {"/usr/bin/sudo", "-n"};
        Outcome result = run({"list"}, asUser);
        // sudo's own warnings (such as a host name it cannot resolve in
        // this network namespace) come before sy starts.
        while (result.err.starts_with("sudo: ")) {
            result.err.erase(0, result.err.find('\n') + 1);
        }
        EXPECT_EQ(result.out, test.out);
        if (test.error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, test.error);
        }
        EXPECT_EQ(result.status, test.status);
    }
}

}  // namespace
