/*
 * Checks, without starting a process, how a child's end and output are read as active or not, and
 * how that end is worded.
 */
#include "dns_cache.h"

#include <gtest/gtest.h>

#include <csignal>

#include "child_process.h"

namespace {

TEST(ReportsActive, OnlyStatusZeroWithActive) {
    // The second field is an exit status, or a signal number when the first is true; the third
    // marks a core dump.
    const ChildEnd ok{false, 0, false};
    const ChildEnd inactive{false, 3, false};
    const ChildEnd killed{true, SIGTERM, false};
    EXPECT_TRUE(reportsActive(ok, "active"));
    EXPECT_TRUE(reportsActive(ok, "active\n"));
    // Just one trailing newline is tolerated.
    EXPECT_FALSE(reportsActive(ok, "active\n\n"));
    EXPECT_FALSE(reportsActive(ok, "inactive\n"));
    EXPECT_FALSE(reportsActive(ok, " active"));
    EXPECT_FALSE(reportsActive(ok, "active\r\n"));
    EXPECT_FALSE(reportsActive(ok, ""));
    EXPECT_FALSE(reportsActive(inactive, "active\n"));
    // Matching output doesn't outweigh death by a signal.
    EXPECT_FALSE(reportsActive(killed, "active"));
}

TEST(EndText, NamesTheStatusOrTheSignal) {
    EXPECT_EQ(endText({false, 3, false}), "exit status 3");
    EXPECT_EQ(endText({false, 255, false}), "exit status 255");
    EXPECT_EQ(endText({true, SIGINT, false}), "signal: interrupt");
    EXPECT_EQ(endText({true, SIGSEGV, true}), "signal: segmentation fault (core dumped)");
}

}  // namespace
