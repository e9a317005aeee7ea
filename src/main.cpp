// sy: blocks distracting web sites through the hosts file.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "command_table.h"
#include "fatal.h"
#include "output.h"
#include "set_id_refusal.h"

namespace {

// Opens each of descriptors 0, 1 and 2 that is closed onto /dev/null, so
// that no file opened later takes its number and receives the program's
// messages. Runs first, before anything else is opened.
void openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        if (errno != EBADF) {
            fatalFile("fcntl", "standard stream " + std::to_string(fd), errno);
        }
        // The lowest free number is fd itself, since those below are open.
        // Read-only, so that a write to a stream the caller closed still
        // fails as it would have (list reports it), while no file sy opens
        // later can take the number. Not O_CLOEXEC: it is a standard stream.
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0) {
            fatalFile("open", "/dev/null", errno);
        }
        if (null != fd) {
            fatalFile("open", "/dev/null", EBADF);
        }
    }
}

// Has a write past the file-size limit (ulimit -f) fail with EFBIG, reported
// like any other write failure, instead of SIGXFSZ ending sy without a word,
// perhaps in the middle of a break. Children start with it at its default.
void ignoreFileSizeSignal() {
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        fatal("signal: " + errorText(errno));
    }
}

// The program but for the report of its failure.
int run(int argc, char** argv) {
    refuseSetIdRun();
    openClosedStandardStreams();
    ignoreFileSizeSignal();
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

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        endWithReport(failure);
    }
}
