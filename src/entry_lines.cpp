#include "entry_lines.h"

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

std::string lineFailure(std::string_view path, size_t lineNumber, std::string_view fault) {
    return "read " + std::string(path) + ": line " + std::to_string(lineNumber) + " " +
           std::string(fault);
}

namespace {

// The entry's start goes in as one store of this width; the line then
// overwrites the bytes after the start.
constexpr size_t startWidth = 16;
static_assert(entryStart.size() <= startWidth);
constexpr std::array<char, startWidth> startBytes = [] {
    std::array<char, startWidth> bytes{};
    entryStart.copy(bytes.data(), entryStart.size());
    return bytes;
}();

// A line goes in as copies of this width, the last one past its end, as
// long as the run it comes from holds those bytes: a line is at most
// maxEntryHost bytes and its line feed, so at most 8 copies.
constexpr size_t copyWidth = 32;

// What the fixed-size stores of an entry write past its end at most (the
// start's store on an empty line, a copy one byte into its last width).
constexpr size_t pieceSlack = std::max(startWidth - entryStart.size() - 1, copyWidth - 1);

}  // namespace

BlockPiece blockPiece() {
    BlockPiece piece;
    // Not value-initialised: only bytes put are ever handed out.
    piece.bytes = std::make_unique_for_overwrite<char[]>(outputPiece + pieceSlack);
    return piece;
}

namespace {

// Appends bytes (never more than an entry) to piece, handing the piece to
// flush first when they would not fit.
void put(BlockPiece& piece, const Flush& flush, std::string_view bytes) {
    if (bytes.size() > outputPiece - piece.size) {
        flush(std::string_view(piece.bytes.get(), piece.size));
        piece.size = 0;
    }
    memcpy(piece.bytes.get() + piece.size, bytes.data(), bytes.size());
    piece.size += bytes.size();
}

}  // namespace

// Each line goes in with stores of a fixed size: two copies of a size
// known only then cost a third more a line, which at a million lines is
// what keeps improve within its bound. Once the bytes of the run are
// checked, only a long line or one that ends as the marker does is looked
// at again.
std::string putEntries(BlockPiece& piece, const Flush& flush, std::string_view lines,
                       std::string_view path) {
    const bool bytesChecked = bytesAreHarmless(lines);
    const char* const data = lines.data();
    // Kept in locals: every store into the piece could change the fields
    // of piece as far as the compiler knows.
    char* const out = piece.bytes.get();
    size_t used = piece.size;
    size_t count = piece.lines;
    for (size_t start = 0; start < lines.size();) {
        const size_t feed = lines.find('\n', start);
        const size_t size = feed + 1 - start;  // with the line feed
        ++count;
        if (!bytesChecked || size > maxEntryHost + 1 ||
            (size > 1 && data[feed - 1] == markerLine[markerLine.size() - 2])) {
            if (const std::string_view fault = lineFault(lines.substr(start, size - 1), bytesChecked);
                !fault.empty()) {
                piece.size = used;
                piece.lines = count;
                return lineFailure(path, count, fault);
            }
        }
        if (entryStart.size() + size > outputPiece - used) {
            flush(std::string_view(out, used));
            used = 0;
        }
        char* const to = out + used;
        memcpy(to, startBytes.data(), startWidth);
        char* const rest = to + entryStart.size();
        if ((size + copyWidth - 1) / copyWidth * copyWidth <= lines.size() - start) {
            for (size_t at = 0; at < size; at += copyWidth) {
                memcpy(rest + at, data + start + at, copyWidth);
            }
        } else {
            memcpy(rest, data + start, size);
        }
        used += entryStart.size() + size;
        start = feed + 1;
    }
    piece.size = used;
    piece.lines = count;
    return {};
}

std::string blockOfLines(LineReader& reader, const std::string& path, const Flush& flush,
                         const std::function<std::string(bool whole)>& closeSource) {
    BlockPiece out = blockPiece();
    put(out, flush, markerLine);
    std::string failure;
    for (std::string_view lines; failure.empty() && nextLines(reader, lines);) {
        failure = putEntries(out, flush, lines, path);
    }
    const bool whole = failure.empty() && reader.stopped->kind == ReadEnd::end;
    const std::string sourceFailure = closeSource(whole);
    if (failure.empty() && reader.stopped->kind == ReadEnd::tooLong) {
        failure = lineFailure(path, out.lines + 1, tooLongFault);
    }
    if (failure.empty()) {
        failure = readEndFailure(path, *reader.stopped);
    }
    if (failure.empty()) {
        failure = sourceFailure;
    }
    if (failure.empty()) {
        put(out, flush, markerLine);
        flush(std::string_view(out.bytes.get(), out.size));
    }
    return failure;
}

std::string buildListBlock(const RunList& list, const Flush& flush) {
    BlockSource source;
    if (std::string failure = openListForBlock(source, list); !failure.empty()) {
        closeListForBlock(source, false);
        return failure;
    }
    LineReader reader = lineReader([&source](char* buffer, size_t size) {
        return readListForBlock(source, buffer, size);
    });
    return blockOfLines(reader, list.path, flush,
                        [&source](bool whole) { return closeListForBlock(source, whole); });
}
