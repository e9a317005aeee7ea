#include "entry_lines.h"

#include <gtest/gtest.h>

#include <string>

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
