#include "file_replacement.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "fatal.h"
#include "files.h"

namespace {

// A FIFO or a device would block or never end; only a regular file is read.
void checkRegular(const char* path, const struct stat& status) {
    if (S_ISDIR(status.st_mode)) {
        fatalFile("open", path, EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        fatal(std::string("open ") + path + ": not a regular file");
    }
}

void statOrDie(int fd, const char* path, struct stat& status) {
    if (fstat(fd, &status) < 0) {
        fatalFile("fstat", path, errno);
    }
}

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
        statOrDie(fd, path, held);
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
    statOrDie(fd, lockFile, status);
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        fatal(std::string("open ") + lockFile + ": not a private regular file");
    }
    return {flockOrDie(fd, lockFile), lockFile};
}

}  // namespace

void checkWritable(const char* path) {
    struct stat status {};
    if (stat(path, &status) < 0) {
        fatalFile("open", path, errno);
    }
    checkRegular(path, status);
    // O_NONBLOCK: whatever took its place meanwhile, the open returns.
    const int fd = openOrDie(path, O_WRONLY | O_NONBLOCK);
    statOrDie(fd, path, status);
    checkRegular(path, status);
    closeOrDie(fd, path);
}

void checkSizeLimit(const char* path, size_t size) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) < 0) {
        fatal("getrlimit: " + errorText(errno));
    }
    if (limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        fatalFile("write", path, EFBIG);
    }
}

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

FileCopy openCopy(const char* path) {
    FileCopy copy;
    copy.path = path;
    copy.fd = openOrDie(path, O_RDWR | O_NONBLOCK);
    statOrDie(copy.fd, path, copy.status);
    checkRegular(path, copy.status);
    return copy;
}

size_t readMore(FileCopy& copy, char* buffer, size_t size) {
    for (;;) {
        const ssize_t got = read(copy.fd, buffer, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fatalFile("read", copy.path, errno);
        }
        copy.size += static_cast<size_t>(got);
        return static_cast<size_t>(got);
    }
}

void closeCopy(const FileCopy& copy) {
    closeOrDie(copy.fd, copy.path);
}

[[noreturn]] void failChanged(const char* path) {
    fatal(std::string("write ") + path + ": another program changed it");
}

namespace {

// Removes a named new file and closes it, so that its room is free again
// for a recovery (a break's start block), then reports "<operation> <path>:
// <error>".
[[noreturn]] void failNew(const NewFile& fresh, std::string_view operation, int error) {
    if (fresh.named) {
        // The report that follows is what matters; a leftover is removed
        // by the next run.
        (void)unlinkat(fresh.dir, fresh.temporary.c_str(), 0);
    }
    // As above: the report matters, and the exit would close it anyway.
    (void)close(fresh.fd);
    fatalFile(operation, fresh.path, error);
}

void closeNew(const NewFile& fresh) {
    closeOrDie(fresh.fd, fresh.path);
    closeOrDie(fresh.dir, fresh.path);
}

// Creates the new file in dir: unnamed where the file system can, so that a
// failure or a kill leaves nothing behind; otherwise under the temporary
// name. Only a holder of the lock uses that name, so a file of that name is
// a leftover of a killed run and is removed first.
void createNew(NewFile& fresh) {
    fresh.fd = openat(fresh.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fresh.fd >= 0) {
        return;
    }
    if (errno == EROFS) {
        // The file was opened for writing, so it is mounted over the path
        // (a read-only container with a writable /etc/hosts): no rename can
        // replace it, and the new contents wait in memory instead.
        fresh.fd = memfd_create("sy-new", MFD_CLOEXEC);
        if (fresh.fd < 0) {
            fatalFile("memfd_create", fresh.path, errno);
        }
        fresh.inPlace = true;
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        fatalFile("open", fresh.path, errno);
    }
    if (unlinkat(fresh.dir, fresh.temporary.c_str(), 0) < 0 && errno != ENOENT) {
        fatalFile("unlink", fresh.path, errno);
    }
    fresh.fd = openat(fresh.dir, fresh.temporary.c_str(),
                      O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fresh.fd < 0) {
        fatalFile("open", fresh.path, errno);
    }
    fresh.named = true;
}

}  // namespace

NewFile startNewFile(const char* path) {
    NewFile fresh;
    fresh.path = path;
    // A symlink at the path is kept: its target is what is replaced.
    char target[PATH_MAX];
    if (realpath(path, target) == nullptr) {
        fatalFile("realpath", path, errno);
    }
    const std::string_view whole(target);
    const size_t slash = whole.rfind('/');
    const std::string directory(slash == 0 ? "/" : whole.substr(0, slash));
    fresh.base = whole.substr(slash + 1);
    fresh.temporary = "." + fresh.base + ".sy-new";
    fresh.dir = openOrDie(directory.c_str(), O_RDONLY | O_DIRECTORY);
    createNew(fresh);
    return fresh;
}

namespace {

// copyRange of a stretch without holes.
size_t copyData(const FileCopy& copy, off_t offset, size_t length, NewFile& fresh) {
    size_t copied = 0;
    while (copied < length) {
        const ssize_t got = copy_file_range(copy.fd, &offset, fresh.fd, nullptr, length - copied, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            break;  // not between these files: through memory below
        }
        if (got < 0) {
            failNew(fresh, "write", errno);
        }
        if (got == 0) {
            break;  // the end, or a file system that copies nothing: read to see
        }
        copied += static_cast<size_t>(got);
    }
    if (copied == length) {
        return copied;
    }
    const std::unique_ptr<char[]> buffer(new char[readPiece]);
    while (copied < length) {
        const ssize_t got = pread(copy.fd, buffer.get(), std::min(readPiece, length - copied), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failNew(fresh, "read", errno);
        }
        if (got == 0) {
            break;
        }
        writeNew(fresh, {buffer.get(), static_cast<size_t>(got)});
        offset += got;
        copied += static_cast<size_t>(got);
    }
    return copied;
}

// Where the next data of the copied file lies at or after offset, or where
// its next hole starts, never past end; without data up to the file's end
// (a hole at the end, or the end itself), its size now.
off_t seekRange(const FileCopy& copy, off_t offset, int whence, off_t end, const NewFile& fresh) {
    const off_t found = lseek(copy.fd, offset, whence);
    if (found >= 0) {
        return std::min(found, end);
    }
    if (errno != ENXIO) {
        failNew(fresh, "lseek", errno);
    }
    struct stat now {};
    if (fstat(copy.fd, &now) < 0) {
        failNew(fresh, "fstat", errno);
    }
    return std::clamp(now.st_size, offset, end);
}

// copyRange from offset on, leaving the holes of the copied file as holes.
size_t copyKeepingHoles(FileCopy& copy, off_t offset, size_t length, NewFile& fresh) {
    const off_t end = offset + static_cast<off_t>(length);
    for (off_t at = offset; at < end;) {
        const off_t data = seekRange(copy, at, SEEK_DATA, end, fresh);
        if (data > at && lseek(fresh.fd, data - at, SEEK_CUR) < 0) {
            failNew(fresh, "lseek", errno);
        }
        at = data;
        if (at == end) {
            break;
        }
        const off_t hole = seekRange(copy, at, SEEK_HOLE, end, fresh);
        if (hole == at) {
            return static_cast<size_t>(at - offset);  // the end: cut short meanwhile
        }
        const size_t copied = copyData(copy, at, static_cast<size_t>(hole - at), fresh);
        at += static_cast<off_t>(copied);
        if (at < hole) {
            return static_cast<size_t>(at - offset);  // cut short meanwhile
        }
    }
    // A hole at the end is made by the length alone.
    const off_t now = lseek(fresh.fd, 0, SEEK_CUR);
    if (now < 0) {
        failNew(fresh, "lseek", errno);
    }
    struct stat status {};
    if (fstat(fresh.fd, &status) < 0) {
        failNew(fresh, "fstat", errno);
    }
    if (status.st_size < now && ftruncate(fresh.fd, now) < 0) {
        failNew(fresh, "write", errno);
    }
    return length;
}

}  // namespace

size_t copyRange(FileCopy& copy, off_t offset, size_t length, NewFile& fresh) {
    // A sparse file's holes stay holes: they are skipped in the new file,
    // which the next write, or the cut at the end, fills in as a hole.
    // Seeking them moves the offset that reading the file goes on from.
    const off_t reading = lseek(copy.fd, 0, SEEK_CUR);
    if (reading < 0) {
        failNew(fresh, "lseek", errno);
    }
    const size_t copied = copyKeepingHoles(copy, offset, length, fresh);
    if (lseek(copy.fd, reading, SEEK_SET) < 0) {
        failNew(fresh, "lseek", errno);
    }
    return copied;
}

void writeNew(NewFile& fresh, std::string_view data) {
    if (const int error = writeAll(fresh.fd, data)) {
        failNew(fresh, "write", error);
    }
}

void discardNew(NewFile& fresh) {
    if (fresh.named && unlinkat(fresh.dir, fresh.temporary.c_str(), 0) < 0) {
        fatalFile("unlink", fresh.path, errno);
    }
    fresh.named = false;
    closeNew(fresh);
}

namespace {

// Copies every extended attribute (the SELinux label and ACLs live there).
// A file system without them is no error. Returns 0 or the errno.
int copyExtendedAttributes(int from, int to) {
    const ssize_t listSize = flistxattr(from, nullptr, 0);
    if (listSize < 0) {
        return errno == ENOTSUP ? 0 : errno;
    }
    std::vector<char> names(static_cast<size_t>(listSize));
    const ssize_t namesSize = flistxattr(from, names.data(), names.size());
    if (namesSize < 0) {
        return errno;
    }
    std::vector<char> value;
    for (ssize_t at = 0; at < namesSize;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::string_view(name).size()) + 1;
        const ssize_t valueSize = fgetxattr(from, name, nullptr, 0);
        if (valueSize < 0) {
            return errno;
        }
        value.resize(static_cast<size_t>(valueSize));
        const ssize_t got = fgetxattr(from, name, value.data(), value.size());
        if (got < 0) {
            return errno;
        }
        if (fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) < 0 &&
            errno != ENOTSUP) {
            return errno;
        }
    }
    return 0;
}

// Whether the path is a mount of its own (a bind-mounted file), which no
// rename can replace.
bool isMountRoot(const char* path) {
    struct statx status {};
    return statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The old file's owner, mode and extended attributes, and the bytes on disk.
// An owner that this user namespace cannot name (EINVAL) cannot be given to
// a new file; a file mounted at the path is written in place instead, which
// keeps its owner.
void finishNew(NewFile& fresh, const FileCopy& copy) {
    if (fchown(fresh.fd, copy.status.st_uid, copy.status.st_gid) < 0) {
        if (errno == EINVAL && isMountRoot(copy.path)) {
            fresh.inPlace = true;
            return;
        }
        failNew(fresh, "fchown", errno);
    }
    if (fchmod(fresh.fd, copy.status.st_mode & 07777) < 0) {
        failNew(fresh, "fchmod", errno);
    }
    if (const int error = copyExtendedAttributes(copy.fd, fresh.fd)) {
        failNew(fresh, "setxattr", error);
    }
    if (fsync(fresh.fd) < 0) {
        failNew(fresh, "fsync", errno);
    }
}

// Links the unnamed new file into its directory under the temporary name.
void linkNew(NewFile& fresh) {
    if (fresh.named) {
        return;
    }
    if (unlinkat(fresh.dir, fresh.temporary.c_str(), 0) < 0 && errno != ENOENT) {
        failNew(fresh, "unlink", errno);
    }
    if (linkat(fresh.fd, "", fresh.dir, fresh.temporary.c_str(), AT_EMPTY_PATH) < 0) {
        // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc link does not.
        const std::string self = "/proc/self/fd/" + std::to_string(fresh.fd);
        if (linkat(AT_FDCWD, self.c_str(), fresh.dir, fresh.temporary.c_str(), AT_SYMLINK_FOLLOW) < 0) {
            failNew(fresh, "link", errno);
        }
    }
    fresh.named = true;
}

// Whether the path still names the copied file, unchanged in size,
// modification and change time since it was opened, and read whole.
bool unchangedSince(const FileCopy& copy, const NewFile& fresh) {
    struct stat now {};
    if (stat(copy.path, &now) < 0) {
        if (errno == ENOENT) {
            return false;
        }
        failNew(fresh, "stat", errno);
    }
    if (now.st_dev != copy.status.st_dev || now.st_ino != copy.status.st_ino) {
        return false;
    }
    if (fstat(copy.fd, &now) < 0) {
        failNew(fresh, "fstat", errno);
    }
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_size == copy.status.st_size && copy.size == static_cast<size_t>(now.st_size) &&
           same(now.st_mtim, copy.status.st_mtim) && same(now.st_ctim, copy.status.st_ctim);
}

// Copies length bytes of from, from offset start on, over the old file at
// offset at, in pieces, and cuts it to end there. Returns 0 or the errno.
int copyOver(int from, off_t start, off_t length, const FileCopy& copy, off_t at) {
    const std::unique_ptr<char[]> buffer(new char[readPiece]);
    for (off_t done = 0; done < length;) {
        const auto want = static_cast<size_t>(std::min(static_cast<off_t>(readPiece), length - done));
        const ssize_t got = pread(from, buffer.get(), want, start + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got < 0 ? errno : EIO;
        }
        if (const int error = writeAllAt(copy.fd, {buffer.get(), static_cast<size_t>(got)}, at + done)) {
            return error;
        }
        done += got;
    }
    if (ftruncate(copy.fd, at + length) < 0 || fsync(copy.fd) < 0) {
        return errno;
    }
    return 0;
}

// The old bytes from kept on, copied aside just before they are written
// over, so that a failure can put them back: into an unnamed file in the
// directory where it takes one, else into memory (a read-only directory,
// where the new contents are in memory too). Fatal, with nothing written,
// when the file ends first: another program changed it since the check.
NewFile saveOldTail(const NewFile& fresh, const FileCopy& copy, size_t kept) {
    NewFile aside;
    aside.path = fresh.path;
    aside.fd = openat(fresh.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (aside.fd < 0) {
        aside.fd = memfd_create("sy-old", MFD_CLOEXEC);
    }
    if (aside.fd < 0) {
        fatalFile("memfd_create", fresh.path, errno);
    }
    if (copyData(copy, static_cast<off_t>(kept), copy.size - kept, aside) < copy.size - kept) {
        failChanged(copy.path);
    }
    return aside;
}

// A file bind-mounted over the path (as in containers) cannot be renamed
// over; only its contents can change. On failure the old bytes go back.
// Memory stays at one piece: the new contents and the old bytes are read
// from files, not held.
void rewriteInPlace(NewFile& fresh, const FileCopy& copy, size_t kept) {
    if (fresh.named && unlinkat(fresh.dir, fresh.temporary.c_str(), 0) < 0) {
        failNew(fresh, "unlink", errno);
    }
    fresh.named = false;
    const NewFile aside = saveOldTail(fresh, copy, kept);
    struct stat status {};
    if (fstat(fresh.fd, &status) < 0) {
        fatalFile("fstat", copy.path, errno);
    }
    const auto start = static_cast<off_t>(kept);
    const int error = copyOver(fresh.fd, start, status.st_size - start, copy, start);
    if (error == 0) {
        closeOrDie(aside.fd, copy.path);
        return;
    }
    if (const int undo = copyOver(aside.fd, 0, static_cast<off_t>(copy.size - kept), copy, start)) {
        fatalFile("restore", copy.path, undo);
    }
    fatalFile("write", copy.path, error);
}

}  // namespace

bool putInPlace(NewFile& fresh, const FileCopy& copy, size_t kept) {
    if (!fresh.inPlace) {
        finishNew(fresh, copy);
    }
    if (!fresh.inPlace) {
        linkNew(fresh);
    }
    // Another program's change is lost only when it comes between this
    // check and the rename right after it; in place, during the whole write.
    if (!unchangedSince(copy, fresh)) {
        discardNew(fresh);
        return false;
    }
    if (fresh.inPlace) {
        rewriteInPlace(fresh, copy, kept);
    } else if (renameat(fresh.dir, fresh.temporary.c_str(), fresh.dir, fresh.base.c_str()) < 0) {
        if (errno != EBUSY && errno != EXDEV) {
            failNew(fresh, "rename", errno);
        }
        rewriteInPlace(fresh, copy, kept);
    }
    fresh.named = false;
    // A read-only directory was not changed and cannot be synced.
    if (!fresh.inPlace && fsync(fresh.dir) < 0) {
        fatalFile("fsync", fresh.path, errno);
    }
    closeNew(fresh);
    return true;
}
