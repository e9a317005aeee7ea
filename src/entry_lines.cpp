#include "entry_lines.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "distractor_list.h"

namespace {

// The fault of each byte value in a line: 0 none, else one of these. A line
// never holds its line feed, so in a run of lines it only parts them.
enum ByteFault : unsigned char { harmless = 0, control = 1, slash = 2 };

constexpr std::array<unsigned char, 256> byteFaults = [] {
    std::array<unsigned char, 256> faults{};
    for (unsigned value = 0; value < 0x20; ++value) {
        faults[value] = control;
    }
    faults['\t'] = harmless;
    faults['\n'] = harmless;
    faults[0x7f] = control;
    faults['/'] = slash;
    return faults;
}();

}  // namespace

// In blocks of a fixed size whose loop has no branch, which the compiler turns
// into vector instructions at -O2; the rest through the table, whose rule
// the loop writes out (a unit test holds the two together). A table lookup
// a byte costs about as much as all the rest of building the block.
bool bytesAreHarmless(std::string_view bytes) {
    constexpr size_t blockSize = 64;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = 0;
    unsigned char faults = 0;
    for (; at + blockSize <= bytes.size(); at += blockSize) {
        for (size_t i = 0; i < blockSize; ++i) {
            const unsigned char value = data[at + i];
            faults |= static_cast<unsigned char>(
                (value < 0x20 && value != '\t' && value != '\n') | (value == 0x7f) |
                (value == '/'));
        }
    }
    for (; at < bytes.size(); ++at) {
        faults |= byteFaults[data[at]];
    }
    return faults == harmless;
}

std::string_view byteFault(std::string_view line) {
    for (const char byte : line) {
        const unsigned char fault = byteFaults[static_cast<unsigned char>(byte)];
        if (fault == control || byte == '\n') {
            return "holds a control byte";
        }
        if (fault == slash) {
            return "holds a /: a URL or a path is no host name";
        }
    }
    return {};
}

std::string_view lineFault(std::string_view line, bool bytesChecked) {
    // A line longer than any host name could reach the 512 bytes where
    // musl's resolver cuts a line, and what follows the cut is a line
    // forged by the list.
    if (line.size() > maxEntryHost) {
        return tooLongFault;
    }
    if (!bytesChecked) {
        if (const std::string_view fault = byteFault(line); !fault.empty()) {
            return fault;
        }
    }
    // An entry whose host ends so would hold a marker line, and the next
    // `lose` would take the wrong stretch of the file for the block.
    if (line.ends_with(markerLine.substr(0, markerLine.size() - 1))) {
        return "ends with the marker ## MANAGED BY SERENODYNE ##";
    }
    return {};
}

std::string lineFailure(size_t lineNumber, std::string_view fault) {
    return "read " + distractorsFile() + ": line " + std::to_string(lineNumber) + " " +
           std::string(fault);
}

BlockPiece blockPiece() {
    return BlockPiece{std::unique_ptr<char[]>(new char[outputPiece])};
}

namespace {

// Appends start then rest, handing the piece to flush first when they would
// not fit; together they are never more than an entry, far less than a piece.
void put(BlockPiece& piece, const Flush& flush, std::string_view start, std::string_view rest) {
    if (start.size() + rest.size() > outputPiece - piece.size) {
        flush(std::string_view(piece.bytes.get(), piece.size));
        piece.size = 0;
    }
    memcpy(piece.bytes.get() + piece.size, start.data(), start.size());
    memcpy(piece.bytes.get() + piece.size + start.size(), rest.data(), rest.size());
    piece.size += start.size() + rest.size();
}

}  // namespace

void put(BlockPiece& piece, const Flush& flush, std::string_view bytes) {
    put(piece, flush, bytes, "");
}

// Each entry is its start and the line with its line feed, straight from
// the run of lines read.
std::string putEntries(BlockPiece& piece, const Flush& flush, std::string_view lines) {
    const bool bytesChecked = bytesAreHarmless(lines);
    for (size_t at = 0; at < lines.size();) {
        const size_t feed = lines.find('\n', at);
        ++piece.lines;
        if (const std::string_view fault = lineFault(lines.substr(at, feed - at), bytesChecked);
            !fault.empty()) {
            return lineFailure(piece.lines, fault);
        }
        put(piece, flush, entryStart, lines.substr(at, feed + 1 - at));
        at = feed + 1;
    }
    return {};
}

std::string readBlock(const Flush& flush) {
    BlockSource source;
    if (std::string failure = openListForBlock(source); !failure.empty()) {
        closeListForBlock(source, false);
        return failure;
    }
    // Never past the size the list had when opened, however it grows.
    size_t remaining = source.size;
    LineReader reader = lineReader([&](char* buffer, size_t size) -> ssize_t {
        const ssize_t got = ::read(source.fd, buffer, std::min(size, remaining));
        remaining -= got > 0 ? static_cast<size_t>(got) : 0;
        return got;
    });
    BlockPiece out = blockPiece();
    put(out, flush, markerLine);
    std::string failure;
    for (std::string_view lines; failure.empty() && nextLines(reader, lines);) {
        failure = putEntries(out, flush, lines);
    }
    const bool whole = failure.empty() && reader.stopped->kind == ReadEnd::end;
    const std::string readerFailure = closeListForBlock(source, whole);
    if (failure.empty() && reader.stopped->kind == ReadEnd::tooLong) {
        failure = lineFailure(out.lines + 1, tooLongFault);
    }
    if (failure.empty()) {
        failure = readEndFailure(*reader.stopped);
    }
    if (failure.empty()) {
        failure = readerFailure;
    }
    if (failure.empty()) {
        put(out, flush, markerLine);
        flush(std::string_view(out.bytes.get(), out.size));
    }
    return failure;
}
