// Preloaded into sy by a test, standing in for a suspend of the machine:
// CLOCK_BOOTTIME runs ahead of the real one by the seconds written in the
// file that SY_SUSPENDED names ("30", "29.1"; read at every call), as if
// the machine had slept that long. A sleep until a time on that clock ends
// once the shifted clock has reached it, as the kernel's does on resume.
// With SY_BOOT_NANOSECOND set, the clock is moved on by less than a second
// at its first reading so that this reading falls on that nanosecond of
// its second.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr long long second = 1000000000LL;

// The nanoseconds of a text of seconds with up to nine decimals.
long long nanoseconds(const char* text) {
    char* end = nullptr;
    long long total = strtoll(text, &end, 10) * second;
    if (*end == '.') {
        long long scale = second;
        for (const char* digit = end + 1; *digit >= '0' && *digit <= '9' && scale > 1; ++digit) {
            scale /= 10;
            total += (*digit - '0') * scale;
        }
    }
    return total;
}

long long suspended() {
    const char* path = getenv("SY_SUSPENDED");
    const int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        return 0;
    }
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got > 0 ? nanoseconds(text) : 0;
}

// The move of SY_BOOT_NANOSECOND, fixed at the first reading.
long long moved(const timespec& real) {
    static long long move = -1;
    if (move < 0) {
        const char* nanosecond = getenv("SY_BOOT_NANOSECOND");
        move = nanosecond != nullptr ? ((atoll(nanosecond) - real.tv_nsec) % second + second) % second : 0;
    }
    return move;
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
        const long long nanoseconds = now->tv_nsec + moved(*now) + suspended();
        now->tv_sec += static_cast<time_t>(nanoseconds / second);
        now->tv_nsec = static_cast<long>(nanoseconds % second);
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
        const long long rest = (until->tv_sec - now.tv_sec) * second + until->tv_nsec - now.tv_nsec;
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
