// Preloaded into sy by a test, standing in for a suspend of the machine:
// CLOCK_BOOTTIME runs ahead of the real one by the whole seconds written in
// the file that SY_SUSPENDED names (read at every call), as if the machine
// had slept that long. A sleep until a time on that clock ends once the
// shifted clock has reached it, as the kernel's does on resume.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

time_t suspended() {
    const char* path = getenv("SY_SUSPENDED");
    const int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        return 0;
    }
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got > 0 ? static_cast<time_t>(atoll(text)) : 0;
}

using GetTime = int (*)(clockid_t, timespec*);
using Sleep = int (*)(clockid_t, int, const timespec*, timespec*);

GetTime realGetTime() {
    static const auto real = reinterpret_cast<GetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

Sleep realSleep() {
    static const auto real = reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return real;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
    const int result = realGetTime()(clock, now);
    if (result == 0 && clock == CLOCK_BOOTTIME) {
        now->tv_sec += suspended();
    }
    return result;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* until, timespec* left) {
    if (clock != CLOCK_BOOTTIME || (flags & TIMER_ABSTIME) == 0) {
        return realSleep()(clock, flags, until, left);
    }
    // In slices of at most 20 ms, so that a suspend written meanwhile ends
    // the sleep as a resume past its end would.
    for (;;) {
        timespec now {};
        if (clock_gettime(CLOCK_BOOTTIME, &now) < 0) {
            return errno;
        }
        const long long rest = (until->tv_sec - now.tv_sec) * 1000000000LL + until->tv_nsec - now.tv_nsec;
        if (rest <= 0) {
            return 0;
        }
        const long long slice = rest < 20000000LL ? rest : 20000000LL;
        const timespec step = {0, static_cast<long>(slice)};
        if (const int result = realSleep()(CLOCK_MONOTONIC, 0, &step, nullptr)) {
            return result;
        }
    }
}
