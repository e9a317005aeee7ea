#include "timed_break.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "fatal.h"
#include "managed_block.h"
#include "output.h"

namespace {

// The interrupt mailbox: one slot, further interrupts are dropped.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void noteInterrupt(int /*signal*/) {
    interrupted.store(true, std::memory_order_relaxed);
}

void catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    // SA_RESTART: no read, write or wait of the program is cut short.
    action.sa_flags = SA_RESTART;
    if (sigemptyset(&action.sa_mask) < 0 || sigaction(SIGINT, &action, nullptr) < 0) {
        fatal("sigaction: " + errorText(errno));
    }
}

// Sleeps until deadline on the monotonic clock, however many signals come.
void sleepUntil(const timespec& deadline) {
    for (;;) {
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (result == 0) {
            return;
        }
        if (result != EINTR) {
            fatal("clock_nanosleep: " + errorText(result));
        }
    }
}

}  // namespace

std::int64_t breakSeconds(std::int64_t minutes) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(minutes) * 60U);
}

std::string tickText(std::int64_t remaining, bool terminal) {
    const std::string text = std::to_string(remaining) + " seconds remaining";
    // To the first column and erase the line: no carriage return is written.
    return terminal ? "\x1b[G\x1b[K" + text : text + "\n";
}

void takeBreak(std::int64_t minutes) {
    // Checked before the block is lifted, so that the break can end.
    const std::string startBlock = blockForBreak();
    writeOut("\n");
    writeOut("Your (probably) well-deserved break is commencing...\n");
    loseFocus();
    catchInterrupt();

    const std::int64_t seconds = breakSeconds(minutes);
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    timespec start {};
    if (clock_gettime(CLOCK_MONOTONIC, &start) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    // Deadlines are whole seconds after the start, so that slow writes do
    // not make a long break drift.
    timespec deadline = start;
    for (std::int64_t remaining = seconds; remaining > 0; --remaining) {
        writeOut(tickText(remaining, terminal));
        ++deadline.tv_sec;
        sleepUntil(deadline);
        if (interrupted.load(std::memory_order_relaxed)) {
            break;
        }
    }
    if (terminal && seconds > 0) {
        writeOut("\n");
    }
    restoreFocus(startBlock);
    writeOut("Welcome back to serenodyne mode 😊 \n");
}
