// Preloaded into sy by the tests, standing in for a file system without
// unnamed files or copies in the kernel: openat(2) refuses O_TMPFILE, so
// that the named new file is used, and copy_file_range(2) fails as across
// file systems, so that the copy goes through memory.
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using Openat = int (*)(int, const char*, int, ...);
    static const auto real = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
    return real(dir, path, flags, mode);
}

extern "C" ssize_t copy_file_range(int /*in*/, off_t* /*inOffset*/, int /*out*/, off_t* /*outOffset*/,
                                   size_t /*length*/, unsigned int /*flags*/) {
    errno = EXDEV;
    return -1;
}
