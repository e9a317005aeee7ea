// The command line through the real binary: what is printed, which action
// runs, the exit status, and the fatal report.
#include <gtest/gtest.h>

#include <ctime>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::improved;
using expected::lost;
using expected::usageOf;

using CommandLine = SyTest;

// The failing status and the fatal report go together: both appear when no command was selected
// and no help was asked for. Once a command is selected, a parse error is printed with that
// command's usage, yet the action still runs and the status is 0, as {"improve", "x"} shows. A
// help request prints usage and leaves no block behind. The {""} row does have a word, so it gets
// no "Command required" message but still ends in the report.
TEST_F(CommandLine, PrintsUsageRunsTheActionAndEnds) {
    const std::string unknown = "Unknown command";
    const struct {
        std::vector<std::string> args;
        // Compared whole, so the order of parse error, usage text and action output counts too.
        std::string out;
        int status;
        std::string error;   // the report, empty for none
        bool blocked;        // a managed block is in /etc/hosts afterwards
    } cases[] = {
        {{}, "[sub]Command required\n" + usageOf("sy"), 1, unknown, false},
        {{""}, "", 1, unknown, false},
        {{"improve"}, improved, 0, "", true},
        {{"lose"}, lost, 0, "", false},
        {{"frobnicate"}, "unknown arguments frobnicate\n" + usageOf("sy"), 1, unknown, false},
        {{"Improve"}, "unknown arguments Improve\n" + usageOf("sy"), 1, unknown, false},
        {{"--minutes", "5", "break"}, "unknown arguments --minutes 5 break\n" + usageOf("sy"), 1,
         unknown, false},
        {{"improve", "lose"}, improved, 0, "", true},
        {{"lose", "improve"}, "unknown arguments improve\n" + usageOf("lose") + lost, 0, "", false},
        {{"improve", "x"}, "unknown arguments x\n" + usageOf("improve") + improved, 0, "", true},
        {{"predefined"}, "", 0, "", false},
        {{"list", "predefined"}, "distractor.example\nsecond.example\n", 0, "", false},
        {{"-h"}, usageOf("sy") + "\n", 0, "", false},
        {{"--help"}, usageOf("sy") + "\n", 0, "", false},
        {{"-h", "improve"}, usageOf("sy") + "\n", 0, "", false},
        {{"improve", "-h"}, usageOf("improve") + "\n", 0, "", false},
        {{"list", "--help"}, usageOf("list") + "\n", 0, "", false},
        {{"predefined", "-h"}, usageOf("predefined") + "\n", 0, "", false},
        {{"break", "--minutes", "abc", "-h"}, usageOf("break") + "\n", 0, "", false},
        {{"-hh"}, "[-h|--help] can only be present once\n" + usageOf("sy"), 1, unknown, false},
        {{"improve", "-hh"}, "[-h|--help] can only be present once\n" + usageOf("improve") + improved,
         0, "", true},
    };
    for (const auto& test : cases) {
        std::string shown;
        for (const std::string& word : test.args) {
            // Brackets keep an empty word visible: {""} is traced as "[]", while no words at all
            // give an empty trace.
            shown += "[" + word + "]";
        }
        SCOPED_TRACE(shown);
        // Rows must not see each other's edits: {"improve", "x"} leaves a block behind, and the
        // "predefined" row right after it expects none.
        writeFile("/etc/hosts", originalHosts);
        const Outcome result = run(test.args);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.status, test.status);
        if (test.error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, test.error);
        }
        EXPECT_EQ(readFile("/etc/hosts").find(expected::marker) != std::string::npos, test.blocked);
    }
}

// The report's time in the zone that is offset seconds east of UTC, for
// any second from before to after.
bool stampedBetween(const std::string& err, time_t before, time_t after, long offset) {
    // The exact second of the report is unknown, so each candidate is tried, both ends included: a
    // run from second 10 to second 12 allows three stamps.
    for (time_t second = before; second <= after; ++second) {
        // Shifting the time and then formatting it as UTC gives the zone's wall clock without
        // changing this process's own zone. With offset 19800, second 0 becomes 05:30:00.
        const time_t shifted = second + offset;
        struct tm utc {};
        gmtime_r(&shifted, &utc);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &utc);
        if (err == std::string(stamp) + "Unknown command\n") {
            return true;
        }
    }
    return false;
}

// Pointing /etc/localtime at a zone nine hours ahead of UTC keeps an unset TZ apart from an empty
// one, which would otherwise both expect offset 0.
TEST_F(CommandLine, FatalReportCarriesTheLocalTime) {
    // symlink fails when the path already exists, so the old entry has to go first.
    ASSERT_EQ(unlink("/etc/localtime"), 0);
    ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime"), 0);
    const struct {
        std::string tz;
        long offset;
    } cases[] = {
        {"Asia/Kolkata", 5 * 3600 + 1800},
        {"-", 9 * 3600},  // unset: the zone of /etc/localtime
        {"", 0},          // set but empty: UTC
        {"UTC", 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE("TZ " + test.tz);
        RunOptions options;
        options.tz = test.tz;
        // Taken right around the run, so the report's second must fall between the two readings
        // however slow the run is.
        const time_t before = time(nullptr);
        const Outcome result = run({"frobnicate"}, options);
        const time_t after = time(nullptr);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(stampedBetween(result.err, before, after, test.offset)) << result.err;
    }
    // With neither TZ nor /etc/localtime present, the stamp is expected in UTC, hence the offset 0
    // below.
    ASSERT_EQ(unlink("/etc/localtime"), 0);
    RunOptions unset;
    unset.tz = "-";
    const time_t before = time(nullptr);
    const Outcome result = run({}, unset);
    EXPECT_TRUE(stampedBetween(result.err, before, time(nullptr), 0)) << result.err;
}

}  // namespace
