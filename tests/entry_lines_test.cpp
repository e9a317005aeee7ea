#include "entry_lines.h"

#include "distractor_list.h"

#include "plain_split.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(LineFault, RefusesWhatCouldForgeAnEntryAndKeepsTheRest) {
    const std::string tooLong = "is longer than 253 bytes";
    const std::string control = "holds a control byte";
    const std::string slash = "holds a /: a URL or a path is no host name";
    const struct {
        std::string line;
        std::string fault;
    } cases[] = {
        {"", ""},
        {"news.example.com", ""},
        {"a.example b.example\tc.example", ""},
        {"# 1.2.3.4 bank.example", ""},
        {std::string(253, 'x'), ""},
        {"\x80\xff caf\xc3\xa9.example", ""},
        {std::string(254, 'x'), tooLong},
        {std::string(254, '\0'), tooLong},
        {std::string(1, '\0'), control},
        {"a\x01", control},
        {"a\x1f", control},
        {"a\n", control},
        {"a\r", control},
        {"\x7f", control},
        {"/", slash},
        {"https://news.example.com/path", slash},
        {"x## MANAGED BY SERENODYNE ##", "ends with the marker ## MANAGED BY SERENODYNE ##"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line.substr(0, 40));
        EXPECT_EQ(lineFault(test.line), test.fault);
    }
}

}  // namespace

namespace {

// The quick pass over a run and the line's own pass agree on every byte
// value, wherever it stands: in the fixed blocks the pass takes first or in
// the tail after them.
TEST(BytesAreHarmless, AgreesWithLineFaultOnEveryByteAnywhere) {
    for (unsigned value = 0; value < 256; ++value) {
        for (size_t at = 0; at < 150; ++at) {
            std::string run(150, 'a');
            run[at] = static_cast<char>(value);
            SCOPED_TRACE(std::to_string(value) + " at " + std::to_string(at));
            const bool harmless = value == '\n' || lineFault(run).empty();
            EXPECT_EQ(bytesAreHarmless(run), harmless);
        }
    }
    EXPECT_TRUE(bytesAreHarmless("a.example\n\xc3\xa9.example b\tc\n"));
}

}  // namespace

namespace {

// The block of a list and the failure text, as buildListBlock makes them but
// from bytes in memory, the pieces flush was handed, and whether the
// source was closed as read whole.
struct Built {
    std::vector<std::string> pieces;
    std::string failure;
    bool whole = false;
};

// The builder under test, fed by the line reader through reads of random
// sizes, so that runs of lines end anywhere.
Built builtBlock(const std::string& list, std::mt19937& random) {
    Built built;
    const Flush flush = [&built](std::string_view bytes) { built.pieces.emplace_back(bytes); };
    size_t at = 0;
    LineReader reader = lineReader([&](char* buffer, size_t size) -> ssize_t {
        const size_t got = std::min({size, list.size() - at, size_t{1} + random() % 70000});
        memcpy(buffer, list.data() + at, got);
        at += got;
        return static_cast<ssize_t>(got);
    });
    built.failure = blockOfLines(reader, distractorsFile(), flush, [&built](bool whole) {
        built.whole = whole;
        return std::string();
    });
    return built;
}

// The same stated plainly: the list split by plainSplit, each line checked
// whole, each entry appended, a piece handed on when the next entry would
// not fit.
Built plainBlock(const std::string& list) {
    Built built;
    std::string piece;
    const auto append = [&](const std::string& bytes) {
        if (piece.size() + bytes.size() > outputPiece) {
            built.pieces.push_back(piece);
            piece.clear();
        }
        piece += bytes;
    };
    ReadEnd::Kind end = ReadEnd::end;
    const std::vector<std::string> lines = plainSplit(list, end);
    append("## MANAGED BY SERENODYNE ##\n");
    for (size_t number = 1; number <= lines.size(); ++number) {
        const std::string& line = lines[number - 1];
        if (const std::string_view fault = lineFault(line); !fault.empty()) {
            built.failure = lineFailure(distractorsFile(), number, fault);
            return built;
        }
        append("127.0.0.1\t" + line + "\n");
    }
    if (end == ReadEnd::tooLong) {
        built.failure = lineFailure(distractorsFile(), lines.size() + 1, "is longer than 253 bytes");
        return built;
    }
    append("## MANAGED BY SERENODYNE ##\n");
    built.pieces.push_back(piece);
    built.whole = true;
    return built;
}

// A copy of bytes that ends where a page without any access begins, so
// that a byte read past it faults in every build, not only under
// AddressSanitizer.
class GuardedCopy {
public:
    explicit GuardedCopy(std::string_view from) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size = (from.size() + page - 1) / page * page + page;
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::runtime_error(std::string("mmap: ") + strerror(errno));
        }
        start = static_cast<char*>(mapped);
        char* const guard = start + size - page;
        if (mprotect(guard, page, PROT_NONE) < 0) {
            throw std::runtime_error(std::string("mprotect: ") + strerror(errno));
        }
        memcpy(guard - from.size(), from.data(), from.size());
        bytes = std::string_view(guard - from.size(), from.size());
    }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;
    ~GuardedCopy() { munmap(start, size); }

    std::string_view bytes;

private:
    char* start = nullptr;
    size_t size = 0;
};

// A random line of length bytes, of bytes a host name list holds (and '#',
// which the marker ends with).
std::string randomLine(size_t length, std::mt19937& random) {
    const std::string_view bytes = "abcxyz019.-_ #\t\x80\xc3\xa9";
    std::string line;
    for (size_t at = 0; at < length; ++at) {
        line += bytes[random() % bytes.size()];
    }
    return line;
}

// Random lines of the given lengths, each ended by LF or CRLF at random.
std::string randomList(const std::vector<size_t>& lengths, std::mt19937& random) {
    std::string list;
    for (const size_t length : lengths) {
        list += randomLine(length, random);
        list += random() % 4 == 0 ? "\r\n" : "\n";
    }
    return list;
}

// Runs of lines as nextLines hands them out, each ending where a page
// without any access begins, their last line of every length an entry
// takes, alone or after others: the entries are the plain ones, and the
// copies of a fixed width never read a byte past the run.
TEST(PutEntries, ReadsNoBytePastItsRun) {
    std::mt19937 random(25);
    const Flush flush = [](std::string_view) { ADD_FAILURE() << "a piece handed on"; };
    for (size_t length = 0; length <= maxEntryHost; ++length) {
        for (const size_t before : {0, 1, 4}) {
            SCOPED_TRACE(std::to_string(length) + " after " + std::to_string(before));
            std::string run;
            std::string entries;
            for (size_t line = 0; line <= before; ++line) {
                const std::string text =
                    randomLine(line == before ? length : random() % (maxEntryHost + 1), random);
                run += text + "\n";
                entries += "127.0.0.1\t" + text + "\n";
            }
            const GuardedCopy guarded(run);
            BlockPiece piece = blockPiece();
            EXPECT_EQ(putEntries(piece, flush, guarded.bytes, distractorsFile()), "");
            EXPECT_EQ(std::string_view(piece.bytes.get(), piece.size), entries);
            EXPECT_EQ(piece.lines, before + 1);
        }
    }
}

// Lists of every line length the block takes, in random order, with and
// without a last line feed, small and larger than several pieces, and with
// one line that must be refused planted at random: the builder hands out
// the same pieces and the same failure as the plain one.
TEST(BlockOfLines, BuildsWhatThePlainBuilderBuilds) {
    std::mt19937 random(20);
    const std::vector<std::string> faults = {
        std::string(254, 'x'), std::string(300, 'y'), std::string(70000, 'z'), "a\x01b", "a\rb",
        // A control byte right after a line feed.
        "\x0b.example",
        "\x7f", "https://a.example/", "x## MANAGED BY SERENODYNE ##", "## MANAGED BY SERENODYNE ##"};
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<size_t> lengths;
        for (size_t length = 0; length <= maxEntryHost; ++length) {
            lengths.push_back(length);
        }
        // A few lists of short lines only, as most lists are, and two of
        // several pieces.
        const size_t shortLines = trial % 10 == 0 ? 200000 : random() % 3000;
        for (size_t line = 0; line < shortLines; ++line) {
            lengths.push_back(random() % 32);
        }
        std::shuffle(lengths.begin(), lengths.end(), random);
        std::string list = randomList(lengths, random);
        if (trial % 3 == 1) {
            // A fault on a random line: inserted after a line feed.
            const size_t at = list.find('\n', random() % list.size());
            list.insert(at == std::string::npos ? 0 : at + 1, faults[random() % faults.size()] + "\n");
        }
        if (trial % 4 == 2) {
            list.pop_back();  // no last line feed
        }
        SCOPED_TRACE(trial);
        const Built plain = plainBlock(list);
        const Built built = builtBlock(list, random);
        EXPECT_EQ(built.failure, plain.failure);
        EXPECT_EQ(built.whole, plain.whole);
        ASSERT_EQ(built.pieces.size(), plain.pieces.size());
        for (size_t piece = 0; piece < plain.pieces.size(); ++piece) {
            EXPECT_TRUE(built.pieces[piece] == plain.pieces[piece]) << "piece " << piece;
        }
    }
}

// When failures meet, the first of: a line refused, an over-long line, the
// reader's end, the source's own. The source is closed as read whole only
// when every line went in, and no piece goes out after a failure.
TEST(BlockOfLines, ReportsTheFirstFailure) {
    const std::string path = distractorsFile();
    const std::string longLine(maxLineLength + 1, 'x');
    const std::string controlByte = "read " + path + ": line 1 holds a control byte";
    const struct {
        const char* name;
        std::string list;
        int readError;  // after the list, else its end
        std::string sourceFailure;
        std::string failure;
    } cases[] = {
        {"none", "a.example\n", 0, "", ""},
        {"the source's", "a.example\n", 0, "source", "source"},
        {"a line's before the source's", "a\x01\n", 0, "source", controlByte},
        {"an over-long line's before the source's", "a\n" + longLine, 0, "source",
         "read " + path + ": line 2 is longer than 253 bytes"},
        {"a line's before an over-long line's", "a\x01\n" + longLine, 0, "", controlByte},
        {"the reader's before the source's", "a.example\n", EIO, "source",
         "read " + path + ": input/output error"},
        {"a line's before the reader's", "a\x01\n", EIO, "", controlByte},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        size_t at = 0;
        LineReader reader = lineReader([&](char* buffer, size_t size) -> ssize_t {
            if (at < test.list.size()) {
                const size_t got = test.list.copy(buffer, size, at);
                at += got;
                return static_cast<ssize_t>(got);
            }
            if (test.readError != 0) {
                errno = test.readError;
                return -1;
            }
            return 0;
        });
        std::vector<std::string> pieces;
        std::optional<bool> closedWhole;
        const std::string failure = blockOfLines(
            reader, path, [&pieces](std::string_view bytes) { pieces.emplace_back(bytes); },
            [&](bool whole) {
                EXPECT_FALSE(closedWhole.has_value()) << "closed twice";
                closedWhole = whole;
                return test.sourceFailure;
            });
        EXPECT_EQ(failure, test.failure);
        EXPECT_EQ(closedWhole, failure.empty() || failure == test.sourceFailure);
        if (failure.empty()) {
            EXPECT_EQ(pieces, std::vector<std::string>{std::string(markerLine) + "127.0.0.1\ta.example\n" +
                                                       std::string(markerLine)});
        } else {
            EXPECT_TRUE(pieces.empty());
        }
    }
}

}  // namespace
