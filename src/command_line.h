// The command line: the table of the program's commands and options, the
// parser of the argument vector, and the usage texts, all read from that
// one table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Option {
    char shortName;  // 0 when there is none
    std::string_view longName;
    std::string_view help;
    bool takesInteger;
};

struct Command {
    std::string_view name;
    std::string_view description;
    std::span<const Option* const> options;
    std::span<const Command> commands;  // only the program has commands
    void (*action)(std::int64_t minutes);  // null: the command does nothing
};

struct ParseResult {
    std::vector<bool> selected;  // per command of the program, in its order
    std::int64_t minutes = 0;    // 0 when absent or rejected
    const Command* help = nullptr;  // set by a help request
    std::string error;              // the first error; empty when none
};

// The program "sy" with its five commands.
const Command& syProgram();

// Parses argv (program path first) against program.
ParseResult parseArguments(const Command& program, std::span<const std::string_view> argv);

// The command whose usage text goes with an error: the first selected one,
// or the program.
const Command& usageCommand(const Command& program, const ParseResult& result);

// The usage text of command, which is program itself or one of its commands.
std::string usageText(const Command& program, const Command& command);
