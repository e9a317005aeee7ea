// `sy break` when something fails once the block is lifted: the block goes
// back before the failure is reported, and the block read at the start
// goes back when the list's own no longer fits; the end reads the list with
// the rights decided at the start.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::blockOf;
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

TEST_F(BreakRecovery, AGrownListThatDoesNotFitPutsTheStartBlockBack) {
    // The list grows while the block is lifted (the stand-in's unblock
    // query writes it) to a block of about 60 kB, more than there is room
    // for; the block read at the start is far smaller.
    std::string longList;
    for (int line = 0; line < 3000; ++line) {
        longList += "host-" + std::to_string(line) + ".example\n";
    }
    const std::string grown = scratch + "/grown";
    writeFile(grown, longList);
    const std::string before = originalHosts + std::string(20000, '#') + "\n";
    const std::string noRoom = "write /etc/hosts: no space left on device";
    const std::string fill = "head -c 32768 /dev/zero > /etc/filler; ";
    const struct {
        std::string name;
        bool sizeLimited;    // by ulimit -f, else on a small file system
        std::string during;  // what else the unblock query does
        std::vector<std::string> reports;
        std::string hosts;
        std::string calls;
    } cases[] = {
        {"on a small file system", false, "", {noRoom}, before + block, queries + queries},
        {"under a file-size limit", true, "", {"write /etc/hosts: file too large"}, before + block,
         queries + queries},
        // Filled meanwhile: the start block has no room either, and the
        // report says the break ends without one.
        {"with no room for the start block", false, fill,
         {noRoom, noRoom, "/etc/hosts is left without the block"}, before, queries},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeList("distractor.example\nsecond.example\n");
        RunOptions options;
        if (test.sizeLimited) {
            options.through = {"/usr/bin/prlimit",
                               "--fsize=" + std::to_string(before.size() + block.size() + 4096)};
        } else {
            mountOverEtc(etcMounts, "sy-small", "tmpfs", "size=64k");
        }
        writeFile("/etc/hosts", before + block);
        writeFile(log(), "");
        stub("systemctl", "if ! grep -q MANAGED /etc/hosts; then " + test.during + "cp " + grown +
                              " " + list() + "; fi\necho inactive; exit 3\n");
        const Outcome result = run({"break"}, options);
        EXPECT_EQ(result.out, opening + lost);
        EXPECT_EQ(reported(result.err), test.reports) << result.err;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(readFile("/etc/hosts"), test.hosts);
        EXPECT_EQ(calls(), test.calls);
        if (!test.sizeLimited) {
            umount2("/etc", MNT_DETACH);
            --etcMounts;
        }
    }
}

// A break decides at its start whose rights read the list, and its end
// reads it with those, whatever changes meanwhile: here HOME passes to
// another owner, and the list becomes root's alone. The end comes after the
// countdown, or at once when the unblock's reset fails (the restart exits
// 1 the first time, having made the change itself).
TEST_F(BreakRecovery, TheEndReadsTheListWithTheRightsOfTheStart) {
    SY_NEEDS_SECOND_USER();
    constexpr uid_t user = 4242;
    const std::string denied = "open " + list() + ": permission denied";
    const std::string once = scratch + "/failed-once";
    const std::string startBlock = blockOf({"start.example"});
    const std::string endBlock = blockOf({"end.example"});
    const struct {
        std::string name;
        bool countdown;     // else the unblock's reset fails
        uid_t startOwner;   // of HOME and of the list at the start
        uid_t endOwner;     // of HOME at the end
        std::string block;  // in the hosts file afterwards
        std::vector<std::string> reports;
    } cases[] = {
        // The user's rights still: root's list is not theirs to read.
        {"after the countdown, HOME the user's, then root's", true, user, 0, startBlock,
         {denied}},
        // Root's rights still: root's own list, of root's own HOME at the start.
        {"after the countdown, HOME root's, then the user's", true, 0, user, endBlock, {}},
        {"after a failed unblock, HOME the user's, then root's", false, user, 0, startBlock,
         {"exit status 1", denied}},
        {"after a failed unblock, HOME root's, then the user's", false, 0, user, endBlock,
         {"exit status 1"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        (void)unlink(once.c_str());
        writeFile("/etc/hosts", originalHosts);
        (void)unlink(list().c_str());
        writeFile(list(), "start.example\n", 0600);
        ASSERT_EQ(chown(list().c_str(), test.startOwner, test.startOwner), 0);
        ASSERT_EQ(chown(home().c_str(), test.startOwner, test.startOwner), 0);
        const std::string change = "chown " + std::to_string(test.endOwner) + " " + home() +
                                   "; rm " + list() + "; echo end.example > " + list() +
                                   "; chmod 600 " + list();
        std::string out;
        Outcome result;
        if (test.countdown) {
            stub("systemctl", "echo inactive; exit 3\n");
            RunOptions options;
            options.ownGroup = true;
            Started child = start({"break", "--minutes", "1"}, options);
            out = readUntil(child.out, "seconds remaining");
            ASSERT_EQ(system(change.c_str()), 0);
            kill(child.pid, SIGINT);
            result = finish(child);
        } else {
            stub("systemctl",
                 systemctlWith("dnsmasq", "[ -e " + once + " ] && exit 0; : > " + once + "; " +
                                              change + "; exit 1"));
            result = run({"break"});
        }
        out += result.out;
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + test.block);
        EXPECT_EQ(reported(result.err), test.reports) << result.err;
        EXPECT_EQ(result.status, test.reports.empty() ? 0 : 1);
        const bool reblocked = test.block == endBlock;
        if (test.countdown) {
            EXPECT_EQ(out.ends_with(expected::welcome), reblocked) << out;
        } else {
            EXPECT_EQ(out, opening + (reblocked ? improved : "")) << out;
        }
    }
}

// Under a low descriptor limit the re-block of a list read by a child of
// the user's rights (HOME is another user's) fails for want of pipes; the
// start block needs fewer files, once the failed attempt's are closed.
TEST_F(BreakRecovery, TooFewDescriptorsForTheListPutTheStartBlockBack) {
    SY_NEEDS_SECOND_USER();
    ASSERT_EQ(chown(home().c_str(), 4242, 4242), 0);
    writeList("distractor.example\nsecond.example\n");
    for (const int limit : {7, 8, 9, 10}) {
        SCOPED_TRACE(limit);
        writeFile("/etc/hosts", originalHosts + block);
        RunOptions options;
        options.through = {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit)};
        const Outcome result = run({"break"}, options);
        const std::vector<std::string> reports = reported(result.err);
        EXPECT_EQ(result.status, 1);
        // At 7 and 8 the unblock's reset fails first, and so does the one
        // after the start block.
        EXPECT_NE(std::find(reports.begin(), reports.end(), "pipe2: too many open files"),
                  reports.end()) << result.err;
        EXPECT_EQ(std::find(reports.begin(), reports.end(), "/etc/hosts is left without the block"),
                  reports.end()) << result.err;
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
    }
}

// An unblock that fails leaves the block in: the failure is reported alone,
// with nothing put back and no reset. Here the hosts file is too large for
// its copy without the block to fit beside it.
TEST_F(BreakRecovery, AFailedUnblockPutsNothingBack) {
    mountOverEtc(etcMounts, "sy-small", "tmpfs", "size=64k");
    const std::string before = originalHosts + std::string(40000, '#') + "\n" + block;
    writeFile("/etc/hosts", before);
    writeFile(log(), "");
    const Outcome result = run({"break"});
    EXPECT_EQ(result.out, opening);
    EXPECT_EQ(reported(result.err),
              std::vector<std::string>{"write /etc/hosts: no space left on device"})
        << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile("/etc/hosts"), before);
    EXPECT_EQ(calls(), "");
}

// Under a low descriptor limit (ulimit -n 7 to 10) the restore at the end
// of the break, which holds more files at once than the unblock, fails
// for want of one once the old hosts file and the new one are open and the
// list's reader is to start; the start block still goes back, since what
// that attempt opened is closed first. Under the lowest limits the
// unblock's reset fails first, and the re-block takes the same course.
TEST_F(BreakRecovery, UnderALowDescriptorLimitTheStartBlockGoesBack) {
    SY_NEEDS_SECOND_USER();
    constexpr uid_t user = 4242;
    const std::string tooMany = "fork/exec " + bin() + "/systemctl: too many open files";
    const std::string noPipe = "pipe2: too many open files";
    const struct {
        int limit;
        std::string out;
        std::vector<std::string> reports;
    } cases[] = {
        {7, opening, {tooMany, noPipe, tooMany}},
        {8, opening, {tooMany, noPipe, tooMany}},
        {9, opening + lost, {noPipe}},
        {10, opening + lost, {noPipe}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.limit);
        writeFile("/etc/hosts", originalHosts + block);
        // Read by a child as its owner, who ran sudo.
        writeList("distractor.example\nsecond.example\n");
        ASSERT_EQ(chown(list().c_str(), user, user), 0);
        stub("systemctl", "echo inactive; exit 3\n");
        RunOptions options;
        options.through = {"/usr/bin/prlimit", "--nofile=" + std::to_string(test.limit)};
        options.env = {"SUDO_UID=" + std::to_string(user), "SUDO_GID=" + std::to_string(user),
                       "SUDO_USER=syuser"};
        const Outcome result = run({"break"}, options);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(reported(result.err), test.reports) << result.err;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + block);
    }
}

}  // namespace

// The start block counts against the hosts file's 32 MiB like any other:
// with a list whose block fits once, not twice, a break whose list block
// and start block both find another block in the file puts nothing back.
// Once through an `improve` during the unblock's reset, once through five
// breaks at the same time, whose unblocks all come before any restore.
TEST_F(BreakRecovery, AtTheCapNoBreakPutsItsBlockBack) {
    constexpr size_t most = size_t{32} << 20;
    std::vector<std::string> hosts;
    std::string bigList;
    for (size_t line = 0; bigList.size() + hosts.size() * 12 < (size_t{17} << 20); ++line) {
        hosts.push_back("host-" + std::to_string(line) + ".a-long-name-of-a-distracting-site.example");
        bigList += hosts.back() + "\n";
    }
    const std::string bigBlock = blockOf(hosts);
    ASSERT_LE(originalHosts.size() + bigBlock.size(), most);
    ASSERT_GT(originalHosts.size() + 2 * bigBlock.size(), most);
    writeList(bigList);
    const std::string refused = "write /etc/hosts: larger than 33554432 bytes with the block";

    writeFile("/etc/hosts", originalHosts);
    stub("systemctl", "if ! grep -q MANAGED /etc/hosts; then " + syBinary +
                          " improve >/dev/null; fi\necho inactive; exit 3\n");
    const Outcome result = run({"break"});
    EXPECT_EQ(result.out, opening + lost);
    EXPECT_EQ(reported(result.err),
              (std::vector<std::string>{refused, refused, "/etc/hosts is left without the block"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(readFile("/etc/hosts") == originalHosts + bigBlock);

    writeFile("/etc/hosts", originalHosts);
    stub("systemctl", "grep -q MANAGED /etc/hosts || sleep 1\necho inactive; exit 3\n");
    std::vector<Started> breaks;
    for (int run = 0; run < 5; ++run) {
        breaks.push_back(start({"break"}));
    }
    int restored = 0;
    for (Started& one : breaks) {
        const Outcome ended = finish(one);
        restored += ended.status == 0 ? 1 : 0;
        if (ended.status != 0) {
            EXPECT_EQ(reported(ended.err), (std::vector<std::string>{
                                               refused, refused,
                                               "/etc/hosts is left without the block"}));
        }
    }
    EXPECT_GE(restored, 1);
    const std::string after = readFile("/etc/hosts");
    EXPECT_LE(after.size(), most);
    EXPECT_TRUE(after == originalHosts + bigBlock);
}
