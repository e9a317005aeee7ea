// The resolver cache reset after `sy improve`, against stand-in systemctl
// and resolvectl: which calls are made, and how their ends are read.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

using expected::improved;
const std::string& queries = expected::bothQueries;
const std::string restart = "systemctl restart dnsmasq\n";
const std::string flush = "resolvectl flush-caches\n";

// A stand-in systemctl whose queries answer with these shell commands.
std::string answering(const std::string& dnsmasq, const std::string& resolved,
                      const std::string& restartEnd = "exit 0") {
    return "case \"$1 $2\" in\n"
           "'is-active dnsmasq') " + dnsmasq + ";;\n"
           "'is-active systemd-resolved') " + resolved + ";;\n"
           "'restart dnsmasq') " + restartEnd + ";;\n"
           "esac\n";
}

const std::string inactive = "echo inactive; exit 3";
const std::string activeLine = "echo active; echo noise >&2";
const std::string activeBare = "printf active";

using DnsCacheReset = SyTest;

TEST_F(DnsCacheReset, FlushesTheActiveCache) {
    const struct {
        std::string name;
        std::string systemctl;
        std::string resolvectl;
        std::string calls;
        std::string error;  // the report; empty: success, with the message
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
         "systemctl is-active dnsmasq\n", "signal: terminated"},
        {"restart fails", answering(activeLine, inactive, "exit 5"), "", queries + restart,
         "exit status 5"},
        {"flush fails", answering(inactive, activeLine), "exit 1\n", queries + flush,
         "exit status 1"},
        {"flush killed", answering(inactive, activeLine), "kill -KILL $$\n", queries + flush,
         "signal: killed"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        stub("systemctl", test.systemctl);
        stub("resolvectl", test.resolvectl);
        writeFile(log(), "");
        const Outcome result = run({"improve"});
        EXPECT_EQ(calls(), test.calls);
        if (test.error.empty()) {
            EXPECT_EQ(result.out, improved);
            expectClean(result);
        } else {
            EXPECT_EQ(result.out, "");
            expectFatal(result, test.error);
        }
    }
}

// What a PATH directory holds under the name systemctl.
enum class Entry { none, standIn, directory, unexecutable, notAProgram };

TEST_F(DnsCacheReset, FindsSystemctlInAbsolutePathEntriesOnly) {
    // The working directory, and a directory named relative to it, hold a
    // systemctl that leaves a trace; no PATH entry may reach them.
    const std::string trace = scratch + "/ran-from-working-directory";
    const std::string relative = scratch + "/relative";
    const std::string other = scratch + "/other";
    for (const std::string& dir : {relative, other}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    for (const std::string& dir : {scratch, relative}) {
        writeFile(dir + "/systemctl", "#!/bin/sh\n: > " + trace + "\nprintf active\n", 0755);
    }
    const std::string standIn = readFile(bin() + "/systemctl");
    const std::string otherStandIn =
        "#!/bin/sh\necho \"systemctl $*\" >> " + log() + "\necho inactive; exit 3\n";
    const struct {
        std::string name;
        std::string path;  // BIN and OTHER stand for the two directories
        Entry inBin;
        Entry inOther;
        std::string error;  // the report; empty: success, with the message
        std::string calls;
    } cases[] = {
        // No service manager: nothing to reset.
        {"missing", "BIN", Entry::none, Entry::none, "", ""},
        {"empty entry first", ":BIN", Entry::none, Entry::none, "", ""},
        {"empty entry last", "BIN:", Entry::none, Entry::none, "", ""},
        {"only empty entries", "::", Entry::none, Entry::none, "", ""},
        {"dot", ".:BIN", Entry::none, Entry::none, "", ""},
        {"relative directory", "relative:./relative:BIN", Entry::none, Entry::none, "", ""},
        {"a directory is passed over", "BIN:OTHER", Entry::directory, Entry::standIn, "",
         queries},
        {"an executable one after one that is not", "BIN:OTHER", Entry::unexecutable,
         Entry::standIn, "", queries},
        // Found but not startable: the system's reason.
        {"not executable", "BIN:OTHER", Entry::none, Entry::unexecutable,
         "fork/exec OTHER/systemctl: permission denied", ""},
        {"not a program", ":BIN:OTHER", Entry::none, Entry::notAProgram,
         "fork/exec OTHER/systemctl: exec format error", ""},
    };
    char* const workingDirectory = getcwd(nullptr, 0);
    ASSERT_NE(workingDirectory, nullptr);
    ASSERT_EQ(chdir(scratch.c_str()), 0);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        for (const auto& [dir, entry] : {std::pair{bin(), test.inBin}, {other, test.inOther}}) {
            const std::string file = dir + "/systemctl";
            (void)unlink(file.c_str());
            (void)rmdir(file.c_str());
            switch (entry) {
            case Entry::none:
                break;
            case Entry::standIn:
                writeFile(file, dir == bin() ? standIn : otherStandIn, 0755);
                break;
            case Entry::directory:
                ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
                break;
            case Entry::unexecutable:
                writeFile(file, otherStandIn, 0644);
                break;
            case Entry::notAProgram:
                writeFile(file, "not a program\n", 0755);
                break;
            }
        }
        writeFile(log(), "");
        RunOptions options;
        // No /usr/bin: this machine may have a real systemctl there.
        options.path = test.path;
        for (const auto& [name, dir] : {std::pair{"BIN", bin()}, {"OTHER", other}}) {
            for (size_t at; (at = options.path.find(name)) != std::string::npos;) {
                options.path.replace(at, std::string_view(name).size(), dir);
            }
        }
        std::string error = test.error;
        if (const size_t at = error.find("OTHER"); at != std::string::npos) {
            error.replace(at, 5, other);
        }
        const Outcome result = run({"improve"}, options);
        EXPECT_FALSE(exists(trace));
        EXPECT_EQ(calls(), test.calls);
        if (error.empty()) {
            EXPECT_EQ(result.out, improved);
            expectClean(result);
        } else {
            EXPECT_EQ(result.out, "");
            expectFatal(result, error);
        }
    }
    EXPECT_EQ(chdir(workingDirectory), 0);
    free(workingDirectory);
}

TEST_F(DnsCacheReset, AMissingResolvectlIsAFailure) {
    stub("systemctl", answering(inactive, activeLine));
    ASSERT_EQ(unlink((bin() + "/resolvectl").c_str()), 0);
    RunOptions onlyStandIns;
    onlyStandIns.path = bin();
    const Outcome result = run({"improve"}, onlyStandIns);
    expectFatal(result, "exec: \"resolvectl\": executable file not found in $PATH");
    EXPECT_EQ(result.out, "");
}

// Restores the test process's signal state when it goes.
struct SignalState {
    sigset_t mask {};
    struct sigaction interrupt {};
    SignalState() {
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        sigaction(SIGINT, nullptr, &interrupt);
    }
    ~SignalState() {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        sigaction(SIGINT, &interrupt, nullptr);
    }
};

TEST_F(DnsCacheReset, ChildrenGetTheNullDeviceAndNothingElseOfTheProgram) {
    // Each call records its standard input, its open files, its signal
    // state and its process group beside sy's; what it prints goes nowhere.
    const std::string probe =
        // Builtins first: a shell that waits for a command blocks signals.
        "{ while read -r key value; do case $key in Sig[BI]*) echo \"$key\t$value\";; esac\n"
        "  done < /proc/$$/status\n"
        "  for fd in /proc/$$/fd/*; do echo \"${fd##*/} $(readlink $fd)\"; done\n"
        "  echo \"home $HOME\"\n"
        "  read -r _ _ _ _ own _ < /proc/$$/stat; read -r _ _ _ _ sy _ < /proc/$PPID/stat\n"
        "  echo \"group $own of $$, sy's $sy\"; } >> " + scratch + "/probe\necho noise >&2\n";
    stub("systemctl", probe + answering(inactive, activeLine));
    stub("resolvectl", probe);
    Outcome result;
    // sy's own standard input is a pipe with something to read: the
    // children must not get it.
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(write(input[1], "y\n", 2), 2);
    RunOptions options;
    options.stdinFd = input[0];
    {
        // sy starts as a job of a script would: SIGINT ignored, and here
        // SIGTERM blocked too; its children must have neither.
        const SignalState saved;
        signal(SIGINT, SIG_IGN);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        result = run({"improve"}, options);
    }
    close(input[0]);
    close(input[1]);
    EXPECT_EQ(result.out, improved);
    EXPECT_EQ(result.err, "");
    const std::string seen = readFile(scratch + "/probe");
    EXPECT_EQ(seen.find("hosts"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("serenodyne"), std::string::npos) << seen;
    EXPECT_NE(seen.find("home " + home() + "\n"), std::string::npos) << seen;
    // Three calls, each with the null device as standard input, nothing
    // ignored or blocked, and the leader of a process group of its own.
    const auto count = [&seen](const std::string& line) {
        size_t found = 0;
        for (size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1)) {
            ++found;
        }
        return found;
    };
    EXPECT_EQ(count("0 /dev/null\n"), 3U) << seen;
    EXPECT_EQ(count("SigIgn:\t"), 3U) << seen;
    for (size_t at = seen.find("SigIgn:\t"); at != std::string::npos;
         at = seen.find("SigIgn:\t", at + 1)) {
        // The C library's own two real-time signals (32 and 33) are not
        // sy's to set, and may show as ignored; no standard signal may.
        const unsigned long long ignored = strtoull(seen.c_str() + at + 8, nullptr, 16);
        EXPECT_EQ(ignored & 0x7fffffffULL, 0U) << seen.substr(at, 25);
    }
    EXPECT_EQ(count("SigBlk:\t0000000000000000\n"), 3U) << seen;
    EXPECT_EQ(count("group "), 3U) << seen;
    for (size_t at = seen.find("group "); at != std::string::npos; at = seen.find("group ", at + 1)) {
        const std::string line = seen.substr(at, seen.find('\n', at) - at);
        unsigned own = 0;
        unsigned pid = 0;
        unsigned syGroup = 0;
        ASSERT_EQ(sscanf(line.c_str(), "group %u of %u, sy's %u", &own, &pid, &syGroup), 3) << line;
        EXPECT_EQ(own, pid) << line;
        EXPECT_NE(own, syGroup) << line;
    }
}

}  // namespace
