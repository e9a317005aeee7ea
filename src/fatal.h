// The one way a failure ends the program, and the system's texts for errors
// and signals that go into it.
//
// How failures travel: inside the units a failure is reported with fatal
// (or fatalFile) right where it happens, so that a function returns only
// when it did its work. fatal throws a Failure, which unwinds to the one
// report in main; on the way only a break catches it, to put the block
// back first, and every forked child ends at its own catch-all, so that no
// code of the parent's runs in a child (child_process.h). A function
// returns its failure instead only when its caller has something to do
// first, and then returns the errno (0 for none), as the system call did:
// - the helpers of files.h, whose callers put a file back or remove a new
//   one before the report, or go on (output to a reader that has gone);
// - the sources of the line reader, which return -1 with errno as read(2)
//   does, and the reader, which keeps it for its caller (line_reader.h).
// A few return a whole failure text instead, empty for none: the opening and
// reading of the list for a block (distractor_list.h), whose child reads
// as the list's user and sends its text through a pipe, and whose caller
// stops that child and drops the new file before the report; and the
// opening of a regular file beneath it (openRegular, files.h). Another
// program's change to the file being replaced is no failure but a reason
// to start over, told by a bool inside file_replacement.cpp.
// A parse error is no failure: it is a text shown with the usage, and the
// selected command still runs (command_line.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

// A failure on its way to the report.
struct Failure {
    // One line a failure, oldest first, each "YYYY/MM/DD HH:MM:SS <text>\n"
    // in local time as it happened.
    std::string report;
    // The first one's text alone, for a child that sends it up a pipe.
    std::string text;
};

// Throws the failure with text, stamped now. It unwinds to main, which
// writes the report (endWithReport), or to the catch-all of a forked child
// (child_process.h). Nothing on the way closes a file, removes one or
// writes: the units hold their descriptors as plain numbers, closed all at
// once by endWithReport, and only a break catches a failure, to put the
// block back (timed_break.h).
[[noreturn]] void fatal(std::string_view text);

// Runs recover, which puts right what failure left wrong, then goes on
// with failure; a failure inside recover goes on after it, in the same
// report. Thrown moved, not copied, so that the throw cannot fail.
template <typename Recover>
[[noreturn]] void failAfter(Failure failure, Recover&& recover) {
    try {
        recover();
    } catch (const Failure& later) {
        failure.report += later.report;
        throw std::move(failure);
    }
    throw std::move(failure);
}

// Closes every descriptor from 3 on, which lets go of the lock and ends
// the run's helper processes, then writes the report in one write to
// standard error and ends the process with status 1: nothing is flushed or
// cleaned up, since no output is ever buffered.
[[noreturn]] void endWithReport(const Failure& failure);

// The new-handler: fatal("cannot allocate memory") where the C++ runtime
// would print its own text and abort. It throws a Failure where a
// new-handler would throw std::bad_alloc, so that it unwinds as any other
// failure does (a break puts the block back); the handler is cleared first,
// so that memory short again on that way ends in std::bad_alloc.
[[noreturn]] void outOfMemory();

// fatal("<operation> <path>: <description of error>").
[[noreturn]] void fatalFile(std::string_view operation, std::string_view path, int error);
// fatal("<operation> <path>: <description>"), for a fault no errno names.
[[noreturn]] void fatalFile(std::string_view operation, std::string_view path,
                            std::string_view description);

// The system's description of an errno value starting in lower case
// ("no such file or directory"; "I/O" would stay), or "errno N".
std::string errorText(int error);

// The system's description of a signal in the same style ("interrupt").
std::string signalText(int signal);
