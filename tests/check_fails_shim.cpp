// Preloaded into sy by a test, standing in for an I/O error at the check
// before the rename: stat(2) of /etc/hosts fails once the new file has been
// linked in beside it under its temporary name.
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool failsNow(const char* path) {
    return strcmp(path, "/etc/hosts") == 0 && access("/etc/.hosts.sy-new", F_OK) == 0;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* status) {
    if (failsNow(path)) {
        errno = EIO;
        return -1;
    }
    using Stat = int (*)(const char*, struct stat*);
    static const auto real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
    return real(path, status);
}
