#include "managed_block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "connection_ending.h"
#include "distractor_list.h"
#include "fatal.h"
#include "file_replacement.h"
#include "files.h"
#include "output.h"
#include "resolver_reset.h"
#include "run_lock.h"

std::optional<std::string> withoutBlocks(std::string_view contents) {
    BlockScan scan;
    std::string kept;
    scanBlocks(scan, contents, true, [&kept](std::string_view piece) { kept += piece; });
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(contents.substr(0, scan.firstMarker)) + kept;
}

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

// In blocks of a fixed size whose loop has no branch, which the compiler
// turns into vector instructions at -O2; the rest through the table, whose
// rule the loop writes out (a unit test holds the two together). A table
// lookup a byte costs about as much as all the rest of building the block.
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

namespace {

constexpr const char* hostFile = "/etc/hosts";

// The block goes into the new file in pieces of this size at least, so that
// memory stays bounded by the hosts file, not by the list.
constexpr size_t outputPiece = size_t{1} << 20;

std::string lineFailure(size_t lineNumber, std::string_view fault) {
    return "read " + distractorsFile() + ": line " + std::to_string(lineNumber) + " " +
           std::string(fault);
}

// The block's bytes gathered in one reused piece of outputPiece bytes.
struct BlockPiece {
    std::unique_ptr<char[]> bytes{new char[outputPiece]};
    size_t size = 0;
};

// Appends start then rest, handing the piece to flush first when they would
// not fit; together they are never more than an entry, far less than a piece.
template <typename Flush>
void put(BlockPiece& piece, Flush& flush, std::string_view start, std::string_view rest) {
    if (start.size() + rest.size() > outputPiece - piece.size) {
        flush(std::string_view(piece.bytes.get(), piece.size));
        piece.size = 0;
    }
    memcpy(piece.bytes.get() + piece.size, start.data(), start.size());
    memcpy(piece.bytes.get() + piece.size + start.size(), rest.data(), rest.size());
    piece.size += start.size() + rest.size();
}

// Builds the block of the whole list, handing it to flush in pieces, the
// last one only when the whole list was read. Returns the failure text of
// the list, empty when the whole list was read.
template <typename Flush>
std::string readBlock(Flush&& flush) {
    BlockSource source;
    if (std::string failure = openListForBlock(source); !failure.empty()) {
        closeListForBlock(source, false);
        return failure;
    }
    LineReader reader = lineReader([&source](char* buffer, size_t size) {
        return readListForBlock(source, buffer, size);
    });
    BlockPiece out;
    put(out, flush, markerLine, "");
    std::string failure;
    size_t lineNumber = 0;
    // Each entry is its start and the line with its line feed, straight
    // from the run of lines read.
    for (std::string_view lines; failure.empty() && nextLines(reader, lines);) {
        const bool bytesChecked = bytesAreHarmless(lines);
        for (size_t at = 0; at < lines.size();) {
            const size_t feed = lines.find('\n', at);
            ++lineNumber;
            if (const std::string_view fault =
                    lineFault(lines.substr(at, feed - at), bytesChecked);
                !fault.empty()) {
                failure = lineFailure(lineNumber, fault);
                break;
            }
            put(out, flush, entryStart, lines.substr(at, feed + 1 - at));
            at = feed + 1;
        }
    }
    const bool whole = failure.empty() && reader.stopped->kind == ReadEnd::end;
    const std::string readerFailure = closeListForBlock(source, whole);
    if (failure.empty() && reader.stopped->kind == ReadEnd::tooLong) {
        failure = lineFailure(lineNumber + 1, tooLongFault);
    }
    if (failure.empty()) {
        failure = readEndFailure(*reader.stopped);
    }
    if (failure.empty()) {
        failure = readerFailure;
    }
    if (failure.empty()) {
        put(out, flush, markerLine, "");
        flush(std::string_view(out.bytes.get(), out.size));
    }
    return failure;
}

// Streams the list's block into the new file, its names to the lookups.
// Returns the list's failure.
std::string writeListBlock(Replacement& hosts, BlockedLookups& lookups) {
    return readBlock([&](std::string_view bytes) {
        writeNew(hosts, bytes);
        lookUpEntries(lookups, bytes);
    });
}

// Appends the list's block to the hosts file, its names to the lookups.
// Returns the list's failure, with the file left as it was.
std::string appendListBlock(BlockedLookups& lookups) {
    std::string failure;
    replaceFile(hostFile, [&](Replacement& hosts) -> std::optional<size_t> {
        const size_t kept = keepOld(hosts, wholeFile);
        failure = writeListBlock(hosts, lookups);
        if (!failure.empty()) {
            return std::nullopt;
        }
        return kept;
    });
    return failure;
}

// The restore at the end of a break, while its list's block goes in: the
// block read at the start, and the lock held.
struct Restore {
    const std::string* startBlock = nullptr;
    Lock held;
};
Restore restoring;

[[noreturn]] void reportNoBlock() {
    fatal(std::string(hostFile) + " is left without the block");
}

// The recovery of a restore whose list cannot be read or whose block cannot
// be written (no room, a file-size limit): the start block goes in under the
// lock still held, then the reset runs. Should that fail too, the report
// says that the break ended without a block.
void putStartBlockBack() {
    setRecovery(reportNoBlock);
    replaceFile(hostFile, [](Replacement& hosts) -> std::optional<size_t> {
        const size_t kept = keepOld(hosts, wholeFile);
        writeNew(hosts, *restoring.startBlock);
        return kept;
    });
    setRecovery(nullptr);
    unlock(restoring.held);
    resetNetwork();
}

void block(const std::string* startBlock) {
    // Missing rights and a strange file show at once, not after waiting
    // for the lock.
    checkWritable(hostFile);
    // Started before the lock is taken, so that the lookups' child does not
    // hold it too.
    BlockedLookups lookups = startLookups();
    const Lock held = lock(hostFile);
    if (startBlock != nullptr) {
        restoring = {startBlock, held};
        setRecovery(putStartBlockBack);
    }
    if (const std::string failure = appendListBlock(lookups); !failure.empty()) {
        fatal(failure);
    }
    // The block is in: a failure from here on leaves it there.
    setRecovery(nullptr);
    // The resolver reset waits on programs outside sy: not under the lock.
    unlock(held);
    resetNetwork();
    endBlockedConnections(lookups);
    writeOut("Focus is now improved 😊\n");
}

// The edit of `lose`: one pass over the old file in windows of a reused
// piece, each scanned for the blocks, what is kept written as it is found.
// The new file opens with the old one up to its first marker; without a
// marker there is no block, and the file is left untouched.
std::optional<size_t> removeBlocks(Replacement& hosts) {
    // The hosts file is never held whole, whatever its size.
    constexpr size_t windowSize = size_t{1} << 20;
    const std::unique_ptr<char[]> window(new char[windowSize]);
    BlockScan scan;
    bool started = false;
    const auto keep = [&](std::string_view piece) {
        if (!started) {
            keepOld(hosts, scan.firstMarker);
            started = true;
        }
        writeNew(hosts, piece);
    };
    // What a window leaves undecided (a marker it may cut) opens the next.
    size_t held = 0;
    for (bool last = false; !last;) {
        const size_t got = readOld(hosts, window.get() + held, windowSize - held);
        last = got == 0;
        held += got;
        const size_t done = scanBlocks(scan, {window.get(), held}, last, keep);
        memmove(window.get(), window.get() + done, held - done);
        held -= done;
    }
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    if (!started) {
        keepOld(hosts, scan.firstMarker);
    }
    return scan.firstMarker;
}

}  // namespace

void improveFocus() {
    block(nullptr);
}

void restoreFocus(const std::string& startBlock) {
    block(&startBlock);
}

std::string blockForBreak() {
    checkWritable(hostFile);
    std::string whole;
    const std::string failure = readBlock([&whole](std::string_view bytes) { whole += bytes; });
    if (!failure.empty()) {
        fatal(failure);
    }
    // The re-block writes the hosts file as it is now (at most) with this
    // block added: a file-size limit below that would fail it, too late.
    struct stat hosts {};
    if (stat(hostFile, &hosts) < 0) {
        fatalFile("open", hostFile, errno);
    }
    checkSizeLimit(hostFile, static_cast<size_t>(hosts.st_size) + whole.size());
    return whole;
}

void loseFocus(void (*unblocked)()) {
    checkWritable(hostFile);
    const Lock held = lock(hostFile);
    replaceFile(hostFile, removeBlocks);
    unlock(held);
    if (unblocked != nullptr) {
        unblocked();
    }
    resetNetwork();
    writeOut("Focus is now lost 🤪\n");
}
