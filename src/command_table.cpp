/*
 * Builds sy's command tree bottom-up, from options to option lists to commands to the program, and
 * hands it out by reference. Captureless lambdas fit functions with and without a parameter to the
 * one action signature.
 */
#include "command_table.h"

#include <array>

#include "distractor_list.h"
#include "managed_block.h"
#include "timed_break.h"

namespace {

constexpr Option helpOption{'h', "help", "Print help information", OptionKind::help};
constexpr Option minutesOption{0, "minutes", "Number of minutes to break for.",
                               OptionKind::integer};

// Each Command holds only a span over one of these arrays, so they need static storage to outlive
// it.
constexpr std::array<const Option*, 1> plainOptions{&helpOption};
constexpr std::array<const Option*, 2> breakOptions{&helpOption, &minutesOption};

// Row order decides, not argument order: with both lose and improve selected, improve is the one
// that runs.
const std::array<Command, 5> commands{{
    {"improve", "Improve focus, block the distractors", plainOptions, {},
     [](std::int64_t) { improveFocus(); }},
    {"lose", "Lose focus, unblock the distractors", plainOptions, {},
     [](std::int64_t) { loseFocus(); }},
    // The integer a command's action receives is the value of --minutes.
    {"break", "Take a break for a number of minutes", breakOptions, {},
     [](std::int64_t minutes) { takeBreak(minutes); }},
    {"list", "List the distractors defined in the block file (~/.serenodyne_distractors)",
     plainOptions, {}, [](std::int64_t) { listDistractors(); }},
    {"predefined", "Add predefined set of distractors to block file", plainOptions, {}, nullptr},
}};

// The null action means that selecting no command runs nothing.
const Command program{"sy", "Block distracting websites and serenodyne on your work",
                      plainOptions, commands, nullptr};

}  // namespace

const Command& syProgram() {
    return program;
}
