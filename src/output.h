// Unbuffered standard output.
#pragma once

#include <string_view>

// Writes one message to standard output at once, looping only on short
// writes. The result is not looked at: the change a message announces is
// already made. A reader that has gone away ends the program by SIGPIPE,
// which is left at its default (a break catches it: timed_break.h).
void writeOut(std::string_view message);

// writeOut that returns 0 or the errno of the failed write.
int tryWriteOut(std::string_view message);

// writeOut for output that is the command's result: a failed write ends
// the program with "write standard output: DESCRIPTION".
void writeOutOrDie(std::string_view message);

