#include "deadline.h"

#include <cerrno>

#include "fatal.h"

namespace {

timespec monotonicNow() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    return now;
}

}  // namespace

timespec deadlineIn(long long milliseconds) {
    timespec deadline = monotonicNow();
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

int millisecondsUntil(const timespec& deadline) {
    const timespec now = monotonicNow();
    const long long left = (deadline.tv_sec - now.tv_sec) * 1000LL +
                           (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left > 0 ? static_cast<int>(left) : 0;
}
