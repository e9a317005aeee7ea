// Unbuffered standard output.
#pragma once

#include <string_view>

// Writes one message to standard output at once, looping only on short
// writes. The result is not looked at: the change a message announces is
// already made. A reader that has gone away ends the program by SIGPIPE,
// which is left at its default (a break catches it: timed_break.h).
void writeOut(std::string_view message);

// writeOut that returns 0 or the errno of the failed write: EAGAIN for a
// message dropped after neverWaitOnOutput.
int tryWriteOut(std::string_view message);

// writeOut for output that is the command's result: a failed write ends
// the program with "write standard output: DESCRIPTION".
void writeOutOrDie(std::string_view message);

// From here on a message that cannot be written at once is dropped, so
// that a reader or terminal that stopped (a full pipe, Ctrl-S) never holds
// up the program: each write is preceded by a poll that does not wait, and
// where standard output is a pipe or a terminal, it is replaced by a
// non-blocking description of its own of the same file, so that the write
// cannot wait either. (A socket or a file is written as before after the
// poll.)
void neverWaitOnOutput();
