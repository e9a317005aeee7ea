// The resolver cache reset after `sy improve`, against stand-in systemctl
// and resolvectl: which calls are made, and how their ends are read.
#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

const std::string improved = "Focus is now improved 😊\n";
// These constants are the expected call log, one line per call. Both queries come before any
// reset, so a run that finds both active logs queries, then restart, then flush.
const std::string queries = "systemctl is-active dnsmasq\nsystemctl is-active systemd-resolved\n";
const std::string restart = "systemctl restart dnsmasq\n";
const std::string flush = "resolvectl flush-caches\n";

// A stand-in systemctl whose queries answer with these shell commands.
std::string answering(const std::string& dnsmasq, const std::string& resolved,
                      const std::string& restartEnd = "exit 0") {
    // The fragments are pasted into a shell case on the first two arguments, so an `exit` in one
    // ends the whole script. A pair that matches no branch prints nothing and exits 0.
    return "case \"$1 $2\" in\n"
           "'is-active dnsmasq') " + dnsmasq + ";;\n"
           "'is-active systemd-resolved') " + resolved + ";;\n"
           "'restart dnsmasq') " + restartEnd + ";;\n"
           "esac\n";
}

const std::string inactive = "echo inactive; exit 3";
// The noise goes to standard error: were it read along with the answer, the output would no longer
// be just `active`.
const std::string activeLine = "echo active; echo noise >&2";
const std::string activeBare = "printf active";

using ResolverReset = SyTest;

// A cache counts as active only if its query exits 0 and prints exactly `active`, with at most one
// line feed after it. A query that exits 1 or 3 just means not active and the run still succeeds,
// but one ended by a signal fails the run before the second query is made.
TEST_F(ResolverReset, FlushesTheActiveCache) {
    const struct {
        std::string name;
        std::string systemctl;
        std::string resolvectl;
        std::string calls;
        std::string errEnd;  // empty: success, with the message
    } cases[] = {
        {"both inactive", answering(inactive, inactive), "", queries, ""},
        {"no systemd", answering("echo offline; exit 1", "exit 1"), "", queries, ""},
        {"active with a line feed", answering(activeLine, inactive), "", queries + restart, ""},
        {"active without one", answering(activeBare, inactive), "", queries + restart, ""},
        {"resolved active", answering(inactive, activeLine), "", queries + flush, ""},
        {"both active", answering(activeBare, activeLine), "", queries + restart + flush, ""},
        {"active but status 3", answering("echo active; exit 3", inactive), "", queries, ""},
        {"other output", answering("echo activating", "echo ' active'"), "", queries, ""},
        {"two line feeds", answering("printf 'active\\n\\n'", inactive), "", queries, ""},
        {"query ended by a signal", answering("kill -TERM $$", inactive), "",
         "systemctl is-active dnsmasq\n", " signal: terminated\n"},
        {"restart fails", answering(activeLine, inactive, "exit 5"), "", queries + restart,
         " exit status 5\n"},
        {"flush fails", answering(inactive, activeLine), "exit 1\n", queries + flush,
         " exit status 1\n"},
        {"flush killed", answering(inactive, activeLine), "kill -KILL $$\n", queries + flush,
         " signal: killed\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        stub("systemctl", test.systemctl);
        stub("resolvectl", test.resolvectl);
        // Emptied for each row, so that the calls compared below are this run's alone.
        writeFile(log(), "");
        const Outcome result = run({"improve"});
        EXPECT_EQ(calls(), test.calls);
        if (test.errEnd.empty()) {
            EXPECT_EQ(result.out, improved);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        } else {
            EXPECT_EQ(result.out, "");
            // Only the end of the report is compared; the leading space in errEnd makes sure that
            // the reason starts there as a word of its own.
            EXPECT_TRUE(result.err.ends_with(test.errEnd)) << result.err;
            EXPECT_EQ(result.status, 1);
        }
    }
}

TEST_F(ResolverReset, ReportsAProgramItCannotRun) {
    // This machine may have real ones in /usr/bin.
    RunOptions onlyStandIns;
    onlyStandIns.path = bin();
    ASSERT_EQ(unlink((bin() + "/systemctl").c_str()), 0);
    Outcome result = run({"improve"}, onlyStandIns);
    EXPECT_TRUE(result.err.ends_with(" exec: \"systemctl\": executable file not found in $PATH\n"))
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);

    // A directory or a file without an execute bit is passed over.
    const std::string other = scratch + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // The search meets a directory in bin() first and then a file of mode 0644 in other, and must
    // end as if neither were there.
    ASSERT_EQ(mkdir((bin() + "/systemctl").c_str(), 0755), 0);
    writeFile(other + "/systemctl", "#!/bin/sh\nexit 0\n", 0644);
    RunOptions options;
    options.path = bin() + ":" + other;
    result = run({"improve"}, options);
    EXPECT_TRUE(result.err.ends_with(" exec: \"systemctl\": executable file not found in $PATH\n"))
        << result.err;

    // Found, but the system cannot start it.
    writeFile(other + "/systemctl", "not a program\n", 0755);
    // The file is executable now but has neither a `#!` line nor a binary format, so the kernel
    // refuses it. A start that fell back to a shell, as execvp does, would report something else.
    result = run({"improve"}, options);
    EXPECT_TRUE(result.err.ends_with(" fork/exec " + other + "/systemctl: exec format error\n"))
        << result.err;
    EXPECT_EQ(result.status, 1);

    // The directory has to go before the stub can take its path. With systemd-resolved active, the
    // run then gets as far as needing resolvectl.
    ASSERT_EQ(rmdir((bin() + "/systemctl").c_str()), 0);
    stub("systemctl", answering(inactive, activeLine));
    ASSERT_EQ(unlink((bin() + "/resolvectl").c_str()), 0);
    result = run({"improve"}, onlyStandIns);
    EXPECT_TRUE(result.err.ends_with(" exec: \"resolvectl\": executable file not found in $PATH\n"))
        << result.err;
}

TEST_F(ResolverReset, ChildrenGetTheNullDeviceAndNothingElseOfTheProgram) {
    // Each call records its standard input, its open files and its signal
    // state; what it prints goes nowhere.
    const std::string probe =
        "{ for fd in /proc/$$/fd/*; do echo \"${fd##*/} $(readlink $fd)\"; done\n"
        "  grep -E '^Sig(Blk|Ign)' /proc/$$/status; echo \"home $HOME\"; } >> " + scratch +
        "/probe\necho noise >&2\n";
    // The probe goes first because the answer for dnsmasq exits the script. It appends, so the
    // records of all calls gather in one file.
    stub("systemctl", probe + answering(inactive, activeLine));
    stub("resolvectl", probe);
    const Outcome result = run({"improve"});
    EXPECT_EQ(result.out, improved);
    EXPECT_EQ(result.err, "");
    const std::string seen = readFile(scratch + "/probe");
    // A descriptor inherited for the hosts file or the list would show up here by its link target.
    EXPECT_EQ(seen.find("hosts"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("serenodyne"), std::string::npos) << seen;
    EXPECT_NE(seen.find("0 /dev/null\n"), std::string::npos) << seen;
    // A blocked signal mask survives fork and exec, so a child has an empty one only if it is
    // cleared for it.
    EXPECT_NE(seen.find("SigBlk:\t0000000000000000\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("SigBlk:\t00000000000000000000000000000001"), std::string::npos);
    EXPECT_NE(seen.find("home " + home() + "\n"), std::string::npos) << seen;
    // Three calls, each with only the standard streams and the script.
    size_t calls = 0;
    for (size_t at = seen.find("home "); at != std::string::npos; at = seen.find("home ", at + 1)) {
        ++calls;
    }
    // Two queries and one flush; dnsmasq is inactive, so there is no restart. Each call writes one
    // `home` line, which is what is counted.
    EXPECT_EQ(calls, 3U);
}

}  // namespace
