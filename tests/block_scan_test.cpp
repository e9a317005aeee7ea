#include "block_scan.h"
#include "expected_texts.h"
#include "short_reads.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using detail::withoutBlocks;

namespace {

const std::string marker(markerLine);

using expected::blockOf;

// Markers pair up in order: with four of them, the first two enclose x and the last two y, so a, b
// and c stay. Two markers alone give an empty string that is still a value, unlike a text without
// a marker.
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
        // Stops the test here, since dereferencing an empty optional below would be undefined.
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, test.kept);
    }
}

// The last two texts miss the marker by its ending: one has no line feed, the other a carriage
// return before it.
TEST(WithoutBlocks, FindsNothingWithoutAMarker) {
    for (const std::string contents :
         {"", "127.0.0.1 localhost\n", "## MANAGED BY SERENODYNE ##", "## MANAGED BY SERENODYNE ##\r\n"}) {
        EXPECT_FALSE(withoutBlocks(contents).has_value()) << contents;
    }
}

// None of these contents may hold a marker, or it would pair with the appended block's first one.
// Even an empty list must yield a block that is found.
TEST(WithoutBlocks, UndoesAnAppendedBlock) {
    const std::vector<std::string> contents = {"", "127.0.0.1 localhost\n", "no final line feed",
                                               "a\r\n\r\n", "tab\t\n \n"};
    const std::vector<std::vector<std::string>> lists = {
        {}, {""}, {"a.example", "b.example"}, {" blank ", "tab\t", "\r"}};
    for (const std::string& before : contents) {
        for (const auto& list : lists) {
            const auto kept = withoutBlocks(before + blockOf(list));
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(*kept, before);
        }
    }
}

// A hosts file with a prefix, two blocks, lines between and after them,
// and a marker text that is not a marker (no line feed).
std::string twoBlocks() {
    // Five markers: the second pair encloses nothing, and the fifth has no partner, so the x line
    // goes with it.
    return "127.0.0.1\tlocalhost\n" + marker + "127.0.0.1\ta.example\n" + marker + "between\n" + marker +
           marker + "after ## MANAGED BY SERENODYNE ##\r\n" + marker + "x\n";
}

TEST(WithoutBlocksInWindows, FindsAMarkerCutAtEveryByteAcrossTwoWindows) {
    const std::string contents = twoBlocks();
    const auto whole = withoutBlocks(contents);
    // Pins the reference to a literal first, so that a mistake shared by both scans cannot pass
    // below.
    ASSERT_EQ(whole, "127.0.0.1\tlocalhost\nbetween\nafter ## MANAGED BY SERENODYNE ##\r\n");
    // Every first read length cuts the contents at another byte; the window
    // just holds a marker line, the least the scan needs.
    for (size_t first = 1; first < contents.size(); ++first) {
        SCOPED_TRACE(first);
        // The first marker starts at offset 20, so a first read of 21 bytes holds just one byte of
        // it.
        EXPECT_EQ(withoutBlocksInReads(contents, markerLine.size(), {first, 1}), whole);
        EXPECT_EQ(withoutBlocksInReads(contents, contents.size(), {first, contents.size()}), whole);
    }
}

TEST(WithoutBlocksInWindows, KeepsWhatTheWholeScanKeepsForRandomReads) {
    // The fixed seed repeats the same reads on every run, so a failure can be reproduced.
    std::mt19937 random(11);
    const std::vector<std::string> files = {"", "no marker\n", marker, marker + "x\n", "a\n" + marker + "b",
                                            twoBlocks(), twoBlocks() + twoBlocks(), marker + marker + marker};
    for (const std::string& contents : files) {
        SCOPED_TRACE(contents);
        for (int trial = 0; trial < 200; ++trial) {
            const size_t room = markerLine.size() + random() % 64;
            std::vector<size_t> reads;
            for (int read = 0; read < 8; ++read) {
                // Between 1 and room bytes, so no read is empty or larger than the window.
                reads.push_back(1 + random() % room);
            }
            // Compares the optionals themselves, so files without a marker must give no value in
            // both scans.
            EXPECT_EQ(withoutBlocksInReads(contents, room, reads), withoutBlocks(contents));
        }
    }
}

BlockPrint printOf(std::string_view bytes) {
    BlockPrint print;
    addToPrint(print, bytes);
    return print;
}

// The block a process was started for is found again as the bytes between
// two markers that pair, wherever a window cuts them; not another block,
// not the same bytes paired otherwise, and not a marker alone.
TEST(HoldsBlockOf, FindsTheBlockItselfAndNoOther) {
    const std::string mine = blockOf({"a.example", "b.example"});
    const std::string other = blockOf({"a.example", "c.example"});
    const std::string longer = blockOf({"a.example", "b.example", "c.example"});
    const struct {
        const char* name;
        std::string contents;
        bool holds;
    } cases[] = {
        {"the block", "127.0.0.1\tlocalhost\n" + mine, true},
        {"after another block", "x\n" + other + mine + "y\n", true},
        {"before another block", other + "x\n" + mine + other, true},
        {"pieces in one print", "last line" + mine, true},
        {"gone", "127.0.0.1\tlocalhost\n", false},
        {"another block of the same length", "x\n" + other, false},
        {"a longer block that begins as it does", longer, false},
        {"its entries without their markers", mine.substr(marker.size()), false},
        {"unclosed", mine.substr(0, mine.size() - 1), false},
        // An unpaired marker before it makes its opening marker a closing one.
        {"paired otherwise", marker + "x\n" + mine, false},
        {"a marker alone", marker, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        for (size_t first = 1; first <= test.contents.size(); ++first) {
            EXPECT_EQ(holdsBlockOf(printOf(mine), markerLine.size() + 3, shortReads(test.contents, {first, 5})),
                      test.holds)
                << first;
        }
    }
}

// The print of a block fed in pieces is the print of the whole.
TEST(HoldsBlockOf, APrintAddedInPiecesIsThePrintOfTheWhole) {
    const std::string block = blockOf({"a.example", "b.example"});
    for (size_t cut = 0; cut <= block.size(); ++cut) {
        BlockPrint pieces;
        addToPrint(pieces, std::string_view(block).substr(0, cut));
        addToPrint(pieces, std::string_view(block).substr(cut));
        EXPECT_EQ(pieces, printOf(block)) << cut;
    }
    EXPECT_NE(printOf(block), printOf(blockOf({"a.example", "b.exampl"})));
}

}  // namespace
