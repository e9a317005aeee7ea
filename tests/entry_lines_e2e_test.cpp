// Which list lines may become entries of /etc/hosts: one that a resolver
// could read as more than names for 127.0.0.1 is refused with its line
// number before anything is written; harmless ones go in byte for byte.
// Checked against real resolvers: musl's, through a client built with
// musl-gcc, and glibc's, through getent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

const std::string muslResolve = MUSL_RESOLVE;

class EntryLines : public SyTest {
protected:
    void SetUp() override {
        // Only the hosts file answers: glibc asks nothing else, and musl's
        // DNS query, to a loopback port where nothing listens, gives up at
        // once. In the test's own /etc (resolv.conf may be a symlink into
        // /run).
        ownEtc = {{"nsswitch.conf", "hosts: files\n"},
                  {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:0 attempts:1\n"}};
        SyTest::SetUp();
    }
};

// "NAME ADDRESS" pairs a resolver gives for names, one a line.
std::set<std::string> answers(const std::string& output) {
    std::set<std::string> pairs;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            pairs.insert(line);
        }
    }
    return pairs;
}

// glibc's answers in the same form: getent prints the address, then the
// names of the entry.
std::string glibcAnswers(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        const std::string found = outputOf("getent hosts '" + name + "' 2>/dev/null");
        std::istringstream lines(found);
        for (std::string address, rest; lines >> address && std::getline(lines, rest);) {
            out += name + " " + address + "\n";
        }
    }
    return out;
}

std::string muslAnswers(const std::vector<std::string>& names) {
    std::string command = muslResolve;
    for (const std::string& name : names) {
        command += " '" + name + "'";
    }
    return outputOf(command);
}

const std::string forged = "1.2.3.4\tbank.example";
const std::string label63(63, 'a');
const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');

TEST_F(EntryLines, ResolversFindOnlyTheListsNamesAtTheLoopback) {
    if (muslResolve.empty()) {
        if (underCi()) {
            FAIL() << "musl-gcc must be installed under CI (scripts/install-deps test)";
        }
        GTEST_SKIP() << "musl-gcc is not installed (scripts/install-deps test installs it)";
    }
    const struct {
        const char* name;
        std::string list;
        std::vector<std::string> held;  // names the list holds; the resolvers find each
    } cases[] = {
        // musl reads a hosts line into 512 bytes: the rest of a longer one
        // would be read as a line of its own.
        {"a line past musl's 512 bytes", "ok.example\n" + std::string(501, '0') + forged + "\n", {}},
        {"a line feed's stand-ins", "ok.example\x0b" + forged + "\n", {}},
        {"a carriage return inside", "ok.example\r" + forged + "\r\n", {}},
        {"a NUL", std::string("ok.example\0 ", 12) + forged + "\n", {}},
        {"a form feed", "ok.example\f" + forged + "\n", {}},
        {"a URL", "https://bank.example/login\n", {}},
        // Refused lines can stand anywhere: the block is all or nothing.
        {"a bad last line", "ok.example\n" + std::string(300, 'x') + " bank.example", {}},
        // Several names, a comment, blanks, CRLF: all names for 127.0.0.1.
        {"harmless lines", "#" + forged + "\n\n \t\nok.example  other.example\tbank.example\r\n",
         {"ok.example", "other.example", "bank.example"}},
        {"the longest name", longest + "\n", {longest}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts);
        writeList(test.list);
        const Outcome result = run({"improve"});
        EXPECT_EQ(result.status, test.held.empty() ? 1 : 0) << result.err;
        std::set<std::string> expected;
        for (const std::string& name : test.held) {
            expected.insert(name + " 127.0.0.1");
        }
        const std::vector<std::string> probes = {"ok.example", "other.example", "bank.example",
                                                 longest};
        EXPECT_EQ(answers(muslAnswers(probes)), expected);
        EXPECT_EQ(answers(glibcAnswers(probes)), expected);
    }
}

TEST_F(EntryLines, RefusesEachKindOfLineWithItsNumber) {
    const std::string start = "#\r\n\nok.example\n";  // lines 1 to 3
    const struct {
        std::string line;
        std::string why;
    } cases[] = {
        {std::string(254, 'x'), "is longer than 253 bytes"},
        {std::string(253, 'x') + "\r\r", "is longer than 253 bytes"},
        {std::string(70000, 'x'), "is longer than 253 bytes"},
        {std::string(1, '\0'), "holds a control byte"},
        {"a\x1f" "b", "holds a control byte"},
        {"a\x7f", "holds a control byte"},
        {"a\rb", "holds a control byte"},
        {"a\r\r", "holds a control byte"},
        {"\x1b[31mred.example", "holds a control byte"},
        {"news.example.com/path", "holds a /: a URL or a path is no host name"},
        {"https://news.example.com", "holds a /: a URL or a path is no host name"},
        {"x" + expected::marker.substr(0, expected::marker.size() - 1),
         "ends with the marker ## MANAGED BY SERENODYNE ##"},
    };
    const std::string blocked = originalHosts + expected::defaultBlock;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line.substr(0, 40));
        const std::string list = start + test.line + "\nlater.example/\n";
        const std::string failure = " read " + this->list() + ": line 4 " + test.why + "\n";
        // improve refuses before it writes; a break, before it unblocks.
        for (const char* command : {"improve", "break"}) {
            SCOPED_TRACE(command);
            writeFile("/etc/hosts", blocked);
            writeList(list);
            writeFile(log(), "");
            const Outcome result = run({command});
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(result.err.ends_with(failure)) << result.err;
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(readFile("/etc/hosts"), blocked);
            EXPECT_EQ(calls(), "");
        }
        // list shows every line as it is read: one carriage return before
        // the line feed is the line end's.
        if (test.line.size() <= 65535) {
            std::string shown = test.line;
            if (shown.ends_with('\r')) {
                shown.pop_back();
            }
            const Outcome listed = run({"list"});
            EXPECT_EQ(listed.out, "#\n\nok.example\n" + shown + "\nlater.example/\n");
            EXPECT_EQ(listed.status, 0);
        }
    }
}

TEST_F(EntryLines, KeepsHarmlessLinesByteForByte) {
    const std::string name253(253, 'n');
    writeList("# a comment, 1.2.3.4 bank.example\r\n\n \t \nwww.example.com example.com\t\xc3\xa9.example\r\n" +
              name253 + "\r\nlast.example");
    const Outcome result = run({"improve"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("/etc/hosts"),
              originalHosts + expected::blockOf({"# a comment, 1.2.3.4 bank.example", "", " \t ",
                                                 "www.example.com example.com\t\xc3\xa9.example",
                                                 name253, "last.example"}));
}

}  // namespace
