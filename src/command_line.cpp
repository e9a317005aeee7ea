#include "command_line.h"

#include <algorithm>
#include <limits>

namespace {

// Usage lines stay shorter than this many bytes.
constexpr size_t lineWidth = 80;
// An addition that does not fit is split into words only when more than this
// many bytes of room are left on the line.
constexpr size_t minRoomToSplit = 8;
// The command column: two blanks before the name, one after the longest,
// and the blank the wrapper puts before the description.
constexpr size_t commandColumnPadding = 4;
// The option column: "  -h  --" before the long name, one blank after the
// longest.
constexpr size_t optionColumnPadding = 9;

// The name an option goes by in messages and usage lines.
std::string displayName(const Option& option) {
    std::string name;
    if (option.shortName != 0) {
        name = {'-', option.shortName, '|'};
    }
    name += "--";
    name += option.longName;
    return name;
}

// How often word names option: 1 for the long form, the number of times the
// short name occurs in a single-dash word, else 0.
size_t matchCount(const Option& option, std::string_view word) {
    if (word.size() > 2 && word.starts_with("--") && word[2] != '-') {
        return word.substr(2) == option.longName ? 1 : 0;
    }
    if (option.shortName != 0 && word.size() > 1 && word[0] == '-' && word[1] != '-') {
        return static_cast<size_t>(std::count(word.begin() + 1, word.end(), option.shortName));
    }
    return 0;
}

// An optional sign and decimal digits within the 64-bit range.
bool parseInteger(std::string_view text, std::int64_t& value) {
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        const auto next = static_cast<std::uint64_t>(digit - '0');
        if (magnitude > (limit - next) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + next;
    }
    // Negation in unsigned arithmetic reaches the minimum without overflow.
    value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

struct Parse {
    std::vector<std::string> words;  // a taken word becomes empty
    ParseResult result;
    bool integerSeen = false;
};

std::string presentOnce(const Option& option) {
    return "[" + displayName(option) + "] can only be present once";
}

// Applies an occurrence of option (count times in one word) with its value;
// returns false when parsing is over (an error or a help request).
bool apply(Parse& parse, const Command& owner, const Option& option, size_t count,
           std::string_view value) {
    ParseResult& result = parse.result;
    switch (option.kind) {
    case OptionKind::help:
        if (count > 1) {
            result.error = presentOnce(option);
        } else {
            result.help = &owner;
        }
        return false;
    case OptionKind::integer:
        if (parse.integerSeen) {
            result.error = presentOnce(option);
            return false;
        }
        if (!parseInteger(value, result.integer)) {
            result.error =
                "[" + displayName(option) + "] bad integer value [" + std::string(value) + "]";
            return false;
        }
        parse.integerSeen = true;
        return true;
    }
    return false;
}

bool takesValue(const Option& option) {
    return option.kind == OptionKind::integer;
}

// Looks for option in the words from first on and takes what it finds;
// returns false when parsing is over.
bool scanOption(Parse& parse, const Command& owner, const Option& option, size_t first) {
    std::vector<std::string>& words = parse.words;
    for (size_t at = first; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (word.empty()) {
            continue;
        }
        // A word with an equals sign is judged first by the part before it.
        if (const size_t equals = word.rfind('='); equals != std::string::npos) {
            if (const size_t count = matchCount(option, std::string_view(word).substr(0, equals))) {
                const std::string value = word.substr(equals + 1);
                if (value.empty()) {
                    parse.result.error = "not enough arguments for " + displayName(option);
                    return false;
                }
                if (!apply(parse, owner, option, count, value)) {
                    return false;
                }
                words[at].clear();
                continue;
            }
        }
        const size_t count = matchCount(option, word);
        if (count == 0) {
            continue;
        }
        if (takesValue(option)) {
            if (at + 1 >= words.size()) {
                parse.result.error = "not enough arguments for " + displayName(option);
                return false;
            }
            if (!apply(parse, owner, option, count, words[at + 1])) {
                return false;
            }
            words[at + 1].clear();
        } else if (!apply(parse, owner, option, count, {})) {
            return false;
        }
        words[at].clear();
    }
    return true;
}

bool scanOptions(Parse& parse, const Command& owner, size_t first) {
    return std::all_of(owner.options.begin(), owner.options.end(),
                       [&](const Option* option) { return scanOption(parse, owner, *option, first); });
}

// Places addition on the last line of text, after a blank, breaking the line
// before 80 bytes and at blanks where there is room; a new line starts with
// indent blanks and one more.
void wrap(std::string& text, std::string_view addition, size_t indent, bool canSplit = true) {
    const size_t lineStart = text.rfind('\n') + 1;  // npos + 1 is 0
    const size_t length = text.size() - lineStart;
    if (length + 1 + addition.size() < lineWidth) {
        text += ' ';
        text += addition;
        return;
    }
    if (canSplit && length + minRoomToSplit < lineWidth) {
        for (size_t start = 0;;) {
            const size_t blank = addition.find(' ', start);
            wrap(text, addition.substr(start, blank - start), indent, false);
            if (blank == std::string_view::npos) {
                return;
            }
            start = blank + 1;
        }
    }
    text += '\n';
    text.append(indent, ' ');
    text += ' ';
    text += addition;
}

// Pads text's last line with blanks to width bytes.
void padTo(std::string& text, size_t width) {
    const size_t length = text.size() - (text.rfind('\n') + 1);
    if (length < width) {
        text.append(width - length, ' ');
    }
}

}  // namespace

ParseResult parseArguments(const Command& program, std::span<const std::string_view> argv) {
    Parse parse;
    if (argv.size() > 1) {
        parse.words.assign(argv.begin() + 1, argv.end());
    }
    ParseResult& result = parse.result;
    result.selected.assign(program.commands.size(), false);
    if (parse.words.empty()) {
        result.error = "[sub]Command required";
        return result;
    }
    // A command is selected by the next word; the one after it may select a
    // later command in turn.
    size_t next = 0;
    for (size_t index = 0; index < program.commands.size(); ++index) {
        const Command& command = program.commands[index];
        if (next >= parse.words.size() || parse.words[next] != command.name) {
            continue;
        }
        result.selected[index] = true;
        if (!scanOptions(parse, command, next)) {
            return result;
        }
        parse.words[next].clear();
        ++next;
    }
    if (!scanOptions(parse, program, 0)) {
        return result;
    }
    for (const std::string& word : parse.words) {
        if (word.empty()) {
            continue;
        }
        result.error += result.error.empty() ? "unknown arguments " : " ";
        result.error += word;
    }
    return result;
}

const Command& selectedCommand(const Command& program, const ParseResult& result) {
    for (size_t index = 0; index < program.commands.size(); ++index) {
        if (result.selected[index]) {
            return program.commands[index];
        }
    }
    return program;
}

namespace {

// The command's own options, then the program's; each option once.
std::vector<const Option*> shownOptions(const Command& program, const Command& command) {
    std::vector<const Option*> options(command.options.begin(), command.options.end());
    for (const Option* option : program.options) {
        if (std::find(options.begin(), options.end(), option) == options.end()) {
            options.push_back(option);
        }
    }
    return options;
}

// "usage: sy [name] [<Command>] [options]", then the description paragraph.
void appendUsageLine(std::string& text, const Command& program, const Command& command,
                     const std::vector<const Option*>& options) {
    const size_t indent = std::string_view("usage: ").size() + program.name.size();
    text += "usage:";
    wrap(text, program.name, indent);
    if (&command != &program) {
        wrap(text, command.name, indent);
    }
    if (!command.commands.empty()) {
        wrap(text, "<Command>", indent);
    }
    for (const Option* option : options) {
        wrap(text, "[" + displayName(*option) + (takesValue(*option) ? " <integer>" : "") + "]",
             indent);
    }
    text += "\n\n";
    text.append(indent, ' ');
    wrap(text, command.description, indent);
    text += "\n\n";
}

void appendCommands(std::string& text, const Command& command) {
    size_t longest = 0;
    for (const Command& sub : command.commands) {
        longest = std::max(longest, sub.name.size());
    }
    const size_t width = commandColumnPadding + longest;
    text += "Commands:\n\n";
    for (const Command& sub : command.commands) {
        text += "  ";
        text += sub.name;
        padTo(text, width - 1);
        wrap(text, sub.description, width);
        text += '\n';
    }
    text += '\n';
}

void appendArguments(std::string& text, const std::vector<const Option*>& options) {
    size_t longest = 0;
    for (const Option* option : options) {
        longest = std::max(longest, option->longName.size());
    }
    const size_t width = optionColumnPadding + longest;
    text += "Arguments:\n\n";
    for (const Option* option : options) {
        text += option->shortName != 0 ? std::string{' ', ' ', '-', option->shortName, ' ', ' '}
                                       : std::string(6, ' ');
        text += "--";
        text += option->longName;
        padTo(text, width);
        wrap(text, option->help, width);
        text += '\n';
    }
    text += '\n';
}

}  // namespace

std::string usageText(const Command& program, const Command& command) {
    const std::vector<const Option*> options = shownOptions(program, command);
    std::string text;
    appendUsageLine(text, program, command, options);
    if (!command.commands.empty()) {
        appendCommands(text, command);
    }
    appendArguments(text, options);
    return text;
}
