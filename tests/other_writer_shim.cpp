// Preloaded into sy by a test, standing in for another program that changes
// /etc/hosts while sy replaces it, at the one moment a test can name: when
// sy syncs its new file, after reading the old one and before the check
// that comes before the rename. SY_OTHER_WRITER says what it does:
//   append-once     appends a line, at the first sync only
//   append-always   appends a line at every sync
//   same-size-once  rewrites the first bytes in place, the size unchanged
//   rename-once     renames a file of the same size and times over it
//   append-on-read  appends a line after each read of the file that
//                   yields bytes, 20 times at most
//   short-read-once until the first sync, reading the file ends at byte 40,
//                   as when it was cut and written again between the reads
//   cut-in-place    once a rename over it has failed (a bind mount), cuts
//                   the file to 40 bytes, before sy writes it in place
//   fifo-after-lock once sy holds its lock, puts a FIFO at the path
//   fifo-after-stat once sy holds its lock, puts a FIFO at the path right
//                   after a stat(2) of it shows the regular file
// With SY_COARSE_TIMES=1 every status of the file shows the same times, as
// where the clock does not tick between sy's read and the change.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr off_t cut = 40;
bool synced = false;
bool locked = false;

void putFifo() {
    unlink("/etc/hosts");
    mkfifo("/etc/hosts", 0644);
}

std::string mode() {
    const char* value = getenv("SY_OTHER_WRITER");
    return value != nullptr ? value : "";
}

bool isHosts(int fd) {
    char link[64];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = readlink(self.c_str(), link, sizeof link - 1);
    return size == 10 && memcmp(link, "/etc/hosts", 10) == 0;
}

// Open on the file at /etc/hosts, or on one renamed over since.
bool wasHosts(int fd) {
    char link[64];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = readlink(self.c_str(), link, sizeof link - 1);
    return size >= 10 && memcmp(link, "/etc/hosts", 10) == 0;
}

void coarsen(bool hosts, struct stat* status) {
    const char* coarse = getenv("SY_COARSE_TIMES");
    if (hosts && coarse != nullptr && strcmp(coarse, "1") == 0) {
        status->st_mtim = {};
        status->st_ctim = {};
    }
}

void append() {
    const int fd = open("/etc/hosts", O_WRONLY | O_APPEND | O_CLOEXEC);
    (void)!write(fd, "10.9.9.9\tedit\n", 14);
    close(fd);
}

void edit() {
    const std::string how = mode();
    if (how == "append-always" || (how == "append-once" && !synced)) {
        append();
    } else if (how == "same-size-once" && !synced) {
        const int fd = open("/etc/hosts", O_WRONLY | O_CLOEXEC);
        (void)!pwrite(fd, "127.0.0.2", 9, 0);
        close(fd);
    } else if (how == "rename-once" && !synced) {
        struct stat old {};
        stat("/etc/hosts", &old);
        const int in = open("/etc/hosts", O_RDONLY | O_CLOEXEC);
        std::string contents(static_cast<size_t>(old.st_size), '\0');
        (void)!read(in, contents.data(), contents.size());
        close(in);
        contents.replace(0, 9, "127.0.0.2");
        const int out = open("/etc/.hosts.other", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        (void)!write(out, contents.data(), contents.size());
        const timespec times[2] = {old.st_atim, old.st_mtim};
        futimens(out, times);
        close(out);
        rename("/etc/.hosts.other", "/etc/hosts");
    }
}

// How much of a read of length bytes at offset stays before the cut.
size_t beforeCut(int fd, off_t offset, size_t length) {
    if (synced || mode() != "short-read-once" || !isHosts(fd)) {
        return length;
    }
    return offset >= cut ? 0 : std::min(length, static_cast<size_t>(cut - offset));
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && !isHosts(fd)) {
        edit();
        synced = true;
    }
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t got = next(fd, buffer, at < 0 ? size : beforeCut(fd, at, size));
    static int appended = 0;
    if (got > 0 && appended < 20 && mode() == "append-on-read" && isHosts(fd)) {
        append();
        ++appended;
    }
    return got;
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return next(fd, buffer, beforeCut(fd, offset, size), offset);
}

extern "C" ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t length,
                                   unsigned int flags) {
    static const auto next = real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    const off_t at = inOffset != nullptr ? *inOffset : lseek(in, 0, SEEK_CUR);
    const size_t allowed = beforeCut(in, at, length);
    if (allowed == 0) {
        return 0;
    }
    return next(in, inOffset, out, outOffset, allowed, flags);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    return pread(fd, buffer, size, offset);
}

extern "C" int fstat(int fd, struct stat* status) {
    static const auto next = real<int (*)(int, struct stat*)>("fstat");
    const int result = next(fd, status);
    coarsen(result == 0 && wasHosts(fd), status);
    return result;
}

extern "C" int stat(const char* path, struct stat* status) {
    static const auto next = real<int (*)(const char*, struct stat*)>("stat");
    const int result = next(path, status);
    coarsen(result == 0 && strcmp(path, "/etc/hosts") == 0, status);
    if (result == 0 && locked && strcmp(path, "/etc/hosts") == 0 && S_ISREG(status->st_mode) &&
        mode() == "fifo-after-stat") {
        putFifo();
        locked = false;
    }
    return result;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = next(fromDir, from, toDir, to);
    if (result < 0 && errno == EBUSY && mode() == "cut-in-place") {
        (void)!truncate("/etc/hosts", cut);
        errno = EBUSY;
    }
    return result;
}

extern "C" int flock(int fd, int operation) {
    static const auto next = real<int (*)(int, int)>("flock");
    const int result = next(fd, operation);
    if (result == 0 && mode() == "fifo-after-lock") {
        putFifo();
    }
    locked = result == 0;
    return result;
}
