#include "timed_break.h"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>

namespace {

TEST(BreakSeconds, WrapsInSixtyFourBits) {
    EXPECT_EQ(breakSeconds(0), 0);
    EXPECT_EQ(breakSeconds(1), 60);
    EXPECT_EQ(breakSeconds(-5), -300);
    EXPECT_EQ(breakSeconds(153722867280912930), 9223372036854775800);
    EXPECT_LT(breakSeconds(153722867280912931), 0);
    EXPECT_EQ(breakSeconds(std::numeric_limits<std::int64_t>::min()), 0);
    EXPECT_EQ(breakSeconds(std::numeric_limits<std::int64_t>::max()), -60);
}

TEST(TickText, ReplacesTheLineOnATerminalOnly) {
    EXPECT_EQ(tickText(60, false), "60 seconds remaining\n");
    EXPECT_EQ(tickText(1, true), "\x1b[G\x1b[K1 seconds remaining");
}

TEST(EndsTheBreak, LeavesFaultsJobControlAndHarmlessSignalsAlone) {
    // A fault of sy's own must still end it at once, with its core dump;
    // SIGXFSZ is ignored so that a file-size limit is a reported failure;
    // the stops and the signals ignored by default never end sy; SIGKILL
    // and SIGSTOP cannot be caught.
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGXFSZ, SIGTSTP, SIGTTIN,
                             SIGTTOU, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGKILL, SIGSTOP}) {
        EXPECT_FALSE(endsTheBreak(signal)) << sigabbrev_np(signal);
    }
    // The real-time signals end a process by default; the C library keeps
    // the two below SIGRTMIN for itself.
    EXPECT_TRUE(endsTheBreak(SIGRTMIN));
    EXPECT_TRUE(endsTheBreak(SIGRTMAX));
    EXPECT_FALSE(endsTheBreak(SIGRTMIN - 1));
}

}  // namespace
