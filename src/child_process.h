// Child programs: found through PATH, started with fork and exec, waited for.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fatal.h"
#include "files.h"

struct ChildEnd {
    bool signaled = false;
    int code = 0;  // the exit status, or the signal that ended the child
    bool coreDumped = false;
};

// fork(2) with every signal blocked across it: the child starts with all
// of them blocked, so that none of sy's handlers runs there; the parent's
// mask is as before. Returns 0 in the child, -1 with errno set when fork
// fails; fatal when the mask cannot be set. Forks go through tryForkChild
// or forkChild, which give the child its end.
pid_t tryForkBlocked();

// Puts every signal but SIGKILL and SIGSTOP back to its default, each set
// to ignored first so that one pending is discarded (exec would keep an
// ignored one, inherited through nohup or a script's background job, and
// make the child deaf to it), and unblocks them all. Async-signal-safe: for
// a child between fork and exec, or one that outlives sy. Returns 0 or the
// errno.
int defaultSignals();

// Starts a child (tryForkBlocked) that runs body and ends there: with
// status 0 when body returns, else with status 1, once the text of a
// failure that came out of it is written to failures when that is a
// descriptor (the parent reads it as the child's failure). Whatever fails
// in the child, the new-handler's failure included, ends in the child: no
// code of the parent's after the fork runs there, no break puts a block
// back there, and no report of the child's reaches sy's standard error.
// Returns the child; -1 with errno set when fork fails, for a child the
// caller can do without.
template <typename Body>
pid_t tryForkChild(int failures, Body&& body) {
    const pid_t child = tryForkBlocked();
    if (child != 0) {
        return child;
    }
    try {
        body();
    } catch (const Failure& failure) {
        if (failures >= 0) {
            // The exit status tells the parent even when this write fails.
            (void)writeAll(failures, failure.text);
        }
        _exit(1);
    } catch (...) {
        _exit(1);
    }
    _exit(0);
}

// tryForkChild, fatal when fork fails.
template <typename Body>
pid_t forkChild(int failures, Body&& body) {
    const pid_t child = tryForkChild(failures, body);
    if (child < 0) {
        fatal("fork: " + errorText(errno));
    }
    return child;
}

// Waits for the child and tells how it ended; fatal when waitpid fails.
ChildEnd waitChild(pid_t child);

// Waits for the child until deadline on the monotonic clock at most, and
// tells how it ended; nothing when it had not by then. A child that runs
// with a user's rights can be held up for ever (a file system of the
// user's that never answers keeps it in a sleep that not even SIGKILL
// ends): it is then left as it is, for init to reap once sy ends. Fatal
// when a call fails.
std::optional<ChildEnd> waitChildUntil(pid_t child, const timespec& deadline);

// The time on the monotonic clock milliseconds from now: a deadline for
// millisecondsUntil and waitChildUntil. Fatal when the clock cannot be read.
timespec deadlineIn(long long milliseconds);

// What is left until deadline on the monotonic clock, in milliseconds as
// poll takes them: 0 once it has passed.
int millisecondsUntil(const timespec& deadline);

// Whether runChild would find a program of this name through PATH.
bool inPath(std::string_view name);

// "exit status N", or "signal: <description>" with " (core dumped)".
std::string endText(const ChildEnd& end);

// Runs argv[0], looked up in PATH, with the null device as standard input,
// standard error discarded, and standard output captured whole into output,
// or discarded when output is null. The child has the program's environment,
// a process group of its own (a Ctrl-C at the terminal reaches sy only), no
// other open file, default signal dispositions and an empty signal mask.
// Fatal when it cannot be found or started.
ChildEnd runChild(const std::vector<std::string>& argv, std::string* output);
