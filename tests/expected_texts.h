// The texts sy prints and writes, as a user sees them, written out once for
// every test. They are literal on purpose: a test compares what the program
// makes with these, never with the program's own functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace expected {

inline const std::string marker = "## MANAGED BY SERENODYNE ##\n";
inline const std::string improved = "Focus is now improved 😊\n";
inline const std::string lost = "Focus is now lost 🤪\n";
inline const std::string commencing =
    "\nYour (probably) well-deserved break is commencing...\n";
inline const std::string welcome = "Welcome back to serenodyne mode 😊 \n";

// The managed block of these hosts, in order.
inline std::string blockOf(const std::vector<std::string>& hosts) {
    std::string block = marker;
    for (const std::string& host : hosts) {
        block += "127.0.0.1\t" + host + "\n";
    }
    return block + marker;
}

// The block of the list every end-to-end test starts with.
inline const std::string defaultBlock = blockOf({"distractor.example", "second.example"});

// What the stand-in service manager logs for the two queries, in order.
inline const std::string bothQueries =
    "systemctl is-active dnsmasq\nsystemctl is-active systemd-resolved\n";

inline const std::string programUsage =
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
    "\n";

inline const std::string breakUsage =
    "usage: sy break [-h|--help] [--minutes <integer>]\n"
    "\n"
    "          Take a break for a number of minutes\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  -h  --help     Print help information\n"
    "      --minutes  Number of minutes to break for.\n"
    "\n";

// The usage text of a command with only the help flag.
inline std::string plainUsage(std::string_view name, std::string_view descriptionLines) {
    return "usage: sy " + std::string(name) + " [-h|--help]\n\n" + std::string(descriptionLines) +
           "\n"
           "Arguments:\n"
           "\n"
           "  -h  --help  Print help information\n"
           "\n";
}

inline const std::string improveUsage =
    plainUsage("improve", "          Improve focus, block the distractors\n");
inline const std::string loseUsage =
    plainUsage("lose", "          Lose focus, unblock the distractors\n");
inline const std::string listUsage =
    plainUsage("list",
               "          List the distractors defined in the block file\n"
               "          (~/.serenodyne_distractors)\n");
inline const std::string predefinedUsage =
    plainUsage("predefined", "          Add predefined set of distractors to block file\n");

// Each command of sy with its usage text, the program's under "sy".
struct Usage {
    std::string_view name;
    const std::string& text;
};
inline const std::vector<Usage> usages = {
    {"sy", programUsage},     {"improve", improveUsage}, {"lose", loseUsage},
    {"break", breakUsage},    {"list", listUsage},       {"predefined", predefinedUsage},
};

inline const std::string& usageOf(std::string_view name) {
    for (const Usage& usage : usages) {
        if (usage.name == name) {
            return usage.text;
        }
    }
    return programUsage;
}

}  // namespace expected
