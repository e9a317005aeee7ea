// Standard output: messages that no reader can hold up for long, and the
// command's result, written as any filter writes it.
#pragma once

#include <string_view>

// Writes one message to standard output at once, looping only on short
// writes, within the bound of bounded_write.h: a message not taken by then
// is dropped. The result is not looked at: the change a message announces
// is already made. A reader that has gone away ends the program by
// SIGPIPE, which is left at its default (a break catches it:
// timed_break.h).
void writeOut(std::string_view message);

// writeOut that returns 0 or the errno of the failed write: EAGAIN for a
// message dropped or left to its writer after neverWaitOnOutput, ETIMEDOUT
// for one that the bound ended.
int tryWriteOut(std::string_view message);

// Writes output that is the command's result, waiting as long as its reader
// takes (sy list, with the user's rights and nothing held): a failed write
// ends the program with "write standard output: DESCRIPTION".
void writeOutOrDie(std::string_view message);

// Whether standard output is a terminal, found out without a request to a
// file system that might never answer.
bool outputIsTerminal();

// From here on a message that cannot be written at once is dropped, so
// that a reader or terminal that stopped (a full pipe, Ctrl-S, a full
// socket, a FUSE file that never answers) never holds up the program:
// where standard output is a pipe or a terminal, it is replaced by a
// non-blocking description of its own of the same file, written after a
// poll that does not wait; anything else is written by its writer, which
// is waited for writeGraceMilliseconds at most (bounded_write.h).
void neverWaitOnOutput();
