// The command line through the real binary: what is printed, which action
// runs, the exit status, and the fatal report.
#include <gtest/gtest.h>

#include <ctime>

#include "command_line.h"
#include "managed_block.h"
#include "sandbox.h"

namespace {

const Command& named(std::string_view name) {
    for (const Command& command : syProgram().commands) {
        if (command.name == name) {
            return command;
        }
    }
    return syProgram();
}

std::string usage(std::string_view name) {
    return usageText(syProgram(), named(name));
}

using CommandLine = SyTest;

TEST_F(CommandLine, PrintsUsageRunsTheActionAndEnds) {
    const std::string improved = "Focus is now improved 😊\n";
    const std::string lost = "Focus is now lost 🤪\n";
    const std::string unknown = " Unknown command\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string errEnd;  // the end of standard error
        bool blocked;        // a managed block is in /etc/hosts afterwards
    } cases[] = {
        {{}, "[sub]Command required\n" + usage("sy"), 1, unknown, false},
        {{""}, "", 1, unknown, false},
        {{"improve"}, improved, 0, "", true},
        {{"lose"}, lost, 0, "", false},
        {{"frobnicate"}, "unknown arguments frobnicate\n" + usage("sy"), 1, unknown, false},
        {{"Improve"}, "unknown arguments Improve\n" + usage("sy"), 1, unknown, false},
        {{"--minutes", "5", "break"}, "unknown arguments --minutes 5 break\n" + usage("sy"), 1,
         unknown, false},
        {{"improve", "lose"}, improved, 0, "", true},
        {{"lose", "improve"}, "unknown arguments improve\n" + usage("lose") + lost, 0, "", false},
        {{"improve", "x"}, "unknown arguments x\n" + usage("improve") + improved, 0, "", true},
        {{"predefined"}, "", 0, "", false},
        {{"list", "predefined"}, "distractor.example\nsecond.example\n", 0, "", false},
        {{"-h"}, usage("sy") + "\n", 0, "", false},
        {{"--help"}, usage("sy") + "\n", 0, "", false},
        {{"-h", "improve"}, usage("sy") + "\n", 0, "", false},
        {{"improve", "-h"}, usage("improve") + "\n", 0, "", false},
        {{"list", "--help"}, usage("list") + "\n", 0, "", false},
        {{"predefined", "-h"}, usage("predefined") + "\n", 0, "", false},
        {{"break", "--minutes", "abc", "-h"}, usage("break") + "\n", 0, "", false},
        {{"-hh"}, "[-h|--help] can only be present once\n" + usage("sy"), 1, unknown, false},
        {{"improve", "-hh"}, "[-h|--help] can only be present once\n" + usage("improve") + improved,
         0, "", true},
    };
    for (const auto& test : cases) {
        std::string shown;
        for (const std::string& word : test.args) {
            shown += "[" + word + "]";
        }
        SCOPED_TRACE(shown);
        writeFile("/etc/hosts", originalHosts);
        const Outcome result = run(test.args);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.status, test.status);
        EXPECT_TRUE(result.err.ends_with(test.errEnd)) << result.err;
        if (test.errEnd.empty()) {
            EXPECT_EQ(result.err, "");
        }
        EXPECT_EQ(readFile("/etc/hosts").find(markerLine) != std::string::npos, test.blocked);
    }
}

// The report's time in the zone that is offset seconds east of UTC, for
// any second from before to after.
bool stampedBetween(const std::string& err, time_t before, time_t after, long offset) {
    for (time_t second = before; second <= after; ++second) {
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

TEST_F(CommandLine, FatalReportCarriesTheLocalTime) {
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
        const time_t before = time(nullptr);
        const Outcome result = run({"frobnicate"}, options);
        const time_t after = time(nullptr);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(stampedBetween(result.err, before, after, test.offset)) << result.err;
    }
    ASSERT_EQ(unlink("/etc/localtime"), 0);
    RunOptions unset;
    unset.tz = "-";
    const time_t before = time(nullptr);
    const Outcome result = run({}, unset);
    EXPECT_TRUE(stampedBetween(result.err, before, time(nullptr), 0)) << result.err;
}

}  // namespace
