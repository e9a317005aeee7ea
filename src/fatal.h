// The one way a failure ends the program, and the system's texts for errors
// and signals that go into it.
//
// How failures travel: inside the units a failure is reported with fatal
// (or fatalFile) right where it happens, so that a function returns only
// when it did its work. A function returns its failure instead only when
// its caller has something to do first, and then returns the errno (0 for
// none), as the system call did:
// - the helpers of files.h, whose callers put a file back or remove a new
//   one before the report, or go on (output to a reader that has gone);
// - the sources of the line reader, which return -1 with errno as read(2)
//   does, and the reader, which keeps it for its caller (line_reader.h).
// A parse error is no failure: it is a text shown with the usage, and the
// selected command still runs (command_line.h).
#pragma once

#include <string>
#include <string_view>

// Writes "YYYY/MM/DD HH:MM:SS <text>" in local time to standard error in one
// write and ends the process with status 1 at once: nothing is flushed or
// cleaned up, since no output is ever buffered.
[[noreturn]] void fatal(std::string_view text);

// Sets what fatal runs once before it reports: what must be put right
// before sy ends on a failure (a break puts the block back). A failure
// inside it is reported after the one that ran it. nullptr: nothing.
void setRecovery(void (*recover)());

// The new-handler: fatal("cannot allocate memory") where the C++ runtime
// would print its own text and abort.
[[noreturn]] void outOfMemory();

// fatal("<operation> <path>: <description of error>").
[[noreturn]] void fatalFile(std::string_view operation, std::string_view path, int error);

// The system's description of an errno value starting in lower case
// ("no such file or directory"; "I/O" would stay), or "errno N".
std::string errorText(int error);

// The system's description of a signal in the same style ("interrupt").
std::string signalText(int signal);
