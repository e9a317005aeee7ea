#include "output.h"

#include <unistd.h>

#include "files.h"

void writeOut(std::string_view message) {
    (void)writeAll(STDOUT_FILENO, message);
}
