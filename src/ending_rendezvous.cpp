#include "ending_rendezvous.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

// How long stopEndings waits for one it killed to go: a kill takes
// microseconds, unless the machine is loaded far beyond its cores.
constexpr int stopWaitMillis = 1000;

// The folder, made when make is set; -1 when it is missing, or is not a
// directory of root's (the effective uid's) that only root may enter.
int openFolder(bool make) {
    if (make && mkdir(endingsFolder, 0700) < 0 && errno != EEXIST) {
        return -1;
    }
    const int folder = open(endingsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(folder, &status) < 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        close(folder);
        return -1;
    }
    return folder;
}

// The pids the entries of folder name; other names are no entries.
std::vector<pid_t> entries(int folder) {
    std::vector<pid_t> pids;
    const int listed = dup(folder);
    DIR* list = listed < 0 ? nullptr : fdopendir(listed);
    if (list == nullptr) {
        if (listed >= 0) {
            close(listed);
        }
        return pids;
    }
    for (const dirent* entry; (entry = readdir(list)) != nullptr;) {
        const std::string name = entry->d_name;
        if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    closedir(list);
    return pids;
}

// Removes the entry named when it is still the file opened as entry.
void removeEntry(int folder, const std::string& name, int entry) {
    struct stat opened {};
    struct stat there {};
    if (fstat(entry, &opened) == 0 && fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == there.st_dev && opened.st_ino == there.st_ino) {
        unlinkat(folder, name.c_str(), 0);
    }
}

// Goes through the entries of folder: removes those of processes gone, and
// when stop is set kills the ending processes that have said they are
// going (their lock exclusive) and waits for each. Only stop looks at the
// locks: a sweep that held one for a moment would make another take an
// entry of a pid taken by another process for one alive, and stop runs
// under the run lock, one at a time.
void sweep(int folder, bool stop) {
    for (const pid_t pid : entries(folder)) {
        const std::string name = std::to_string(pid);
        const int entry = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (entry < 0) {
            continue;
        }
        // Opened before the look at the lock: while the lock is held, the
        // process that took it, of this pid, has been alive all along.
        const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (process < 0) {
            if (errno == ESRCH) {
                removeEntry(folder, name, entry);
            }
        } else if (stop && flock(entry, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK &&
                   syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0) {
            pollfd gone{process, POLLIN, 0};
            while (poll(&gone, 1, stopWaitMillis) < 0 && errno == EINTR) {
            }
            removeEntry(folder, name, entry);
        }
        if (process >= 0) {
            close(process);
        }
        close(entry);
    }
}

}  // namespace

int enterEnding() {
    const int folder = openFolder(true);
    if (folder < 0) {
        return -1;
    }
    sweep(folder, false);
    // An entry of this pid is of a process gone.
    const std::string name = std::to_string(getpid());
    int entry = -1;
    if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        entry = openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    close(folder);
    // Shared until the word to go (markGoing). Waits only while a stop
    // looks at it.
    while (entry >= 0 && flock(entry, LOCK_SH) < 0) {
        if (errno != EINTR) {
            close(entry);
            return -1;
        }
    }
    return entry;
}

void stopEndings() {
    const int folder = openFolder(false);
    if (folder < 0) {
        return;
    }
    sweep(folder, true);
    close(folder);
}

bool markGoing(int entry) {
    while (flock(entry, LOCK_EX) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}
