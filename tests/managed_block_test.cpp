/*
 * Checks the text form of the managed block and its removal. Blocks are built by appending entries
 * between two equal markers, then handed, alone or inside other text, to the remover, whose result
 * must match byte for byte. The gathering buffer is tested apart, against a plain string grown in
 * step with it.
 */
#include "managed_block.h"
#include "output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Ends in its own line feed, so two markers can be joined with nothing between them.
const std::string marker(markerLine);

std::string blockOf(const std::vector<std::string>& hosts) {
    std::string block = marker;
    for (const std::string& host : hosts) {
        addEntry(block, host);
    }
    return block + marker;
}

TEST(Block, HoldsOneLoopbackEntryPerLineBetweenMarkers) {
    EXPECT_EQ(blockOf({"a.example", " b \t", ""}),
              "## MANAGED BY SERENODYNE ##\n127.0.0.1\ta.example\n127.0.0.1\t b \t\n"
              "127.0.0.1\t\n## MANAGED BY SERENODYNE ##\n");
    EXPECT_EQ(blockOf({}), marker + marker);
}

TEST(Gather, TakesEmptyPiecesAndGrows) {
    Gather gather;
    append(gather, "");
    EXPECT_EQ(gathered(gather), "");
    std::string expected;
    for (int piece = 0; piece < 1000; ++piece) {
        // Lengths run 0 to 6, so every seventh piece is empty, and the 1000 pieces come to 2997
        // bytes.
        const std::string text(static_cast<size_t>(piece % 7), static_cast<char>('a' + piece % 26));
        append(gather, text);
        expected += text;
    }
    EXPECT_EQ(gathered(gather), expected);
}

TEST(WithoutBlocks, DropsEveryBlockAndKeepsTheRestByteForByte) {
    const std::string m = marker;
    const struct {
        std::string contents;
        std::string kept;
    } cases[] = {
        {"a\n" + m + "x\n" + m, "a\n"},
        {"a\n" + m + "x\n" + m + "b\n", "a\nb\n"},
        {"a\n" + m + m + "b", "a\nb"},
        {m + m, ""},
        {"a\n" + m + "x\n" + m + "b\n" + m + "y\n" + m + "c\n", "a\nb\nc\n"},
        // An unpaired marker takes the rest of the file with it.
        {"a\n" + m + "x\n", "a\n"},
        {"a\n" + m + "x\n" + m + "b\n" + m + "y\n", "a\nb\n"},
        // A marker counts wherever its bytes match.
        {"last line" + m + "x\n" + m, "last line"},
        {"a\r\n" + m + "x\r\n" + m + "b\r\n", "a\r\nb\r\n"},
        {"## MANAGED BY SERENODYNE ##\r\n" + m + "x\n" + m, "## MANAGED BY SERENODYNE ##\r\n"},
        {"  " + m + "x\n" + m + "  ", "    "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.contents);
        const auto kept = withoutBlocks(test.contents);
        // Must be fatal, since the next line dereferences the optional. Contents that are all
        // block give an empty string, not an empty optional.
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, test.kept);
    }
}

TEST(WithoutBlocks, FindsNothingWithoutAMarker) {
    // The last two miss the marker by one byte: no line feed, or a carriage return before it.
    for (const std::string contents :
         {"", "127.0.0.1 localhost\n", "## MANAGED BY SERENODYNE ##", "## MANAGED BY SERENODYNE ##\r\n"}) {
        EXPECT_FALSE(withoutBlocks(contents).has_value()) << contents;
    }
}

TEST(WithoutBlocks, UndoesAnAppendedBlock) {
    const std::vector<std::string> contents = {"", "127.0.0.1 localhost\n", "no final line feed",
                                               "a\r\n\r\n", "tab\t\n \n"};
    const std::vector<std::vector<std::string>> lists = {
        {}, {""}, {"a.example", "b.example"}, {" blank ", "tab\t", "\r"}};
    for (const std::string& before : contents) {
        for (const auto& list : lists) {
            // With "no final line feed" the opening marker starts mid-line, so the cut must fall
            // at the marker's first byte, not at a line start.
            const auto kept = withoutBlocks(before + blockOf(list));
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(*kept, before);
        }
    }
}

}  // namespace
