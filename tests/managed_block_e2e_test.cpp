// `sy improve` and `sy lose` through the real binary against the test's own
// /etc/hosts: exact round trips, the failures that leave it as it was,
// closed standard streams, and what a break checks before it starts and
// does at its end.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/mount.h>
#include <unistd.h>

#include "expected_texts.h"
#include "integrity.h"
#include "sandbox.h"

namespace {

using expected::blockOf;
using expected::bothQueries;
using expected::defaultBlock;
using expected::improved;
using expected::lost;
using expected::marker;

using Blocking = SyTest;

TEST_F(Blocking, ImproveThenLoseRestoresTheFileExactly) {
    const std::vector<std::string> hostsFiles = {originalHosts, "127.0.0.1 localhost", "",
                                                 "a\r\nb\r\n", "x\n\n\n"};
    const struct {
        std::string list;
        std::vector<std::string> hosts;
    } lists[] = {
        {"", {}},
        {"a.example\nb.example\n", {"a.example", "b.example"}},
        {"a.example\r\nb.example", {"a.example", "b.example"}},
        {"\n trailing \t\n", {"", " trailing \t"}},
    };
    for (const std::string& before : hostsFiles) {
        for (const auto& list : lists) {
            SCOPED_TRACE("hosts [" + before + "] list [" + list.list + "]");
            writeFile("/etc/hosts", before);
            writeList(list.list);
            Outcome result = run({"improve"});
            EXPECT_EQ(result.out, improved);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(readFile("/etc/hosts"), before + blockOf(list.hosts));
            result = run({"lose"});
            EXPECT_EQ(result.out, lost);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(readFile("/etc/hosts"), before);
        }
    }
}

TEST_F(Blocking, LoseRemovesEveryBlock) {
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock + defaultBlock);
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);

    // A block cut short by a failure: its marker takes the rest along.
    writeFile("/etc/hosts", originalHosts + marker + "127.0.0.1\tx\n");
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, LoseWithoutABlockLeavesTheFileAlone) {
    const struct stat before = statOf("/etc/hosts");
    const Outcome result = run({"lose"});
    EXPECT_EQ(result.out, lost);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(calls(), bothQueries);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, FailuresLeaveTheHostsFileAsItWas) {
    const std::string tooLong(65536, 'x');
    const struct {
        std::string name;
        std::string list;  // "-": no list at all; "/": a directory
        std::vector<std::string> args;
        bool rights;
        std::string hosts;
        std::string error;
    } cases[] = {
        // No rights: the hosts file fails before the (missing) list is read.
        {"improve without rights", "-", {"improve"}, false, originalHosts,
         "open /etc/hosts: permission denied"},
        {"lose without rights", "", {"lose"}, false, originalHosts + defaultBlock,
         "open /etc/hosts: permission denied"},
        {"missing list", "-", {"improve"}, true, originalHosts,
         "open " + list() + ": no such file or directory"},
        {"list is a directory", "/", {"improve"}, true, originalHosts,
         "read " + list() + ": is a directory"},
        {"third line too long", "a\nb\n" + tooLong + "\nc\n", {"improve"}, true, originalHosts,
         "read " + list() + ": line 3 is longer than 253 bytes"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.hosts);
        unlink(list().c_str());
        rmdir(list().c_str());
        if (test.list == "/") {
            ASSERT_EQ(mkdir(list().c_str(), 0755), 0);
        } else if (test.list != "-") {
            writeList(test.list);
        }
        writeFile(log(), "");
        const Outcome result = run(test.args, test.rights ? RunOptions{} : withoutRights());
        EXPECT_EQ(result.out, "");
        expectFatal(result, test.error);
        EXPECT_EQ(readFile("/etc/hosts"), test.hosts);
        EXPECT_EQ(calls(), "");
    }
    rmdir(list().c_str());
}

// The hosts file never passes 32 MiB with a block: past that Chromium
// ignores it. It is the resulting file that counts, a block already there
// included; a break checks it before it lifts the block.
TEST_F(Blocking, NoBlockTakesTheHostsFilePast32MiB) {
    constexpr size_t most = size_t{32} << 20;
    const std::string refused = "write /etc/hosts: larger than 33554432 bytes with the block";
    // The hosts file before, of a size that gives exactly `size` with the
    // default block.
    const auto before = [](size_t size) {
        const size_t filler = size - originalHosts.size() - defaultBlock.size();
        return originalHosts + "#" + std::string(filler - 2, 'x') + "\n";
    };
    writeList("distractor.example\nsecond.example\n");
    const struct {
        const char* name;
        std::string hosts;
        std::vector<std::string> args;
        bool done;
    } cases[] = {
        {"to exactly 32 MiB", before(most), {"improve"}, true},
        {"to a byte more", before(most + 1), {"improve"}, false},
        {"a break that would end a byte past it", before(most + 1) + defaultBlock, {"break"},
         false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.hosts);
        const Outcome result = run(test.args);
        if (test.done) {
            expectClean(result);
            EXPECT_EQ(readFile("/etc/hosts"), test.hosts + defaultBlock);
        } else {
            expectFatal(result, refused);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(readFile("/etc/hosts"), test.hosts);
        }
    }
    // Stacked: a 20 MiB list's block fits once, not twice.
    std::string big;
    for (size_t line = 0; big.size() < (size_t{20} << 20); ++line) {
        big += "host-" + std::to_string(line) + ".a-long-name-of-a-distracting-site.example\n";
    }
    writeList(big);
    writeFile("/etc/hosts", originalHosts);
    expectClean(run({"improve"}));
    const std::string once = readFile("/etc/hosts");
    for (int again = 0; again < 2; ++again) {
        expectFatal(run({"improve"}), refused);
    }
    EXPECT_EQ(readFile("/etc/hosts"), once);
    EXPECT_LE(once.size(), most);
}

// The block holds the list as it was when opened: lines appended while it
// is read (see growing_list_shim.cpp) wait for the next run.
TEST_F(Blocking, TheListIsReadUpToItsSizeWhenOpened) {
    RunOptions shim;
    shim.env = {std::string("LD_PRELOAD=") + GROWING_LIST_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    expectClean(run({"improve"}, shim));
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
    EXPECT_EQ(readFile(list()), "distractor.example\nsecond.example\ngrown.example\n");
}

// getent answers through the system resolver, which reads /etc/hosts.
std::string resolve(const std::string& host) {
    return outputOf("getent hosts " + host + " 2>&1");
}

TEST_F(Blocking, TheSystemResolverAnswersLoopbackWhileBlocked) {
    EXPECT_EQ(resolve("distractor.example"), "");
    ASSERT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(resolve("distractor.example"), "127.0.0.1       distractor.example\n");
    ASSERT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(resolve("distractor.example"), "");
}


TEST_F(Integrity, ClosedStandardStreamsNeverReachAFile) {
    const std::string badList = "a\nb## MANAGED BY SERENODYNE ##\n";
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::vector<int> closed;
        std::string list;  // "" keeps the default list
        std::string before;
        std::string after;
        int status;
    } cases[] = {
        {"improve >&-", {"improve"}, {1}, "", originalHosts, originalHosts + defaultBlock, 0},
        {"improve >&- 2>&-", {"improve"}, {1, 2}, "", originalHosts, originalHosts + defaultBlock, 0},
        {"failing improve 2>&-", {"improve"}, {2}, badList, originalHosts, originalHosts, 1},
        {"failing improve >&- 2>&-", {"improve"}, {1, 2}, badList, originalHosts, originalHosts, 1},
        {"failing improve <&- >&- 2>&-", {"improve"}, {0, 1, 2}, badList, originalHosts, originalHosts, 1},
        {"lose >&- 2>&-", {"lose"}, {1, 2}, "", originalHosts + defaultBlock, originalHosts, 0},
        {"break >&-", {"break"}, {1}, "", originalHosts + defaultBlock, originalHosts + defaultBlock, 0},
        {"break >&- 2>&-", {"break"}, {1, 2}, "", originalHosts + defaultBlock,
         originalHosts + defaultBlock, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.before);
        writeList(test.list.empty() ? "distractor.example\nsecond.example\n" : test.list);
        writeFile("/run/sy.lock", "", 0600);
        RunOptions options;
        options.closed = test.closed;
        const Outcome result = run(test.args, options);
        EXPECT_EQ(result.status, test.status);
        EXPECT_EQ(readFile("/etc/hosts"), test.after);
        EXPECT_EQ(readFile("/run/sy.lock"), "");
        EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
    }
}


TEST_F(Integrity, AListLineEndingInTheMarkerChangesNothing) {
    const struct {
        std::string list;
        int line;
    } cases[] = {
        {"a\nevil## MANAGED BY SERENODYNE ##\nb\n", 2},
        {"## MANAGED BY SERENODYNE ##", 1},
        {"a\nb\nc## MANAGED BY SERENODYNE ##\r\n", 3},  // its carriage return is not part of it
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.list);
        writeList(test.list);
        for (const char* command : {"improve", "break"}) {
            const Outcome result = run({command});
            expectFatal(result, "read " + list() + ": line " + std::to_string(test.line) +
                                    " ends with the marker ## MANAGED BY SERENODYNE ##");
            EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        }
    }
    // The marker inside a line, or with a blank after it, is an ordinary host.
    writeList("x## MANAGED BY SERENODYNE ## \n## MANAGED BY SERENODYNE ##x\n");
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}


// A break checks first that it can end; at its end a list that can no
// longer be read has the start's block put back.
TEST_F(Integrity, ABreakStartsOnlyWhenItCanEnd) {
    const struct {
        std::string name;
        bool removeList;
        bool readOnlyHosts;
        bool sizeLimited;  // ulimit -f leaves room for the unblock, not the re-block
        std::string error;
    } cases[] = {
        {"missing list", true, false, false, "open " + list() + ": no such file or directory"},
        {"hosts file not writable", false, true, false, "open /etc/hosts: read-only file system"},
        {"file-size limit", false, false, true, "write /etc/hosts: file too large"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts + defaultBlock);
        writeList("distractor.example\nsecond.example\n");
        if (test.removeList) {
            ASSERT_EQ(unlink(list().c_str()), 0);
        }
        if (test.readOnlyHosts) {
            ASSERT_EQ(mount("/etc/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
            ASSERT_EQ(mount(nullptr, "/etc/hosts", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        RunOptions options;
        if (test.sizeLimited) {
            const size_t limit = originalHosts.size() + defaultBlock.size() + 10;
            options.through = {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit)};
        }
        const Outcome result = runWithin({"break", "--minutes", "5"}, 3000, options);
        if (test.readOnlyHosts) {
            umount2("/etc/hosts", MNT_DETACH);
        }
        EXPECT_EQ(result.out, "");  // no opening lines, no tick
        expectFatal(result, test.error);
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
        EXPECT_EQ(calls(), "");
    }
}

// Running out of memory is a fatal report like any other failure, not the
// C++ runtime's own text and an abort. AddressSanitizer's allocator reports
// it itself and ends the program, so this runs in a plain build only.
#ifndef __SANITIZE_ADDRESS__
TEST_F(Integrity, RunningOutOfMemoryIsAReport) {
    writeFile("/etc/hosts", originalHosts + defaultBlock);
    writeLongList(2000000);  // a block of about 60 MB, which a break holds whole
    RunOptions options;
    options.through = {"/usr/bin/prlimit", "--as=" + std::to_string(64 << 20)};
    const Outcome result = runWithin({"break", "--minutes", "5"}, 10000, options);
    expectFatal(result, "cannot allocate memory");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
}
#endif

TEST_F(Integrity, ABreakEndsWithTheListAsItIsThenOrAsItWas) {
    const struct {
        std::string name;
        std::string newList;  // "-": removed during the break
        std::string after;
        int status;
    } cases[] = {
        {"list changed", "third.example\n", originalHosts + blockOf({"third.example"}), 0},
        {"list removed", "-", originalHosts + defaultBlock, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts);
        writeList("distractor.example\nsecond.example\n");
        RunOptions options;
        options.ownGroup = true;
        Started child = start({"break", "--minutes", "1"}, options);
        const std::string seen = readUntil(child.out, "seconds remaining");
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
        if (test.newList == "-") {
            ASSERT_EQ(unlink(list().c_str()), 0);
        } else {
            writeList(test.newList);
        }
        kill(child.pid, SIGINT);
        const Outcome result = finish(child);
        EXPECT_EQ(result.status, test.status);
        EXPECT_EQ((seen + result.out).ends_with(expected::welcome), test.status == 0);
        EXPECT_EQ(readFile("/etc/hosts"), test.after);
        if (test.status == 1) {
            expectFatal(result, "open " + list() + ": no such file or directory");
        } else {
            expectClean(result);
        }
    }
}

}  // namespace
