#include "output.h"

#include <unistd.h>

#include "fatal.h"
#include "files.h"

void writeOut(std::string_view message) {
    (void)tryWriteOut(message);
}

int tryWriteOut(std::string_view message) {
    return writeAll(STDOUT_FILENO, message);
}

void writeOutOrDie(std::string_view message) {
    if (const int error = tryWriteOut(message)) {
        fatal("write standard output: " + errorText(error));
    }
}
