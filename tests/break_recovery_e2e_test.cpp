// `sy break` when something fails once the block is lifted: the block goes
// back before the failure is reported, and the block read at the start
// goes back when the list's own no longer fits.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::improved;
using expected::lost;
const std::string& block = expected::defaultBlock;
const std::string& opening = expected::commencing;
const std::string& queries = expected::bothQueries;
const std::string restart = "systemctl restart dnsmasq\n";

// The failure texts of the report, without their date and time.
std::vector<std::string> reported(const std::string& err) {
    std::vector<std::string> texts;
    const size_t stamp = std::string("2026/12/21 09:30:00 ").size();
    for (size_t at = 0; at < err.size();) {
        const size_t feed = err.find('\n', at);
        const std::string line = err.substr(at, feed - at);
        texts.push_back(line.size() > stamp ? line.substr(stamp) : line);
        at = feed == std::string::npos ? err.size() : feed + 1;
    }
    return texts;
}

// A stand-in systemctl: dnsmasq or systemd-resolved active, and the
// restart ending so.
std::string systemctlWith(const std::string& active, const std::string& restartEnd) {
    return "case \"$1 $2\" in\n"
           "'is-active " + active + "') printf active;;\n"
           "is-active*) echo inactive; exit 3;;\n"
           "'restart dnsmasq') " + restartEnd + ";;\n"
           "esac\n";
}

using BreakRecovery = SyTest;

TEST_F(BreakRecovery, AFailureAfterTheUnblockPutsTheBlockBackFirst) {
    const std::string once = scratch + "/failed-once";
    // The first run of the action fails, a later one succeeds.
    const std::string firstTime = "[ -e " + once + " ] && exit 0; : > " + once + "; ";
    const std::string notFound = "exec: \"resolvectl\": executable file not found in $PATH";
    const std::string tooMany = "fork/exec " + bin() + "/systemctl: too many open files";
    const struct {
        std::string name;
        std::string systemctl;
        bool resolvectl;  // a stand-in resolvectl in PATH
        std::vector<std::string> through;
        std::string out;
        std::vector<std::string> reports;  // the first failure first
        std::string calls;
    } cases[] = {
        {"the restart exits 1", systemctlWith("dnsmasq", firstTime + "exit 1"), true, {},
         opening + improved, {"exit status 1"}, queries + restart + queries + restart},
        {"the restart exits 1, the re-block's too", systemctlWith("dnsmasq", "exit 1"), true, {},
         opening, {"exit status 1", "exit status 1"}, queries + restart + queries + restart},
        {"resolvectl missing", systemctlWith("systemd-resolved", ""), false, {}, opening,
         {notFound, notFound}, queries + queries},
        // As when systemd stops the unit sy runs in: SIGTERM to every process.
        {"the restart and sy terminated",
         systemctlWith("dnsmasq", firstTime + "kill -TERM $PPID; kill -TERM $$"), true, {},
         opening + improved, {"signal: terminated"}, queries + restart + queries + restart},
        // ulimit -n 8: the files of the failed start are closed before the
        // re-block, whose own reset then fails the same way.
        {"too few descriptors for a child", systemctlWith("dnsmasq", ""), true,
         {"/usr/bin/prlimit", "--nofile=8"}, opening, {tooMany, tooMany}, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        (void)unlink(once.c_str());
        writeFile("/etc/hosts", originalHosts + block);
        writeFile(log(), "");
        stub("systemctl", test.systemctl);
        if (!test.resolvectl) {
            ASSERT_EQ(unlink((bin() + "/resolvectl").c_str()), 0);
        }
        RunOptions options;
        options.through = test.through;
        options.path = test.resolvectl ? "" : bin();
        const Outcome result = run({"break"}, options);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(reported(result.err), test.reports) << result.err;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
        EXPECT_EQ(calls(), test.calls);
        stub("resolvectl", "");
    }
}

}  // namespace
