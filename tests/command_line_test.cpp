/*
 * Checks the argument parser and the usage formatter by direct calls, without starting the
 * program. Most parser checks are rows of one table: each row's words go through parseArguments,
 * and the selected commands, the integer value, the error and the help target are compared with
 * the row. Smaller tests cover the program path, the choice of the command to report on, and the
 * usage text. They use the real command table from syProgram, except for the line-wrapping test,
 * which brings a table of its own with longer names. No test changes shared data, so their order
 * does not matter.
 */
#include "command_line.h"
#include "command_table.h"
#include "expected_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// One row of input and expected result. An error does not clear what was parsed before it, so a
// row can expect selected commands, a value and an error together.
struct ParseCase {
    std::vector<std::string_view> words;  // after the program path
    std::string selected;                 // names of the selected commands, blank-separated
    // 0 when no value was accepted, which looks the same as a given "-0"; the error field tells a
    // rejected value apart.
    std::int64_t minutes;
    std::string error;
    std::string help;  // name of the command whose help was asked for
};

// Turns the selection flags into text so that a failed comparison shows command names. The names
// come out in command table order, whatever order the words had.
std::string selectedOf(const ParseResult& result) {
    std::string names;
    const Command& program = syProgram();
    // The flags run parallel to program.commands: flag i belongs to command i, so there must not
    // be more flags than commands.
    for (size_t index = 0; index < result.selected.size(); ++index) {
        if (result.selected[index]) {
            names += (names.empty() ? "" : " ") + std::string(program.commands[index].name);
        }
    }
    return names;
}

// Commands chain in one direction: "improve lose" selects both, but in "lose improve" the second
// word is unknown. An option ends the chain, so "list" after "break --minutes 5" is unknown, while
// "break list --minutes 5" works. A repeated option keeps its first value, 5 for "5" then "6", and
// reports the repeat even if the second value is bad. Empty words are left out of the unknown
// arguments. Help hides other errors, such as the bad value "abc", and stops at the first command:
// "break list -h" selects just break. No row expects both help and an error.
const std::vector<ParseCase> parseCases = {
    {{}, "", 0, "[sub]Command required", ""},
    {{""}, "", 0, "", ""},
    {{"improve"}, "improve", 0, "", ""},
    {{"predefined"}, "predefined", 0, "", ""},
    {{"break", "--minutes=5"}, "break", 5, "", ""},
    {{"break", "--minutes", "-5"}, "break", -5, "", ""},
    {{"break", "--minutes", "abc"}, "break", 0, "[--minutes] bad integer value [abc]", ""},
    {{"break", "--minutes", "5", "--minutes", "6"}, "break", 5, "[--minutes] can only be present once", ""},
    {{"break", "--minutes", "5", "--minutes", "x"}, "break", 5, "[--minutes] can only be present once", ""},
    {{"break", "5"}, "break", 0, "unknown arguments 5", ""},
    {{"break", "-m", "5"}, "break", 0, "unknown arguments -m 5", ""},
    {{"break", "-minutes", "5"}, "break", 0, "unknown arguments -minutes 5", ""},
    {{"frobnicate"}, "", 0, "unknown arguments frobnicate", ""},
    {{"Improve"}, "", 0, "unknown arguments Improve", ""},
    {{"--minutes", "5", "break"}, "", 0, "unknown arguments --minutes 5 break", ""},
    {{"improve", "lose"}, "improve lose", 0, "", ""},
    {{"lose", "improve"}, "lose", 0, "unknown arguments improve", ""},
    {{"improve", "break", "list", "predefined"}, "improve break list predefined", 0, "", ""},
    {{"improve", "list", "break"}, "improve list", 0, "unknown arguments break", ""},
    {{"break", "list", "--minutes", "5"}, "break list", 5, "", ""},
    {{"break", "--minutes", "5", "list"}, "break", 5, "unknown arguments list", ""},
    {{"improve", "--minutes", "5"}, "improve", 0, "unknown arguments --minutes 5", ""},
    {{"improve", "", "x", ""}, "improve", 0, "unknown arguments x", ""},
    {{"", "improve"}, "", 0, "unknown arguments improve", ""},
    {{"improve", "--"}, "improve", 0, "unknown arguments --", ""},
    // Help forms.
    {{"-h"}, "", 0, "", "sy"},
    {{"--help"}, "", 0, "", "sy"},
    {{"-help"}, "", 0, "", "sy"},
    {{"-xh"}, "", 0, "", "sy"},
    {{"-h", "improve"}, "", 0, "", "sy"},
    {{"frobnicate", "-h"}, "", 0, "", "sy"},
    {{"improve", "-h"}, "improve", 0, "", "improve"},
    {{"lose", "improve", "-h"}, "lose", 0, "", "lose"},
    {{"break", "list", "-h"}, "break", 0, "", "break"},
    {{"break", "--minutes", "abc", "-h"}, "break", 0, "", "break"},
    {{"break", "--minutes", "-h"}, "break", 0, "", "break"},
    {{"--help=x"}, "", 0, "", "sy"},
    {{"-h=1"}, "", 0, "", "sy"},
    {{"-x=h"}, "", 0, "", "sy"},
    {{"-hh"}, "", 0, "[-h|--help] can only be present once", ""},
    {{"list", "-hh"}, "list", 0, "[-h|--help] can only be present once", ""},
    {{"-h="}, "", 0, "not enough arguments for -h|--help", ""},
    {{"--help="}, "", 0, "not enough arguments for -h|--help", ""},
    {{"---help"}, "", 0, "unknown arguments ---help", ""},
    {{"--HELP"}, "", 0, "unknown arguments --HELP", ""},
    {{"-"}, "", 0, "unknown arguments -", ""},
    // --minutes value forms.
    {{"break", "--minutes", "+5"}, "break", 5, "", ""},
    {{"break", "--minutes", "007"}, "break", 7, "", ""},
    {{"break", "--minutes", "-0"}, "break", 0, "", ""},
    {{"break", "--minutes", "5m"}, "break", 0, "[--minutes] bad integer value [5m]", ""},
    {{"break", "--minutes", " 5"}, "break", 0, "[--minutes] bad integer value [ 5]", ""},
    {{"break", "--minutes", "0x10"}, "break", 0, "[--minutes] bad integer value [0x10]", ""},
    {{"break", "--minutes", "+"}, "break", 0, "[--minutes] bad integer value [+]", ""},
    {{"break", "--minutes", ""}, "break", 0, "[--minutes] bad integer value []", ""},
    {{"break", "--minutes", "--minutes"}, "break", 0, "[--minutes] bad integer value [--minutes]", ""},
    {{"break", "--minutes="}, "break", 0, "not enough arguments for --minutes", ""},
    {{"break", "--minutes"}, "break", 0, "not enough arguments for --minutes", ""},
    {{"break", "--minutes==5"}, "break", 0, "unknown arguments --minutes==5", ""},
    {{"break", "--minutes", "9223372036854775807"}, "break", int64Max, "", ""},
    {{"break", "--minutes", "-9223372036854775808"}, "break", int64Min, "", ""},
    {{"break", "--minutes", "9223372036854775808"}, "break", 0,
     "[--minutes] bad integer value [9223372036854775808]", ""},
    {{"break", "--minutes", "-9223372036854775809"}, "break", 0,
     "[--minutes] bad integer value [-9223372036854775809]", ""},
    {{"break", "--minutes", "99999999999999999999"}, "break", 0,
     "[--minutes] bad integer value [99999999999999999999]", ""},
    {{"break", "--minutes=1", "--minutes=2"}, "break", 1, "[--minutes] can only be present once", ""},
};

TEST(ParseArguments, FollowsTheGrammar) {
    for (const ParseCase& test : parseCases) {
        // The parser skips the first element, so every row needs a path in front or its first word
        // would be lost.
        std::vector<std::string_view> argv{"/usr/bin/sy"};
        argv.insert(argv.end(), test.words.begin(), test.words.end());
        std::string shown;
        for (std::string_view word : test.words) {
            shown += "[" + std::string(word) + "]";
        }
        SCOPED_TRACE(shown);
        const ParseResult result = parseArguments(syProgram(), argv);
        EXPECT_EQ(selectedOf(result), test.selected);
        EXPECT_EQ(result.integer, test.minutes);
        EXPECT_EQ(result.error, test.error);
        // The help pointer is null unless help was asked for, so it is tested before its name is
        // read; null maps to the empty string used in the rows.
        EXPECT_EQ(result.help != nullptr ? std::string(result.help->name) : "", test.help);
    }
}

// The first element is skipped even when it looks like an option: "-h" in that place asks for no
// help, and "improve" after it is still selected. A list without even a path must be accepted too,
// and gives the same error as a path with no words.
TEST(ParseArguments, IgnoresTheProgramPath) {
    const std::vector<std::string_view> argv{"-h", "improve"};
    const ParseResult result = parseArguments(syProgram(), argv);
    EXPECT_EQ(result.help, nullptr);
    EXPECT_EQ(selectedOf(result), "improve");
    EXPECT_EQ(parseArguments(syProgram(), {}).error, "[sub]Command required");
}

// With break and list both selected, break is the one returned, and the unknown "x" does not
// change that.
TEST(SelectedCommand, IsTheFirstSelectedOrTheProgram) {
    const Command& program = syProgram();
    const std::vector<std::string_view> chained{"sy", "break", "list", "x"};
    EXPECT_EQ(selectedCommand(program, parseArguments(program, chained)).name, "break");
    const std::vector<std::string_view> none{"sy", "x"};
    // Comparing addresses proves that the program object itself comes back, not an equal copy.
    EXPECT_EQ(&selectedCommand(program, parseArguments(program, none)), &program);
}

// Returns a reference to the table entry, not a copy. There is no entry to refer to for an unknown
// name, so it throws, which fails the calling test instead of comparing the wrong command's text.
const Command& commandNamed(std::string_view name) {
    for (const Command& command : syProgram().commands) {
        if (command.name == name) {
            return command;
        }
    }
    throw std::invalid_argument(std::string(name));
}

TEST(UsageText, OfEachCommand) {
    for (const expected::Usage& usage : expected::usages) {
        SCOPED_TRACE(usage.name);
        // The name "sy" stands for the program itself and bypasses the search; any other name has
        // to be in its command table.
        const Command& command = usage.name == "sy" ? syProgram() : commandNamed(usage.name);
        EXPECT_EQ(usageText(syProgram(), command), usage.text);
    }
}

// A table of its own shows the wrapper's rules on long texts.
constexpr Option longOption{'v', "a-rather-long-option-name", "Help text", OptionKind::integer};
// Holds a pointer to longOption rather than a copy, which works because both live for the whole
// run. The command and the program below share this list.
constexpr std::array<const Option*, 1> longOptions{&longOption};
const std::array<Command, 1> wideCommands{{
    {"wide",
     "A description long enough to need more than one line of the usage text, "
     "whose words then wrap at blanks onto lines that start in column ten",
     longOptions, {}, nullptr},
}};
const Command wideProgram{"a-program-with-a-long-name", "Short", longOptions, wideCommands,
                          nullptr};

// Lines hold at most 79 bytes. The first has 70, and " <integer>]" would bring it to 81, so it
// wraps. The third description line has 73, and " column" would make exactly 80, which is already
// too long. Continuation lines and the description are indented to the column where the command
// name starts: 7 for "usage: ", 26 for the program name and 1 blank give 34.
TEST(UsageText, WrapsBeforeEightyBytes) {
    const std::string text = usageText(wideProgram, wideCommands[0]);
    EXPECT_EQ(text,
              "usage: a-program-with-a-long-name wide [-v|--a-rather-long-option-name\n"
              "                                  <integer>]\n"
              "\n"
              "                                  A description long enough to need more than\n"
              "                                  one line of the usage text, whose words then\n"
              "                                  wrap at blanks onto lines that start in\n"
              "                                  column ten\n"
              "\n"
              "Arguments:\n"
              "\n"
              "  -v  --a-rather-long-option-name  Help text\n"
              "\n");
}

}  // namespace
