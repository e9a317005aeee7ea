// Preloaded into sy by a test: every timer sy arms rings after the seconds
// SY_TIMER_SECONDS gives instead, so that a deadline of a minute and more
// shows within a test's time.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

extern "C" int timer_settime(timer_t timer, int flags, const itimerspec* in, itimerspec* before) {
    using Real = int (*)(timer_t, int, const itimerspec*, itimerspec*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "timer_settime"));
    itimerspec instead = *in;
    if (const char* seconds = getenv("SY_TIMER_SECONDS")) {
        instead.it_value = {atoi(seconds), 0};
    }
    return real(timer, flags, &instead, before);
}
