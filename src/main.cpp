// sy: blocks distracting web sites through the hosts file.
#include <new>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "command_table.h"
#include "fatal.h"
#include "files.h"
#include "output.h"

int main(int argc, char** argv) {
    guardStandardStreams();
    reportFileSizeLimit();
    std::set_new_handler(outOfMemory);
    const Command& program = syProgram();
    const std::vector<std::string_view> words(argv, argv + argc);
    const ParseResult parsed = parseArguments(program, words);
    if (parsed.help != nullptr) {
        writeOut(usageText(program, *parsed.help) + "\n");
        return 0;
    }
    const Command& selected = selectedCommand(program, parsed);
    // A parse error is no failure by itself: the selected command still runs.
    if (!parsed.error.empty()) {
        writeOut(parsed.error + "\n" + usageText(program, selected));
    }
    if (&selected == &program) {
        fatal("Unknown command");
    }
    if (selected.action != nullptr) {
        selected.action(parsed.integer);
    }
    return 0;
}
