#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

struct ParseCase {
    std::vector<std::string_view> words;  // after the program path
    std::string selected;                 // first letters of the selected commands
    std::int64_t minutes;
    std::string error;
    std::string help;  // name of the command whose help was asked for
};

std::string selectedOf(const ParseResult& result) {
    std::string letters;
    const Command& program = syProgram();
    for (size_t index = 0; index < result.selected.size(); ++index) {
        if (result.selected[index]) {
            letters += program.commands[index].name[0];
        }
    }
    return letters;
}

const std::vector<ParseCase> parseCases = {
    {{}, "", 0, "[sub]Command required", ""},
    {{""}, "", 0, "", ""},
    {{"improve"}, "i", 0, "", ""},
    {{"predefined"}, "p", 0, "", ""},
    {{"break", "--minutes=5"}, "b", 5, "", ""},
    {{"break", "--minutes", "-5"}, "b", -5, "", ""},
    {{"break", "--minutes", "abc"}, "b", 0, "[--minutes] bad integer value [abc]", ""},
    {{"break", "--minutes", "5", "--minutes", "6"}, "b", 5, "[--minutes] can only be present once", ""},
    {{"break", "--minutes", "5", "--minutes", "x"}, "b", 5, "[--minutes] can only be present once", ""},
    {{"break", "5"}, "b", 0, "unknown arguments 5", ""},
    {{"break", "-m", "5"}, "b", 0, "unknown arguments -m 5", ""},
    {{"break", "-minutes", "5"}, "b", 0, "unknown arguments -minutes 5", ""},
    {{"frobnicate"}, "", 0, "unknown arguments frobnicate", ""},
    {{"Improve"}, "", 0, "unknown arguments Improve", ""},
    {{"--minutes", "5", "break"}, "", 0, "unknown arguments --minutes 5 break", ""},
    {{"improve", "lose"}, "il", 0, "", ""},
    {{"lose", "improve"}, "l", 0, "unknown arguments improve", ""},
    {{"improve", "break", "list", "predefined"}, "iblp", 0, "", ""},
    {{"improve", "list", "break"}, "il", 0, "unknown arguments break", ""},
    {{"break", "list", "--minutes", "5"}, "bl", 5, "", ""},
    {{"break", "--minutes", "5", "list"}, "b", 5, "unknown arguments list", ""},
    {{"improve", "--minutes", "5"}, "i", 0, "unknown arguments --minutes 5", ""},
    {{"improve", "", "x", ""}, "i", 0, "unknown arguments x", ""},
    {{"", "improve"}, "", 0, "unknown arguments improve", ""},
    {{"improve", "--"}, "i", 0, "unknown arguments --", ""},
    // Help forms.
    {{"-h"}, "", 0, "", "sy"},
    {{"--help"}, "", 0, "", "sy"},
    {{"-help"}, "", 0, "", "sy"},
    {{"-xh"}, "", 0, "", "sy"},
    {{"-h", "improve"}, "", 0, "", "sy"},
    {{"frobnicate", "-h"}, "", 0, "", "sy"},
    {{"improve", "-h"}, "i", 0, "", "improve"},
    {{"lose", "improve", "-h"}, "l", 0, "", "lose"},
    {{"break", "list", "-h"}, "b", 0, "", "break"},
    {{"break", "--minutes", "abc", "-h"}, "b", 0, "", "break"},
    {{"break", "--minutes", "-h"}, "b", 0, "", "break"},
    {{"--help=x"}, "", 0, "", "sy"},
    {{"-h=1"}, "", 0, "", "sy"},
    {{"-x=h"}, "", 0, "", "sy"},
    {{"-hh"}, "", 0, "[-h|--help] can only be present once", ""},
    {{"list", "-hh"}, "l", 0, "[-h|--help] can only be present once", ""},
    {{"-h="}, "", 0, "not enough arguments for -h|--help", ""},
    {{"--help="}, "", 0, "not enough arguments for -h|--help", ""},
    {{"---help"}, "", 0, "unknown arguments ---help", ""},
    {{"--HELP"}, "", 0, "unknown arguments --HELP", ""},
    {{"-"}, "", 0, "unknown arguments -", ""},
    // --minutes value forms.
    {{"break", "--minutes", "+5"}, "b", 5, "", ""},
    {{"break", "--minutes", "007"}, "b", 7, "", ""},
    {{"break", "--minutes", "-0"}, "b", 0, "", ""},
    {{"break", "--minutes", "5m"}, "b", 0, "[--minutes] bad integer value [5m]", ""},
    {{"break", "--minutes", " 5"}, "b", 0, "[--minutes] bad integer value [ 5]", ""},
    {{"break", "--minutes", "0x10"}, "b", 0, "[--minutes] bad integer value [0x10]", ""},
    {{"break", "--minutes", "+"}, "b", 0, "[--minutes] bad integer value [+]", ""},
    {{"break", "--minutes", ""}, "b", 0, "[--minutes] bad integer value []", ""},
    {{"break", "--minutes", "--minutes"}, "b", 0, "[--minutes] bad integer value [--minutes]", ""},
    {{"break", "--minutes="}, "b", 0, "not enough arguments for --minutes", ""},
    {{"break", "--minutes"}, "b", 0, "not enough arguments for --minutes", ""},
    {{"break", "--minutes==5"}, "b", 0, "unknown arguments --minutes==5", ""},
    {{"break", "--minutes", "9223372036854775807"}, "b", int64Max, "", ""},
    {{"break", "--minutes", "-9223372036854775808"}, "b", int64Min, "", ""},
    {{"break", "--minutes", "9223372036854775808"}, "b", 0,
     "[--minutes] bad integer value [9223372036854775808]", ""},
    {{"break", "--minutes", "-9223372036854775809"}, "b", 0,
     "[--minutes] bad integer value [-9223372036854775809]", ""},
    {{"break", "--minutes", "99999999999999999999"}, "b", 0,
     "[--minutes] bad integer value [99999999999999999999]", ""},
    {{"break", "--minutes=1", "--minutes=2"}, "b", 1, "[--minutes] can only be present once", ""},
};

TEST(ParseArguments, FollowsTheGrammar) {
    for (const ParseCase& test : parseCases) {
        std::vector<std::string_view> argv{"/usr/bin/sy"};
        argv.insert(argv.end(), test.words.begin(), test.words.end());
        std::string shown;
        for (std::string_view word : test.words) {
            shown += "[" + std::string(word) + "]";
        }
        SCOPED_TRACE(shown);
        const ParseResult result = parseArguments(syProgram(), argv);
        EXPECT_EQ(selectedOf(result), test.selected);
        EXPECT_EQ(result.minutes, test.minutes);
        EXPECT_EQ(result.error, test.error);
        EXPECT_EQ(result.help != nullptr ? std::string(result.help->name) : "", test.help);
    }
}

TEST(ParseArguments, IgnoresTheProgramPath) {
    const std::vector<std::string_view> argv{"-h", "improve"};
    const ParseResult result = parseArguments(syProgram(), argv);
    EXPECT_EQ(result.help, nullptr);
    EXPECT_EQ(selectedOf(result), "i");
    EXPECT_EQ(parseArguments(syProgram(), {}).error, "[sub]Command required");
}

TEST(UsageCommand, IsTheFirstSelectedOrTheProgram) {
    const Command& program = syProgram();
    const std::vector<std::string_view> chained{"sy", "break", "list", "x"};
    EXPECT_EQ(usageCommand(program, parseArguments(program, chained)).name, "break");
    const std::vector<std::string_view> none{"sy", "x"};
    EXPECT_EQ(&usageCommand(program, parseArguments(program, none)), &program);
}

const Command& commandNamed(std::string_view name) {
    for (const Command& command : syProgram().commands) {
        if (command.name == name) {
            return command;
        }
    }
    throw std::invalid_argument(std::string(name));
}

TEST(UsageText, OfTheProgram) {
    EXPECT_EQ(usageText(syProgram(), syProgram()),
              "usage: sy <Command> [-h|--help]\n"
              "\n"
              "          Block distracting websites and serenodyne on your work\n"
              "\n"
              "Commands:\n"
              "\n"
              "  improve     Improve focus, block the distractors\n"
              "  lose        Lose focus, unblock the distractors\n"
              "  break       Take a break for a number of minutes\n"
              "  list        List the distractors defined in the block file\n"
              "               (~/.serenodyne_distractors)\n"
              "  predefined  Add predefined set of distractors to block file\n"
              "\n"
              "Arguments:\n"
              "\n"
              "  -h  --help  Print help information\n"
              "\n");
}

TEST(UsageText, OfBreak) {
    EXPECT_EQ(usageText(syProgram(), commandNamed("break")),
              "usage: sy break [-h|--help] [--minutes <integer>]\n"
              "\n"
              "          Take a break for a number of minutes\n"
              "\n"
              "Arguments:\n"
              "\n"
              "  -h  --help     Print help information\n"
              "      --minutes  Number of minutes to break for.\n"
              "\n");
}

TEST(UsageText, OfThePlainCommands) {
    const struct {
        std::string_view name;
        std::string description;
    } cases[] = {
        {"improve", "          Improve focus, block the distractors\n"},
        {"lose", "          Lose focus, unblock the distractors\n"},
        {"list",
         "          List the distractors defined in the block file\n"
         "          (~/.serenodyne_distractors)\n"},
        {"predefined", "          Add predefined set of distractors to block file\n"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(usageText(syProgram(), commandNamed(test.name)),
                  "usage: sy " + std::string(test.name) + " [-h|--help]\n\n" + test.description +
                      "\n"
                      "Arguments:\n"
                      "\n"
                      "  -h  --help  Print help information\n"
                      "\n");
    }
}

// A table of its own shows the wrapper's rules on long texts.
constexpr Option longOption{'v', "a-rather-long-option-name", "Help text", true};
constexpr std::array<const Option*, 1> longOptions{&longOption};
const std::array<Command, 1> wideCommands{{
    {"wide",
     "A description long enough to need more than one line of the usage text, "
     "whose words then wrap at blanks onto lines that start in column ten",
     longOptions, {}, nullptr},
}};
const Command wideProgram{"a-program-with-a-long-name", "Short", longOptions, wideCommands,
                          nullptr};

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
