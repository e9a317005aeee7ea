#include "files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "fatal.h"

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

int openOrDie(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        fatalFile("open", path, errno);
    }
    return fd;
}

void closeOrDie(int fd, std::string_view path) {
    if (close(fd) < 0) {
        fatalFile("close", path, errno);
    }
}

std::string_view mapWhole(int fd, std::string_view path) {
    struct stat status {};
    if (fstat(fd, &status) < 0) {
        fatalFile("read", path, errno);
    }
    const auto size = static_cast<size_t>(status.st_size);
    if (size == 0) {
        return {};
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
        fatalFile("read", path, errno);
    }
    return {static_cast<const char*>(map), size};
}

void unmapWhole(std::string_view contents, std::string_view path) {
    if (!contents.empty() && munmap(const_cast<char*>(contents.data()), contents.size()) < 0) {
        fatalFile("close", path, errno);
    }
}

int openLocked(const char* path, int flags) {
    for (;;) {
        const int fd = openOrDie(path, flags);
        if (flock(fd, LOCK_EX) < 0) {
            fatalFile("open", path, errno);
        }
        struct stat held {};
        if (fstat(fd, &held) < 0) {
            fatalFile("open", path, errno);
        }
        struct stat current {};
        if (stat(path, &current) == 0) {
            if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
                return fd;
            }
        } else if (errno != ENOENT) {
            fatalFile("open", path, errno);
        }
        closeOrDie(fd, path);
    }
}

namespace {

// The new file's name while it is linked in before the rename. Only a
// holder of the lock uses it, so a file of that name is a leftover of a
// killed run and is removed first.
std::string temporaryName(const std::string& base) {
    return "." + base + ".sy-new";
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

// Writes contents over the file from its start and cuts it to their length.
void rewriteInPlace(const char* path, std::string_view contents) {
    const int fd = openOrDie(path, O_WRONLY);
    if (const int error = writeAll(fd, contents)) {
        fatalFile("write", path, error);
    }
    if (ftruncate(fd, static_cast<off_t>(contents.size())) < 0 || fsync(fd) < 0) {
        fatalFile("write", path, errno);
    }
    closeOrDie(fd, path);
}

// Creates the new file in dir: unnamed where the file system can, so that a
// failure or a kill leaves nothing behind; otherwise under temporary.
int createNew(int dir, const std::string& temporary, bool& named, const char* path) {
    named = false;
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
        if (fd < 0) {
            fatalFile("open", path, errno);
        }
        return fd;
    }
    if (unlinkat(dir, temporary.c_str(), 0) < 0 && errno != ENOENT) {
        fatalFile("open", path, errno);
    }
    fd = openat(dir, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        fatalFile("open", path, errno);
    }
    named = true;
    return fd;
}

// Links the unnamed file fd into dir under temporary.
int linkNew(int fd, int dir, const std::string& temporary) {
    if (unlinkat(dir, temporary.c_str(), 0) < 0 && errno != ENOENT) {
        return errno;
    }
    if (linkat(fd, "", dir, temporary.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc link does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), dir, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    return errno;
}

}  // namespace

void replaceContents(const char* path, int fd, std::string_view contents) {
    char target[PATH_MAX];
    if (realpath(path, target) == nullptr) {
        fatalFile("open", path, errno);
    }
    const std::string_view whole(target);
    const size_t slash = whole.rfind('/');
    const std::string directory(slash == 0 ? "/" : whole.substr(0, slash));
    const std::string base(whole.substr(slash + 1));
    const std::string temporary = temporaryName(base);

    const int dir = openOrDie(directory.c_str(), O_RDONLY | O_DIRECTORY);
    bool named = false;
    const int fresh = createNew(dir, temporary, named, path);
    // From here on a named new file is removed again before any report.
    auto fail = [&](const char* operation, int error) {
        if (named) {
            (void)unlinkat(dir, temporary.c_str(), 0);
        }
        fatalFile(operation, path, error);
    };

    struct stat old {};
    if (fstat(fd, &old) < 0) {
        fail("read", errno);
    }
    if (const int error = writeAll(fresh, contents)) {
        fail("write", error);
    }
    if (fchown(fresh, old.st_uid, old.st_gid) < 0 || fchmod(fresh, old.st_mode & 07777) < 0) {
        fail("write", errno);
    }
    if (const int error = copyExtendedAttributes(fd, fresh)) {
        fail("write", error);
    }
    if (fsync(fresh) < 0) {
        fail("write", errno);
    }
    if (!named) {
        if (const int error = linkNew(fresh, dir, temporary)) {
            fail("write", error);
        }
        named = true;
    }
    if (renameat(dir, temporary.c_str(), dir, base.c_str()) < 0) {
        const int error = errno;
        if (error != EBUSY && error != EXDEV) {
            fail("write", error);
        }
        // A file bind-mounted over the path (as in containers) cannot be
        // renamed over; only its contents can change.
        if (unlinkat(dir, temporary.c_str(), 0) < 0) {
            fatalFile("write", path, errno);
        }
        named = false;
        rewriteInPlace(path, contents);
    }
    if (fsync(dir) < 0) {
        fatalFile("write", path, errno);
    }
    closeOrDie(fresh, path);
    closeOrDie(dir, path);
}
