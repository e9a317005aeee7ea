// sy: blocks distracting web sites through the hosts file.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "fatal.h"
#include "output.h"

int main(int argc, char** argv) {
    const Command& program = syProgram();
    const std::vector<std::string_view> words(argv, argv + argc);
    const ParseResult parsed = parseArguments(program, words);
    if (parsed.help != nullptr) {
        writeOut(usageText(program, *parsed.help) + "\n");
        return 0;
    }
    // A parse error is no failure by itself: the selected command still runs.
    if (!parsed.error.empty()) {
        writeOut(parsed.error + "\n" + usageText(program, usageCommand(program, parsed)));
    }
    for (size_t index = 0; index < program.commands.size(); ++index) {
        if (parsed.selected[index]) {
            if (program.commands[index].action != nullptr) {
                program.commands[index].action(parsed.minutes);
            }
            return 0;
        }
    }
    fatal("Unknown command");
}
