// Unbuffered standard output.
#pragma once

#include <string_view>

// Writes one message to standard output at once, looping only on short
// writes. The result is not looked at: a reader that has gone away ends the
// program by SIGPIPE, which is left at its default.
void writeOut(std::string_view message);
