// What the end-to-end tests of the hosts file's integrity share: the
// status of a path, the new files left behind, runs with a time limit,
// locks held by another user, and symlinks to strange files.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_texts.h"
#include "sandbox.h"

inline struct stat statOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Names in dir that look like a new hosts file left behind.
inline std::vector<std::string> strayFiles(const std::string& dir) {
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

// A path made a symlink to something other than a regular file.
struct StrangeFile {
    std::string name;
    std::string target;  // what the path is made a symlink to
    bool asHosts;        // else as the list
    std::string error;  // the whole report's text
    // Not even opened: a FIFO's open would release a writer waiting in its
    // own, and a device might act on being opened.
    bool unopened;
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

// Each command ends at once with its report (list within a second), and
// leaves /etc/hosts alone; what is to be left unopened no run opens.
inline void Integrity::expectEachEndsAtOnce(const std::vector<StrangeFile>& cases) {
    for (const auto& test : cases) {
        const std::string path = test.asHosts ? "/etc/hosts" : list();
        for (const std::string command : {"improve", "lose", "break", "list"}) {
            if ((!test.asHosts && command == "lose") || (test.asHosts && command == "list")) {
                continue;  // lose never reads the list, list never the hosts file
            }
            SCOPED_TRACE(test.name + ", " + command);
            writeFile("/etc/hosts", originalHosts + expected::defaultBlock);
            writeList("distractor.example\n");
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(symlink(test.target.c_str(), path.c_str()), 0);
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, test.target.c_str(), IN_OPEN), 0);
            const Outcome result = runWithin({command}, command == "list" ? 1000 : 3000);
            expectFatal(result, test.error);
            EXPECT_EQ(result.out, "");
            if (test.unopened) {
                char events[4096];
                EXPECT_LT(read(watch, events, sizeof events), 0) << "opened";
                EXPECT_EQ(errno, EAGAIN);
            }
            close(watch);
            ASSERT_EQ(unlink(path.c_str()), 0);
            if (!test.asHosts) {
                EXPECT_EQ(readFile("/etc/hosts"), originalHosts + expected::defaultBlock);
            }
            writeFile(path, "");
        }
    }
}
