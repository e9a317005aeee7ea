// The timed break: unblock, count the seconds down, block again.
#pragma once

#include <cstdint>
#include <string>

// The `break` command. From just before the unblock each signal of
// endsTheBreak ends the countdown after the current second instead of the
// program, and the block is restored. Then the interrupt ends the program
// with status 0, the others by their signal. A failure once the block is
// lifted puts it back before the report, which tells both, oldest first.
void takeBreak(std::int64_t minutes);

// The unit's own steps, declared for its tests: no other unit uses these.

// minutes × 60 in two's-complement 64-bit arithmetic, wrapping around.
std::int64_t breakSeconds(std::int64_t minutes);

// One tick of the countdown as written: on a terminal it replaces the line
// in place, elsewhere it is a line of its own.
std::string tickText(std::int64_t remaining, bool terminal);

// Whether a signal would end sy with the block lifted, and so is caught
// during a break: each one whose default action ends the process, except
// those the kernel raises for a fault of sy itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT from abort()) and SIGXFSZ, which sy ignores so
// that a file-size limit is a reported write failure.
bool endsTheBreak(int signal);
