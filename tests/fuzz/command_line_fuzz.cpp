// Any argument vector: the parser and the usage texts hold up, and every
// usage line stays under 80 bytes unless a single word is longer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "command_table.h"

namespace {

void checkLines(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (line.size() >= 80) {
            // Only a word too long for any line may make it so long.
            size_t longest = 0;
            for (size_t at = 0, blank = 0; at <= line.size(); at = blank + 1) {
                blank = line.find(' ', at);
                if (blank == std::string_view::npos) {
                    blank = line.size();
                }
                longest = std::max(longest, blank - at);
            }
            if (longest + 16 < 80) {
                abort();
            }
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Words are separated by NUL bytes, as in /proc/PID/cmdline.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> argv;
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\0', start), input.size());
        argv.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    const Command& program = syProgram();
    const ParseResult result = parseArguments(program, argv);
    if (result.selected.size() != program.commands.size()) {
        abort();
    }
    if (result.help != nullptr) {
        checkLines(usageText(program, *result.help));
    }
    const Command& shown = selectedCommand(program, result);
    checkLines(usageText(program, shown));
    // A help request ends parsing before any error; minutes belong to break.
    if ((result.help != nullptr && !result.error.empty()) || (result.integer != 0 && !result.selected[2])) {
        abort();
    }
    return 0;
}
