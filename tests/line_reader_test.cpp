#include "line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "line_at_a_time.h"
#include "plain_split.h"

namespace {

using V = std::vector<std::string>;

// Hands data to the reader in pieces of at most chunk bytes. Checks on every
// read that the reader holds no more than 65,536 bytes of it: what was
// handed out and is not yet past the lines the reader gave back.
struct Feed {
    Feed(std::string bytes, size_t most) : data(std::move(bytes)), chunk(most) {}
    std::string data;
    size_t chunk;
    size_t at = 0;            // bytes handed out
    size_t given = 0;         // bytes of data behind the lines given back
    size_t failAt = SIZE_MAX;  // a read error once this many bytes were handed out
    std::vector<size_t> asked;

    ssize_t read(char* buffer, size_t size) {
        asked.push_back(size);
        EXPECT_LE(at - given + size, maxLineLength + 1) << "at " << at;
        if (at >= failAt) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min({size, chunk, data.size() - at});
        memcpy(buffer, data.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    }

    // Moves given past the next count line feeds of data (or to its end).
    void gave(size_t count) {
        for (; count > 0 && given < data.size(); --count) {
            given = std::min(data.find('\n', given), data.size()) + 1;
        }
    }
};

ReadSome from(Feed& feed) {
    return [&feed](char* buffer, size_t size) { return feed.read(buffer, size); };
}

struct Lines {
    V lines;
    std::string runs;  // every run, in order
    size_t runCount = 0;
    ReadEnd end{};
};

Lines byLines(Feed& feed) {
    Lines result;
    LineAtATime lines = lineAtATime(from(feed));
    for (std::string_view line; nextLine(lines, line);) {
        result.lines.emplace_back(line);
        feed.gave(1);
    }
    result.end = *lines.reader.stopped;
    return result;
}

Lines byRuns(Feed& feed) {
    Lines result;
    LineReader reader = lineReader(from(feed));
    for (std::string_view run; nextLines(reader, run);) {
        EXPECT_TRUE(run.ends_with('\n'));
        EXPECT_LE(run.size(), maxLineLength + 1);
        result.runs += run;
        ++result.runCount;
        feed.gave(static_cast<size_t>(std::count(run.begin(), run.end(), '\n')));
    }
    result.end = *reader.stopped;
    return result;
}

std::string eachWithFeed(const V& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + '\n';
    }
    return text;
}

// Reads data line by line and run by run in pieces of chunk bytes and
// expects the same lines and end either way.
void expectRead(const std::string& data, size_t chunk, const V& lines, ReadEnd::Kind end) {
    SCOPED_TRACE(testing::Message() << "size " << data.size() << " chunk " << chunk);
    Feed lineFeed{data, chunk};
    const Lines one = byLines(lineFeed);
    EXPECT_EQ(one.end.kind, end);
    EXPECT_EQ(one.lines, lines);
    Feed runFeed{data, chunk};
    const Lines many = byRuns(runFeed);
    EXPECT_EQ(many.end.kind, end);
    EXPECT_TRUE(many.runs == eachWithFeed(lines));
}

TEST(LineReader, SplitsByTheLineEndRules) {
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
        {"\ra\r\rb\r\n", {"\ra\r\rb"}},
        {"last\r", {"last"}},
        {"last\r\r", {"last\r"}},
        {"\r", {""}},
        {"\n\nx\n\n", {"", "", "x", ""}},
        {"\r\n", {""}},
        {" a b \t\n", {" a b \t"}},
        {"dup\ndup\n", {"dup", "dup"}},
        {std::string("n\0ul\n", 5), {std::string("n\0ul", 4)}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE("data [" + test.data + "]");
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
            expectRead(test.data, chunk, test.lines, ReadEnd::end);
        }
    }
}

TEST(LineReader, TakesLinesUpToTheLimit) {
    const std::string longest(maxLineLength, 'x');
    // Short lines that leave the next line starting near the end of the
    // first 65,536 bytes, so that it has to move to the buffer's front.
    std::string filler;
    V fillerLines;
    while (filler.size() < 65000) {
        fillerLines.push_back("host" + std::to_string(filler.size()));
        filler += fillerLines.back() + "\r\n";
    }
    const auto with = [&fillerLines](V more) {
        V lines = fillerLines;
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    const struct {
        std::string data;
        V lines;
        ReadEnd::Kind end;
    } cases[] = {
        {"a\n" + longest + "\nb\n", {"a", longest, "b"}, ReadEnd::end},
        {"a\n" + longest, {"a", longest}, ReadEnd::end},
        {"a\n" + longest.substr(1) + "\r\n", {"a", longest.substr(1)}, ReadEnd::end},
        {"a\n" + longest.substr(1) + "\r", {"a", longest.substr(1)}, ReadEnd::end},
        {longest + "\n" + longest + "\n", {longest, longest}, ReadEnd::end},
        {filler + longest + "\r\nb", fillerLines, ReadEnd::tooLong},
        {filler + longest.substr(1) + "\r\nb", with({longest.substr(1), "b"}), ReadEnd::end},
        {filler + longest + "\n" + longest, with({longest, longest}), ReadEnd::end},
        {"a\n" + longest + "\r\n", {"a"}, ReadEnd::tooLong},
        {"a\n" + longest + "\r", {"a"}, ReadEnd::tooLong},
        {"a\nb\n" + longest + "x\nc\n", {"a", "b"}, ReadEnd::tooLong},
        {"a\nb\n" + longest + "x", {"a", "b"}, ReadEnd::tooLong},
        {filler + longest + "x\nc\n", fillerLines, ReadEnd::tooLong},
    };
    for (const auto& test : cases) {
        for (size_t chunk : {size_t{1000}, size_t{4096}, size_t{1} << 20}) {
            expectRead(test.data, chunk, test.lines, test.end);
        }
    }
}

TEST(LineReader, AgreesWithAPlainSplitOnRandomBytes) {
    std::mt19937 random(20261221);
    const char alphabet[] = {'a', 'b', '\r', '\n'};
    for (int round = 0; round < 200; ++round) {
        std::string data(random() % 3000, '\0');
        for (char& byte : data) {
            byte = alphabet[random() % 4];
        }
        // Now and then a line near the limit, on either side of it.
        if (round % 10 == 0) {
            data.insert(random() % (data.size() + 1), std::string(maxLineLength - 2 + round % 4, 'L'));
        }
        ReadEnd::Kind end = ReadEnd::end;
        const V lines = plainSplit(data, end);
        expectRead(data, 1 + random() % 5000, lines, end);
    }
}

TEST(LineReader, ReadsInPiecesOf65536AndHandsOutRuns) {
    std::string data;
    while (data.size() < 1000000) {
        data += "host-" + std::to_string(data.size()) + ".example\n";
    }
    Feed feed{data, 1 << 20};
    const Lines got = byRuns(feed);
    EXPECT_TRUE(got.runs == data);
    EXPECT_EQ(feed.asked.front(), maxLineLength + 1);
    EXPECT_EQ(*std::max_element(feed.asked.begin(), feed.asked.end()), maxLineLength + 1);
    // One run per read, give or take the end.
    EXPECT_LE(got.runCount, data.size() / (maxLineLength + 1 - 100) + 1);

    // A line over the limit is found with no more than the buffer read.
    Feed tooLong{std::string(70000, 'a'), 1 << 20};
    EXPECT_EQ(byLines(tooLong).end.kind, ReadEnd::tooLong);
    EXPECT_EQ(tooLong.at, maxLineLength + 1);
}

TEST(LineReader, StopsAtAReadErrorAfterTheCompleteLines) {
    for (const auto read : {byLines, byRuns}) {
        Feed feed{"one\ntwo\r\nthr", 4};
        feed.failAt = 12;
        const Lines got = read(feed);
        EXPECT_EQ(got.end.kind, ReadEnd::readError);
        EXPECT_EQ(got.end.error, EIO);
        EXPECT_EQ(got.lines.empty() ? got.runs : eachWithFeed(got.lines), "one\ntwo\n");
    }
}

TEST(LineReader, HandsOutWhatNextLineLeftOfARunFirst) {
    Feed feed{"a\nb\nc\n", 100};
    LineAtATime reader = lineAtATime(from(feed));
    std::string_view taken;
    ASSERT_TRUE(nextLine(reader, taken));
    EXPECT_EQ(taken, "a");
    ASSERT_TRUE(nextLines(reader, taken));
    EXPECT_EQ(taken, "b\nc\n");
    feed.gave(3);
    EXPECT_FALSE(nextLines(reader, taken));
    EXPECT_FALSE(nextLine(reader, taken));
    EXPECT_EQ(reader.reader.stopped->kind, ReadEnd::end);
}

}  // namespace
