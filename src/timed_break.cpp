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

// The signals that would end the program with the block lifted: the
// terminal's interrupt and hangup, a terminate request, and a reader of
// standard output that has gone away.
constexpr int stopSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE};

// The mailbox: the first stop signal to arrive; later ones are dropped.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void noteStop(int signal) {
    int empty = 0;
    stopSignal.compare_exchange_strong(empty, signal, std::memory_order_relaxed);
}

// From here until the program ends, a stop signal is put into the mailbox
// instead of ending the program. One that sy inherited as ignored stays
// ignored: under nohup a hangup must not end the break.
void catchStopSignals() {
    for (const int signal : stopSignals) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) < 0) {
            fatal("sigaction: " + errorText(errno));
        }
        if (before.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = noteStop;
        // SA_RESTART: no read, write or wait of the program is cut short.
        action.sa_flags = SA_RESTART;
        if (sigemptyset(&action.sa_mask) < 0 || sigaction(signal, &action, nullptr) < 0) {
            fatal("sigaction: " + errorText(errno));
        }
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

// Writes a tick a second, from seconds down to 1, until the mailbox holds
// a signal after a tick's second. A tick that finds standard output's
// reader gone counts as SIGPIPE, also where that signal is ignored or
// blocked.
void countDown(std::int64_t seconds) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    timespec start {};
    if (clock_gettime(CLOCK_MONOTONIC, &start) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    // Deadlines are whole seconds after the start, so that slow writes do
    // not make a long break drift.
    timespec deadline = start;
    for (std::int64_t remaining = seconds; remaining > 0; --remaining) {
        // A signal during the unblock ends the break before its first tick.
        if (stopSignal.load(std::memory_order_relaxed) != 0) {
            break;
        }
        if (tryWriteOut(tickText(remaining, terminal)) == EPIPE) {
            noteStop(SIGPIPE);
        }
        ++deadline.tv_sec;
        sleepUntil(deadline);
    }
    if (terminal && seconds > 0) {
        writeOut("\n");
    }
}

// Once the block is back, a stop signal other than the interrupt ends the
// program as it would have without the break, so that the shell or the
// supervisor sees why it ended. The interrupt is the user's way to end a
// break early, which ends it with status 0.
void endAsStopped() {
    const int signal = stopSignal.load(std::memory_order_relaxed);
    if (signal == 0 || signal == SIGINT) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    struct sigaction before {};
    if (sigemptyset(&action.sa_mask) < 0 || sigaction(signal, &action, &before) < 0) {
        fatal("sigaction: " + errorText(errno));
    }
    // Not caught: SIGPIPE inherited as ignored, only seen as EPIPE. A
    // blocked signal stays pending, and the break ends with status 0.
    if (before.sa_handler == noteStop && raise(signal) != 0) {
        fatal("raise: " + errorText(errno));
    }
}

}  // namespace

std::int64_t breakSeconds(std::int64_t minutes) {
    // Any 64-bit --minutes is taken, and the product wraps as 64-bit
    // arithmetic does instead of being refused (a negative count means no
    // countdown). Signed overflow is undefined in C++, so it is formed
    // unsigned.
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
    catchStopSignals();
    loseFocus();
    countDown(breakSeconds(minutes));
    restoreFocus(startBlock);
    writeOut("Welcome back to serenodyne mode 😊 \n");
    endAsStopped();
}
