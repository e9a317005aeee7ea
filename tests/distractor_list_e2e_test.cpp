// `sy list` through the real binary: the list's location, its line rules
// and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "plain_split.h"
#include "sandbox.h"

namespace {

using ListCommand = SyTest;

TEST_F(ListCommand, PrintsEachLineWithOneLineFeed) {
    // The longest line that still prints; one byte more is the error
    // FailsAfterTheLinesBeforeAnOverlongOne expects.
    const std::string longest(65535, 'x');
    // Only one carriage return directly before a line feed belongs to the line end, so "a\r\r\n"
    // prints as "a\r\n", and one inside a line stays. A missing last line feed is added, yet an
    // empty list prints nothing rather than a blank line.
    const struct {
        std::string list;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a.example\nb.example", "a.example\nb.example\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\r\r\nb\rc\n", "a\r\nb\rc\n"},
        {"a\n\n\nb\n", "a\n\n\nb\n"},
        {" a \t\na\n", " a \t\na\n"},
        {longest + "\n", longest + "\n"},
    };
    for (const auto& test : cases) {
        // Cut to 40 bytes so that the longest case does not flood a failure report.
        SCOPED_TRACE(test.list.substr(0, 40));
        writeList(test.list);
        const Outcome result = run({"list"});
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    // The log is not cleared between cases, so this one check covers all the runs above.
    EXPECT_EQ(calls(), "");
}

TEST_F(ListCommand, PrintsALargeListWhole) {
    std::string list;
    // Comes to about 3.9 MB, far more than a pipe holds at once.
    for (int line = 0; line < 200000; ++line) {
        list += "host-" + std::to_string(line) + ".example\n";
    }
    writeList(list);
    const Outcome result = run({"list"});
    EXPECT_EQ(result.status, 0);
    // Compared as a bool so that a mismatch does not print both huge strings.
    EXPECT_TRUE(result.out == list);
}

TEST_F(ListCommand, FailsAfterTheLinesBeforeAnOverlongOne) {
    const std::string tooLong(65536, 'x');
    // The overlong line is tried with a line feed and another line after it, and as the unfinished
    // end of the file.
    for (const std::string& list : {"a\nb\n" + tooLong + "\nc\n", "a\nb\n" + tooLong}) {
        writeList(list);
        const Outcome result = run({"list"});
        EXPECT_EQ(result.out, "a\nb\n");
        // The loop variable hides the fixture's list(), hence this->.
        expectFatal(result, "read " + this->list() + ": line longer than 65535 bytes");
    }
}

TEST_F(ListCommand, ReportsWhatKeepsItFromTheList) {
    const struct {
        const char* what;
        void (*make)(const std::string& path);
        bool powerless;  // sy without the capabilities that override file modes
        std::string error;
    } cases[] = {
        {"missing", [](const std::string&) {}, false, "open LIST: no such file or directory"},
        {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
         false, "read LIST: is a directory"},
        {"no read right for anyone",
         [](const std::string& path) {
             writeFile(path, "secret.example\n");
             // Mode 0 does not stop a process whose capabilities override file modes, so this case
             // also needs powerless.
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         },
         true, "open LIST: permission denied"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // The case before may have left a directory or an unreadable file; remove_all takes
        // either, and accepts a path where nothing exists.
        std::filesystem::remove_all(list());
        test.make(list());
        RunOptions options;
        options.powerless = test.powerless;
        const Outcome result = run({"list"}, options);
        std::string error = test.error;
        // LIST stands for a path known only at run time; 4 is the length of that placeholder.
        error.replace(error.find("LIST"), 4, list());
        EXPECT_EQ(result.out, "");
        expectFatal(result, error);
    }
}

TEST_F(ListCommand, FindsTheListThroughHome) {
    writeList("a.example\n");
    // Unset and empty HOME both lead to this path in the root directory. A list does exist in the
    // fixture's home, so falling back to that home would show as output.
    const std::string missing = "open /.serenodyne_distractors: no such file or directory";
    const auto withHome = [](std::optional<std::string> home) {
        RunOptions options;
        // Keeps an unset HOME apart from an empty one: nullopt sets unsetHome, while "" passes on
        // an empty value.
        options.unsetHome = !home.has_value();
        options.home = std::move(home);
        return options;
    };
    const struct {
        const char* what;
        RunOptions options;
        bool listThere;
        std::string out;
        std::string error;  // the report, empty for none
    } cases[] = {
        {"unset", withHome(std::nullopt), true, "", missing},
        {"empty", withHome(""), true, "", missing},
        {"ending in a slash", withHome(home() + "/"), true, "a.example\n", ""},
        {"ending in a slash, no list", withHome(home() + "/"), false, "",
         "open " + home() + "//.serenodyne_distractors: no such file or directory"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Nothing writes the list again after this, so a row that needs it must come before the
        // one that removes it.
        if (!test.listThere) {
            ASSERT_EQ(unlink(list().c_str()), 0);
        }
        const Outcome result = run({"list"}, test.options);
        EXPECT_EQ(result.out, test.out);
        if (test.error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, test.error);
        }
    }
}

// Lines of every length up to the limit, with either line end, cut across
// the pieces the list is read in, and a last line without a line feed.
TEST_F(ListCommand, PrintsLinesCutAcrossTheReadPieces) {
    // The fixed seed gives the same list on each run, so a failure can be repeated.
    std::mt19937 random(20261221);
    std::string list;
    while (list.size() < 600000) {
        // About one line in eight may be long, at most 65534 bytes, so even with the carriage
        // return of a "\r\n" end it stays within the 65535 limit. The others are under 40 bytes,
        // which puts many line ends close together.
        const size_t length = random() % 8 == 0 ? random() % 65535 : random() % 40;
        list += std::string(length, static_cast<char>('a' + random() % 26));
        list += random() % 3 == 0 ? "\r\n" : "\n";
    }
    list += "last\r";
    ReadEnd::Kind end = ReadEnd::end;
    std::string expected;
    // The expected text comes from plainSplit, a second splitter, rather than from rules restated
    // here.
    for (const std::string& line : plainSplit(list, end)) {
        expected += line + '\n';
    }
    // Guards the expectation itself: had plainSplit stopped for another reason, the comparison
    // below would prove nothing about the whole list.
    ASSERT_EQ(end, ReadEnd::end);
    writeList(list);
    const Outcome result = run({"list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == expected);
}

// list reads a regular file, also through a link; a device is refused at
// once, as improve refuses it (a FIFO, a socket and a directory: see
// FileReplacement.StrangeFileTypesEndAtOnce).
TEST_F(ListCommand, ReadsOnlyARegularFile) {
    const std::string target = scratch + "/target";
    writeFile(target, "a.example\r\nb.example");
    const std::string notRegular = "open LIST: not a regular file";
    // Reading /dev/null would pass for an empty list, and /dev/zero never ends, so a run that read
    // before checking the type would show up in either row.
    const struct {
        const char* linkTo;
        std::string out;
        std::string error;
    } cases[] = {
        {"target", "a.example\nb.example\n", ""},
        {"/dev/null", "", notRegular},
        {"/dev/zero", "", notRegular},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.linkTo);
        // Removes the link and not what it points to, so the target file outlives its row.
        std::filesystem::remove(list());
        // A relative link would resolve from the directory of the link, not from scratch, so the
        // target is made absolute.
        const std::string to = test.linkTo[0] == '/' ? test.linkTo : scratch + "/" + test.linkTo;
        ASSERT_EQ(symlink(to.c_str(), list().c_str()), 0);
        const Outcome result = run({"list"});
        std::string error = test.error;
        if (!error.empty()) {
            error.replace(error.find("LIST"), 4, list());
        }
        EXPECT_EQ(result.out, test.out);
        if (error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, error);
        }
    }
}

}  // namespace
