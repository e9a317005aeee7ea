// Preloaded into sy by a test: logs each sync and rename, in order, to the
// file SY_SYNC_LOG names ("sync file", "sync directory", "rename"), so that a
// test sees the new file on disk before the rename, and the rename on disk
// after it.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void note(const char* what) {
    const char* path = getenv("SY_SYNC_LOG");
    if (path == nullptr) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    dprintf(fd, "%s\n", what);
    close(fd);
}

void noteSync(int fd) {
    struct stat status {};
    note(fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) ? "sync directory" : "sync file");
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    noteSync(fd);
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    noteSync(fd);
    static const auto next = real<int (*)(int)>("fdatasync");
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
    note("rename");
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
    note("rename");
    static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    return next(fromDir, from, toDir, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    note("rename");
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return next(fromDir, from, toDir, to, flags);
}
