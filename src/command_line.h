// The command-line parser and the usage texts. Both read a table of
// commands and options given by the caller; this unit knows no command or
// option of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What an option does when the parser finds it.
enum class OptionKind {
    help,     // asks for the usage text of its command; takes no value
    integer,  // takes one signed 64-bit value into ParseResult::integer
};

struct Option {
    char shortName;  // 0 when there is none
    std::string_view longName;
    std::string_view help;
    OptionKind kind;
};

struct Command {
    std::string_view name;
    std::string_view description;
    // Searched in this order, and the first option that ends parsing (a
    // help request or an error) wins: help comes first, which is why
    // `break --minutes abc -h` prints help rather than the bad value.
    std::span<const Option* const> options;
    std::span<const Command> commands;     // only the program has commands
    void (*action)(std::int64_t integer);  // null: the command does nothing
};

struct ParseResult {
    std::vector<bool> selected;     // per command of the program, in its order
    std::int64_t integer = 0;       // of the integer option; 0 when absent or rejected
    const Command* help = nullptr;  // set by a help request
    std::string error;              // the first error; empty when none
};

// Parses argv (program path first) against program.
ParseResult parseArguments(const Command& program, std::span<const std::string_view> argv);

// The first selected command in the program's order, or the program itself
// when none is: the one whose usage goes with an error and whose action runs.
const Command& selectedCommand(const Command& program, const ParseResult& result);

// The usage text of command, which is program itself or one of its commands.
std::string usageText(const Command& program, const Command& command);
