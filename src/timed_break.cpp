#include "timed_break.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <unistd.h>

#include "distractor_list.h"
#include "fatal.h"
#include "files.h"
#include "list_user.h"
#include "managed_block.h"
#include "output.h"

using detail::breakSeconds;
using detail::tickText;
using detail::endsTheBreak;

namespace {

// The mailbox: the first stop signal to arrive; later ones are dropped.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void noteStop(int signal) {
    int empty = 0;
    stopSignal.compare_exchange_strong(empty, signal, std::memory_order_relaxed);
}

// From here until the program ends, every signal that would end it with
// the block lifted is put into the mailbox instead (endsTheBreak). One
// that sy inherited as ignored stays ignored: under nohup a hangup must
// not end the break.
void catchStopSignals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!endsTheBreak(signal)) {
            continue;
        }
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

// The seconds of the break's clock since start, whole ones only. The clock
// counts the time the machine is suspended: a break lasts its minutes of
// wall time, asleep or not.
std::int64_t secondsSince(const timespec& start) {
    timespec now {};
    if (clock_gettime(CLOCK_BOOTTIME, &now) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    const std::int64_t seconds = now.tv_sec - start.tv_sec;
    return now.tv_nsec < start.tv_nsec ? seconds - 1 : seconds;
}

// Sleeps until deadline on the break's clock, however many signals come.
void sleepUntil(const timespec& deadline) {
    for (;;) {
        const int result = clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &deadline, nullptr);
        if (result == 0) {
            return;
        }
        if (result != EINTR) {
            fatal("clock_nanosleep: " + errorText(result));
        }
    }
}

// Ticks replace each other in place on a terminal that knows the escape
// codes; elsewhere, and where TERM is unset or dumb, each is a line.
bool ticksInPlace() {
    const char* term = getenv("TERM");
    return outputIsTerminal() && term != nullptr && *term != '\0' &&
           std::string_view(term) != "dumb";
}

// Writes a tick a second, from seconds down to 1, until the mailbox holds
// a signal after a tick's second. Each tick shows the seconds left to the
// end: after sy was stopped or the machine suspended, the ticks missed are
// skipped, not caught up, and past the end the countdown ends at once. A
// tick that finds standard output's reader gone counts as SIGPIPE, also
// where that signal is ignored or blocked.
void countDown(std::int64_t seconds) {
    const bool inPlace = ticksInPlace();
    timespec start {};
    if (clock_gettime(CLOCK_BOOTTIME, &start) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    bool ticked = false;
    for (std::int64_t elapsed = 0; elapsed < seconds; elapsed = secondsSince(start)) {
        // A signal during the unblock ends the break before its first tick.
        if (stopSignal.load(std::memory_order_relaxed) != 0) {
            break;
        }
        if (tryWriteOut(tickText(seconds - elapsed, inPlace)) == EPIPE) {
            noteStop(SIGPIPE);
        }
        ticked = true;
        // Deadlines are whole seconds after the start, so that slow writes
        // and stops do not make a long break drift.
        timespec deadline = start;
        deadline.tv_sec += static_cast<time_t>(elapsed + 1);
        sleepUntil(deadline);
    }
    // No line end without a tick to end.
    if (inPlace && ticked) {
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

std::int64_t detail::breakSeconds(std::int64_t minutes) {
    // Any 64-bit --minutes is taken, and the product wraps as 64-bit
    // arithmetic does instead of being refused (a negative count means no
    // countdown). Signed overflow is undefined in C++, so it is formed
    // unsigned.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(minutes) * 60U);
}

std::string detail::tickText(std::int64_t remaining, bool terminal) {
    const std::string text = std::to_string(remaining) + " seconds remaining";
    // To the first column and erase the line: no carriage return is written.
    return terminal ? "\x1b[G\x1b[K" + text : text + "\n";
}

bool detail::endsTheBreak(int signal) {
    switch (signal) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGTRAP: case SIGUSR1: case SIGUSR2:
    case SIGPIPE: case SIGALRM: case SIGTERM: case SIGSTKFLT: case SIGXCPU: case SIGVTALRM:
    case SIGPROF: case SIGIO: case SIGPWR: case SIGSYS:
        return true;
    default:
        return signal >= SIGRTMIN && signal <= SIGRTMAX;
    }
}

void takeBreak(std::int64_t minutes) {
    // Whose list it is (its path, whose rights read it, whose connections
    // end), decided once for the read here and for every restore: an owner
    // of HOME or of the list changed during the break changes none of it.
    const RunList list = runList();
    // Checked before the block is lifted, so that the break can end.
    const std::string start = blockForBreak(list);
    writeOut("\n");
    writeOut("Your (probably) well-deserved break is commencing...\n");
    catchStopSignals();
    // With the block lifted, a stopped reader of the output must not hold
    // up the countdown, a signal or the re-block: its messages may be lost.
    neverWaitOnOutput();
    // From the unblock until the restore holds the lock, a failure puts the
    // block back before it goes on; the restore then does so itself.
    bool lifted = false;
    try {
        loseFocus(&lifted);
        countDown(breakSeconds(minutes));
        restoreFocus(start, list, &lifted);
    } catch (const Failure& failure) {
        if (!lifted) {
            throw;
        }
        failAfter(failure, [&start, &list] {
            // The failed step's files are open still (a child's pipes, the
            // hosts file), and under a low descriptor limit the restore
            // would find none free. No lock is held here.
            closeFilesBut(-1);
            restoreFocus(start, list);
        });
    }
    writeOut("Welcome back to serenodyne mode 😊 \n");
    endAsStopped();
}
