// `sy list` through the real binary: the list's location, its line rules
// and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

using ListCommand = SyTest;

TEST_F(ListCommand, PrintsEachLineWithOneLineFeed) {
    const std::string longest(65535, 'x');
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
        SCOPED_TRACE(test.list.substr(0, 40));
        writeList(test.list);
        const Outcome result = run({"list"});
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(ListCommand, PrintsALargeListWhole) {
    std::string list;
    for (int line = 0; line < 200000; ++line) {
        list += "host-" + std::to_string(line) + ".example\n";
    }
    writeList(list);
    const Outcome result = run({"list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == list);
}

TEST_F(ListCommand, FailsAfterTheLinesBeforeAnOverlongOne) {
    const std::string tooLong(65536, 'x');
    for (const std::string& list : {"a\nb\n" + tooLong + "\nc\n", "a\nb\n" + tooLong}) {
        writeList(list);
        const Outcome result = run({"list"});
        EXPECT_EQ(result.out, "a\nb\n");
        EXPECT_TRUE(result.err.ends_with(" read " + this->list() + ": line longer than 65535 bytes\n"))
            << result.err;
        EXPECT_EQ(result.status, 1);
    }
}

TEST_F(ListCommand, ReportsWhatKeepsItFromTheList) {
    ASSERT_EQ(unlink(list().c_str()), 0);
    Outcome result = run({"list"});
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(" open " + list() + ": no such file or directory\n")) << result.err;
    EXPECT_EQ(result.status, 1);

    ASSERT_EQ(mkdir(list().c_str(), 0755), 0);
    result = run({"list"});
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(" read " + list() + ": is a directory\n")) << result.err;
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(rmdir(list().c_str()), 0);

    // A list sy may not read: no read right for anyone, sy without the
    // capabilities that would override that.
    writeList("secret.example\n");
    ASSERT_EQ(chmod(list().c_str(), 0), 0);
    RunOptions powerless;
    powerless.powerless = true;
    result = run({"list"}, powerless);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(" open " + list() + ": permission denied\n")) << result.err;
    EXPECT_EQ(result.status, 1);
}

TEST_F(ListCommand, FindsTheListThroughHome) {
    RunOptions unset;
    unset.unsetHome = true;
    Outcome result = run({"list"}, unset);
    EXPECT_TRUE(result.err.ends_with(" open /.serenodyne_distractors: no such file or directory\n"))
        << result.err;

    RunOptions empty;
    empty.home = "";
    result = run({"list"}, empty);
    EXPECT_TRUE(result.err.ends_with(" open /.serenodyne_distractors: no such file or directory\n"))
        << result.err;

    RunOptions slash;
    slash.home = home() + "/";
    writeList("a.example\n");
    result = run({"list"}, slash);
    EXPECT_EQ(result.out, "a.example\n");
    ASSERT_EQ(unlink(list().c_str()), 0);
    result = run({"list"}, slash);
    EXPECT_TRUE(result.err.ends_with(" open " + home() + "//.serenodyne_distractors: no such file or directory\n"))
        << result.err;
}

}  // namespace
