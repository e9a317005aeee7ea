#include "file_replacement.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fatal.h"
#include "files.h"

namespace {

// The file at the path as it is read: open for reading and writing, its
// status when opened, and how many of its bytes were read (or copied).
struct OldFile {
    const char* path = nullptr;
    int fd = -1;
    struct stat status {};
    size_t read = 0;
};

// The new contents of a file, written beside it in the same directory.
struct NewFile {
    const char* path = nullptr;
    int dir = -1;
    int fd = -1;
    std::string base;       // the name the new file takes in dir
    std::string temporary;  // its name while linked in before the rename
    bool named = false;     // whether it is linked in under temporary
    // Held in memory, to be written in place: the directory is read-only,
    // though the file at the path, a mount of its own, can be written.
    bool inPlace = false;
};

// The size of the one buffer a file is copied through.
constexpr size_t copyPiece = size_t{1} << 20;

// How often a change is started over when another program changes the file.
constexpr int replaceAttempts = 5;

}  // namespace

void checkWritable(const char* path) {
    struct stat status {};
    closeOrDie(openRegularOrDie(path, O_WRONLY, status), path);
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

namespace {

// Unlinks the temporary name: this run's new file, or a leftover of a
// killed run (only a holder of the lock uses the name); none there is no
// error. Returns 0 or the errno.
int unlinkTemporary(NewFile& fresh) {
    if (unlinkat(fresh.dir, fresh.temporary.c_str(), 0) < 0 && errno != ENOENT) {
        return errno;
    }
    fresh.named = false;
    return 0;
}

// Removes a named new file and closes it, so that its room is free again
// for a recovery (a break's start block), then reports "<operation> <path>:
// <error>".
[[noreturn]] void failNew(NewFile& fresh, std::string_view operation, int error) {
    if (fresh.named) {
        // The report that follows is what matters; a leftover is removed
        // by the next run.
        (void)unlinkTemporary(fresh);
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
// name, any leftover of that name removed first.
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
    if (const int error = unlinkTemporary(fresh)) {
        failNew(fresh, "unlink", error);
    }
    fresh.fd = openat(fresh.dir, fresh.temporary.c_str(),
                      O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fresh.fd < 0) {
        fatalFile("open", fresh.path, errno);
    }
    fresh.named = true;
}

NewFile startNew(const char* path) {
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

// Appends data to the new file; removes it and is fatal on failure.
void appendNew(NewFile& fresh, std::string_view data) {
    if (const int error = writeAll(fresh.fd, data)) {
        failNew(fresh, "write", error);
    }
}

[[noreturn]] void failChanged(const char* path) {
    fatalFile("write", path, "another program changed it");
}

// copyRange of a stretch without holes.
size_t copyData(const OldFile& old, off_t offset, size_t length, NewFile& fresh) {
    size_t copied = 0;
    while (copied < length) {
        const ssize_t got = copy_file_range(old.fd, &offset, fresh.fd, nullptr, length - copied, 0);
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
    const std::unique_ptr<char[]> buffer(new char[copyPiece]);
    while (copied < length) {
        const ssize_t got = readRetrying(old.fd, buffer.get(), std::min(copyPiece, length - copied), offset);
        if (got < 0) {
            failNew(fresh, "read", errno);
        }
        if (got == 0) {
            break;
        }
        appendNew(fresh, {buffer.get(), static_cast<size_t>(got)});
        offset += got;
        copied += static_cast<size_t>(got);
    }
    return copied;
}

// Where the next data of the copied file lies at or after offset, or where
// its next hole starts, never past end; without data up to the file's end
// (a hole at the end, or the end itself), its size now.
off_t seekRange(const OldFile& old, off_t offset, int whence, off_t end, NewFile& fresh) {
    const off_t found = lseek(old.fd, offset, whence);
    if (found >= 0) {
        return std::min(found, end);
    }
    if (errno != ENXIO) {
        failNew(fresh, "lseek", errno);
    }
    struct stat now {};
    if (fstat(old.fd, &now) < 0) {
        failNew(fresh, "fstat", errno);
    }
    return std::clamp(now.st_size, offset, end);
}

// copyRange from offset on, leaving the holes of the copied file as holes.
size_t copyKeepingHoles(OldFile& old, off_t offset, size_t length, NewFile& fresh) {
    const off_t end = offset + static_cast<off_t>(length);
    for (off_t at = offset; at < end;) {
        const off_t data = seekRange(old, at, SEEK_DATA, end, fresh);
        if (data > at && lseek(fresh.fd, data - at, SEEK_CUR) < 0) {
            failNew(fresh, "lseek", errno);
        }
        at = data;
        if (at == end) {
            break;
        }
        const off_t hole = seekRange(old, at, SEEK_HOLE, end, fresh);
        if (hole == at) {
            return static_cast<size_t>(at - offset);  // the end: cut short meanwhile
        }
        const size_t copied = copyData(old, at, static_cast<size_t>(hole - at), fresh);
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

// Appends length bytes of the old file, from offset on, to the new file,
// in the kernel where it can (copy_file_range), its holes left as holes.
// Returns how many there were: fewer when the file was cut short
// meanwhile, which putInPlace then sees as a change.
size_t copyRange(OldFile& old, off_t offset, size_t length, NewFile& fresh) {
    // A sparse file's holes stay holes: they are skipped in the new file,
    // which the next write, or the cut at the end, fills in as a hole.
    // Seeking them moves the offset that reading the file goes on from.
    const off_t reading = lseek(old.fd, 0, SEEK_CUR);
    if (reading < 0) {
        failNew(fresh, "lseek", errno);
    }
    const size_t copied = copyKeepingHoles(old, offset, length, fresh);
    if (lseek(old.fd, reading, SEEK_SET) < 0) {
        failNew(fresh, "lseek", errno);
    }
    return copied;
}

// Drops the new file without a trace.
void discardNew(NewFile& fresh) {
    if (fresh.named) {
        if (const int error = unlinkTemporary(fresh)) {
            failNew(fresh, "unlink", error);
        }
    }
    closeNew(fresh);
}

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

// The old file's owner, mode and extended attributes, and the bytes on disk.
// An owner that this user namespace cannot name (EINVAL) cannot be given to
// a new file; a file mounted at the path is written in place instead, which
// keeps its owner.
void finishNew(NewFile& fresh, const OldFile& old) {
    if (fchown(fresh.fd, old.status.st_uid, old.status.st_gid) < 0) {
        if (errno == EINVAL && isMountRoot(old.fd)) {
            fresh.inPlace = true;
            return;
        }
        failNew(fresh, "fchown", errno);
    }
    if (fchmod(fresh.fd, old.status.st_mode & 07777) < 0) {
        failNew(fresh, "fchmod", errno);
    }
    if (const int error = copyExtendedAttributes(old.fd, fresh.fd)) {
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
    if (const int error = unlinkTemporary(fresh)) {
        failNew(fresh, "unlink", error);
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
bool unchangedSince(const OldFile& old, NewFile& fresh) {
    struct stat now {};
    if (stat(old.path, &now) < 0) {
        if (errno == ENOENT) {
            return false;
        }
        failNew(fresh, "stat", errno);
    }
    if (now.st_dev != old.status.st_dev || now.st_ino != old.status.st_ino) {
        return false;
    }
    if (fstat(old.fd, &now) < 0) {
        failNew(fresh, "fstat", errno);
    }
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_size == old.status.st_size && old.read == static_cast<size_t>(now.st_size) &&
           same(now.st_mtim, old.status.st_mtim) && same(now.st_ctim, old.status.st_ctim);
}

// Copies length bytes of from, from offset start on, over the old file at
// offset at, in pieces, and cuts it to end there. Returns 0 or the errno.
int copyOver(int from, off_t start, off_t length, const OldFile& old, off_t at) {
    const std::unique_ptr<char[]> buffer(new char[copyPiece]);
    for (off_t done = 0; done < length;) {
        const auto want = static_cast<size_t>(std::min(static_cast<off_t>(copyPiece), length - done));
        const ssize_t got = readRetrying(from, buffer.get(), want, start + done);
        if (got <= 0) {
            return got < 0 ? errno : EIO;
        }
        if (const int error = writeAll(old.fd, {buffer.get(), static_cast<size_t>(got)}, at + done)) {
            return error;
        }
        done += got;
    }
    if (ftruncate(old.fd, at + length) < 0 || fsync(old.fd) < 0) {
        return errno;
    }
    return 0;
}

// The old bytes from kept on, copied aside just before they are written
// over, so that a failure can put them back: into an unnamed file in the
// directory where it takes one, else into memory (a read-only directory,
// where the new contents are in memory too). Fatal, with nothing written,
// when the file ends first: another program changed it since the check.
NewFile saveOldTail(const NewFile& fresh, const OldFile& old, size_t kept) {
    NewFile aside;
    aside.path = fresh.path;
    aside.fd = openat(fresh.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (aside.fd < 0) {
        aside.fd = memfd_create("sy-old", MFD_CLOEXEC);
    }
    if (aside.fd < 0) {
        fatalFile("memfd_create", fresh.path, errno);
    }
    if (copyData(old, static_cast<off_t>(kept), old.read - kept, aside) < old.read - kept) {
        failChanged(old.path);
    }
    return aside;
}

// A file bind-mounted over the path (as in containers) cannot be renamed
// over; only its contents can change. On failure the old bytes go back.
// They and the new contents are copied through one piece of memory; only
// where the directory takes no unnamed file (a read-only one) are both
// held in memory files, as large as they are.
void rewriteInPlace(NewFile& fresh, const OldFile& old, size_t kept) {
    if (fresh.named) {
        if (const int error = unlinkTemporary(fresh)) {
            failNew(fresh, "unlink", error);
        }
    }
    const NewFile aside = saveOldTail(fresh, old, kept);
    struct stat status {};
    if (fstat(fresh.fd, &status) < 0) {
        fatalFile("fstat", old.path, errno);
    }
    const auto start = static_cast<off_t>(kept);
    const int error = copyOver(fresh.fd, start, status.st_size - start, old, start);
    if (error == 0) {
        closeOrDie(aside.fd, old.path);
        return;
    }
    if (const int undo = copyOver(aside.fd, 0, static_cast<off_t>(old.read - kept), old, start)) {
        fatalFile("restore", old.path, undo);
    }
    fatalFile("write", old.path, error);
}

// Puts the new file in the old one's place, durably: the old owner, mode
// and extended attributes, fsync, rename, fsync of the directory. The first
// `kept` bytes of both are the same; a file that cannot be renamed over (a
// bind mount) has only the rest written in place, and is cut back to its old
// contents if that fails; so is one whose owner this user namespace cannot
// give a new file. Returns false, with nothing written, when the file at
// the path is no longer the one read or has changed since.
bool putInPlace(NewFile& fresh, const OldFile& old, size_t kept) {
    if (!fresh.inPlace) {
        finishNew(fresh, old);
    }
    if (!fresh.inPlace) {
        linkNew(fresh);
    }
    // Another program's change is lost only when it comes between this
    // check and the rename right after it; in place, during the whole write.
    if (!unchangedSince(old, fresh)) {
        discardNew(fresh);
        return false;
    }
    if (fresh.inPlace) {
        rewriteInPlace(fresh, old, kept);
    } else if (renameat(fresh.dir, fresh.temporary.c_str(), fresh.dir, fresh.base.c_str()) < 0) {
        if (errno != EBUSY && errno != EXDEV) {
            failNew(fresh, "rename", errno);
        }
        rewriteInPlace(fresh, old, kept);
    }
    fresh.named = false;
    // A read-only directory was not changed and cannot be synced.
    if (!fresh.inPlace && fsync(fresh.dir) < 0) {
        fatalFile("fsync", fresh.path, errno);
    }
    closeNew(fresh);
    return true;
}

// Opens the old file; reads nothing yet.
OldFile openOld(const char* path) {
    OldFile old;
    old.path = path;
    old.fd = openRegularOrDie(path, O_RDWR, old.status);
    return old;
}

}  // namespace

struct Replacement {
    OldFile old;
    NewFile fresh;  // started by the first keepOld or writeNew
};

size_t readOld(Replacement& file, char* buffer, size_t size) {
    OldFile& old = file.old;
    if (old.read >= static_cast<size_t>(old.status.st_size)) {
        return 0;
    }
    const ssize_t got = readRetrying(old.fd, buffer, size);
    if (got < 0) {
        fatalFile("read", old.path, errno);
    }
    old.read += static_cast<size_t>(got);
    return static_cast<size_t>(got);
}

namespace {

NewFile& startedNew(Replacement& file) {
    if (file.fresh.fd < 0) {
        file.fresh = startNew(file.old.path);
    }
    return file.fresh;
}

}  // namespace

size_t keepOld(Replacement& file, size_t length) {
    OldFile& old = file.old;
    const size_t copied =
        copyRange(old, 0, std::min(length, static_cast<size_t>(old.status.st_size)), startedNew(file));
    old.read = std::max(old.read, copied);
    return copied;
}

void writeNew(Replacement& file, std::string_view data) {
    appendNew(startedNew(file), data);
}

void replaceFile(const char* path, const std::function<std::optional<size_t>(Replacement&)>& edit) {
    for (int attempt = 0; attempt < replaceAttempts; ++attempt) {
        Replacement file{openOld(path), {}};
        const std::optional<size_t> kept = edit(file);
        bool done = true;
        if (kept) {
            done = putInPlace(startedNew(file), file.old, *kept);
        } else if (file.fresh.fd >= 0) {
            discardNew(file.fresh);
        }
        closeOrDie(file.old.fd, path);
        if (done) {
            return;
        }
    }
    failChanged(path);
}
