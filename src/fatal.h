// The one way a failure ends the program, and the system's texts for errors
// and signals that go into it.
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
