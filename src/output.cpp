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

void reserveGather(Gather& gather, size_t capacity) {
    if (capacity <= gather.capacity) {
        return;
    }
    // Not value-initialised: the bytes are written before they are read.
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (gather.size > 0) {
        memcpy(bytes.get(), gather.bytes.get(), gather.size);
    }
    gather.bytes = std::move(bytes);
    gather.capacity = capacity;
}
