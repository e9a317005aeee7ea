// The timed break: unblock, count the seconds down, block again.
#pragma once

#include <cstdint>
#include <string>

// minutes × 60 in two's-complement 64-bit arithmetic, wrapping around.
std::int64_t breakSeconds(std::int64_t minutes);

// One tick of the countdown as written: on a terminal it replaces the line
// in place, elsewhere it is a line of its own.
std::string tickText(std::int64_t remaining, bool terminal);

// The `break` command. From just before the unblock, Ctrl-C, a hangup,
// SIGTERM or a broken pipe on standard output ends the countdown after the
// current second instead of the program, and the block is restored. Then
// the interrupt ends the program with status 0, the others by their signal.
void takeBreak(std::int64_t minutes);
