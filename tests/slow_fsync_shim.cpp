// Preloaded into sy by a test, to hold the lock for a while at a known
// moment: each fsync(2) first creates the file SY_SLOW_FSYNC names (the
// test's sign that sy holds the lock now) and waits half a second.
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
    if (const char* sign = getenv("SY_SLOW_FSYNC")) {
        const int made = open(sign, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (made >= 0) {
            close(made);
        }
        usleep(500000);
    }
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
