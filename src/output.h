// Unbuffered standard output, and the buffer that gathers a large output
// for one write.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

// Writes one message to standard output at once, looping only on short
// writes. The result is not looked at: the change a message announces is
// already made. A reader that has gone away ends the program by SIGPIPE,
// which is left at its default.
void writeOut(std::string_view message);

// writeOut that returns 0 or the errno of the failed write.
int tryWriteOut(std::string_view message);

// writeOut for output that is the command's result: a failed write ends
// the program with "write standard output: DESCRIPTION".
void writeOutOrDie(std::string_view message);

// Bytes gathered with plain copies: improve appends three short pieces per
// line. Gathering a 1,000,000-line block takes 21.8 ms this way against
// 25.5 ms with a reserved std::string's appends (bench/micro, Block*).
struct Gather {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t capacity = 0;
};

// Makes room for capacity bytes in all, keeping what is gathered.
void reserveGather(Gather& gather, size_t capacity);

inline void append(Gather& gather, std::string_view piece) {
    if (piece.empty()) {
        return;  // memcpy must not see the null pointers of empty buffers
    }
    if (piece.size() > gather.capacity - gather.size) {
        reserveGather(gather, 2 * (gather.size + piece.size()));
    }
    memcpy(gather.bytes.get() + gather.size, piece.data(), piece.size());
    gather.size += piece.size();
}

inline std::string_view gathered(const Gather& gather) {
    return {gather.bytes.get(), gather.size};
}
