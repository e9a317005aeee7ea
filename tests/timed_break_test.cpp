#include "timed_break.h"

#include <gtest/gtest.h>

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

}  // namespace
