#include "distractor_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Feeds data to the reader in pieces of at most chunk bytes and records
// the lines and the size of every read it asks for.
struct Feed {
    Feed(std::string bytes, size_t most) : data(std::move(bytes)), chunk(most) {}
    std::string data;
    size_t chunk;
    size_t at = 0;
    std::vector<size_t> asked;
    int failAfter = -1;  // a read error once this many bytes were handed out

    ssize_t operator()(char* buffer, size_t size) {
        asked.push_back(size);
        if (failAfter >= 0 && at >= static_cast<size_t>(failAfter)) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min({size, chunk, data.size() - at});
        memcpy(buffer, data.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    }
};

struct Lines {
    std::vector<std::string> lines;
    ReadEnd end;
};

Lines readAll(Feed& feed) {
    Lines result;
    result.end = readLines([&feed](char* buffer, size_t size) { return feed(buffer, size); },
                           [&result](std::string_view line) { result.lines.emplace_back(line); });
    return result;
}

using V = std::vector<std::string>;

TEST(ReadLines, SplitsByTheLineEndRules) {
    const struct {
        std::string data;
        V lines;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb\n", {"a\rb"}},
        {"last\r", {"last"}},
        {"\n\nx\n\n", {"", "", "x", ""}},
        {"\r\n", {""}},
        {" a b \t\n", {" a b \t"}},
        {"dup\ndup\n", {"dup", "dup"}},
        {std::string("n\0ul\n", 5), {std::string("n\0ul", 4)}},
    };
    for (const auto& test : cases) {
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "data [" << test.data << "] chunk " << chunk);
            Feed feed{test.data, chunk};
            const Lines got = readAll(feed);
            EXPECT_EQ(got.end.kind, ReadEnd::end);
            EXPECT_EQ(got.lines, test.lines);
        }
    }
}

TEST(ReadLines, TakesLinesUpToTheLimit) {
    const std::string longest(maxLineLength, 'x');
    const struct {
        std::string data;
        V lines;
        ReadEnd::Kind end;
    } cases[] = {
        {"a\n" + longest + "\nb\n", {"a", longest, "b"}, ReadEnd::end},
        {"a\n" + longest, {"a", longest}, ReadEnd::end},
        {"a\n" + longest.substr(1) + "\r\n", {"a", longest.substr(1)}, ReadEnd::end},
        {"a\n" + longest + "\r\n", {"a"}, ReadEnd::tooLong},
        {"a\nb\n" + longest + "x\nc\n", {"a", "b"}, ReadEnd::tooLong},
        {"a\nb\n" + longest + "x", {"a", "b"}, ReadEnd::tooLong},
    };
    for (const auto& test : cases) {
        for (size_t chunk : {size_t{1000}, size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "size " << test.data.size() << " chunk " << chunk);
            Feed feed{test.data, chunk};
            const Lines got = readAll(feed);
            EXPECT_EQ(got.end.kind, test.end);
            EXPECT_EQ(got.lines, test.lines);
        }
    }
}

TEST(ReadLines, GrowsItsBufferFrom4096To65536OnlyForLongLines) {
    Feed shortLines{std::string(100000, 'a') , 1 << 20};
    for (size_t at = 50; at < shortLines.data.size(); at += 51) {
        shortLines.data[at] = '\n';
    }
    readAll(shortLines);
    EXPECT_EQ(*std::max_element(shortLines.asked.begin(), shortLines.asked.end()), 4096U);

    Feed longLine{std::string(20000, 'a') + "\n", 1 << 20};
    readAll(longLine);
    EXPECT_EQ(longLine.asked.front(), 4096U);
    EXPECT_EQ(*std::max_element(longLine.asked.begin(), longLine.asked.end()), 32768U - 16384U);

    Feed tooLong{std::string(70000, 'a'), 1 << 20};
    EXPECT_EQ(readAll(tooLong).end.kind, ReadEnd::tooLong);
    EXPECT_EQ(tooLong.at, maxLineLength + 1);
}

TEST(ReadLines, StopsAtAReadErrorAfterTheCompleteLines) {
    Feed feed{"one\ntwo\nthr", 4};
    feed.failAfter = 10;
    const Lines got = readAll(feed);
    EXPECT_EQ(got.end.kind, ReadEnd::readError);
    EXPECT_EQ(got.end.error, EIO);
    EXPECT_EQ(got.lines, (V{"one", "two"}));
}

TEST(DistractorsPath, JoinsHomeAsItIs) {
    EXPECT_EQ(distractorsPath("/home/ada"), "/home/ada/.serenodyne_distractors");
    EXPECT_EQ(distractorsPath("/home/ada/"), "/home/ada//.serenodyne_distractors");
    EXPECT_EQ(distractorsPath(""), "/.serenodyne_distractors");
    EXPECT_EQ(distractorsPath(nullptr), "/.serenodyne_distractors");
    EXPECT_EQ(distractorsPath("~"), "~/.serenodyne_distractors");
}

}  // namespace
