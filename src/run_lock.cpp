#include "run_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "fatal.h"
#include "files.h"

namespace {

int flockOrDie(int fd, const char* path) {
    while (flock(fd, LOCK_EX) < 0) {
        if (errno != EINTR) {
            fatalFile("flock", path, errno);
        }
    }
    return fd;
}

// The fallback: a flock on the file itself. A replacement renames a new
// file over the path, so after the wait the lock is checked to be on the
// file that is at the path now, else taken again there.
Lock lockTheFile(const char* path) {
    for (;;) {
        const int fd = flockOrDie(openOrDie(path, O_RDONLY | O_NONBLOCK), path);
        struct stat held {};
        fstatOrDie(fd, path, held);
        struct stat current {};
        if (stat(path, &current) == 0) {
            if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
                return {fd, path};
            }
        } else if (errno != ENOENT) {
            fatalFile("stat", path, errno);
        }
        closeOrDie(fd, path);
    }
}

// The job-control stops, in the order of Lock::stopsBefore.
constexpr int jobStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void ignoreStops(Lock& held) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    if (sigemptyset(&ignored.sa_mask) < 0) {
        fatal("sigemptyset: " + errorText(errno));
    }
    for (size_t i = 0; i < std::size(jobStops); ++i) {
        if (sigaction(jobStops[i], &ignored, &held.stopsBefore[i]) < 0) {
            fatal("sigaction: " + errorText(errno));
        }
    }
}

Lock takeLock(const char* path) {
    // O_NOFOLLOW: a symlink planted there is never followed as root.
    const int fd = open(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ENOENT || errno == EROFS || errno == EACCES || errno == EPERM) {
            return lockTheFile(path);
        }
        fatalFile("open", lockFile, errno);
    }
    struct stat status {};
    fstatOrDie(fd, lockFile, status);
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        fatalFile("open", lockFile, "not a private regular file");
    }
    return {flockOrDie(fd, lockFile), lockFile};
}

}  // namespace

Lock lock(const char* path) {
    // Ignored from before the wait: the lock may be granted at any moment.
    Lock held;
    ignoreStops(held);
    const Lock taken = takeLock(path);
    held.fd = taken.fd;
    held.path = taken.path;
    return held;
}

void unlock(const Lock& held) {
    closeOrDie(held.fd, held.path);
    // A stop that came while they were ignored is gone, not pending.
    for (size_t i = 0; i < std::size(jobStops); ++i) {
        if (sigaction(jobStops[i], &held.stopsBefore[i], nullptr) < 0) {
            fatal("sigaction: " + errorText(errno));
        }
    }
}
