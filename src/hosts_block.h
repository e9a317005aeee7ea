// The managed block's format and how blocks are found again in the hosts
// file. A block is a marker line, an entry line for each name, and a marker
// line. Found again, each block runs from a marker line to the next one,
// wherever the marker's bytes stand, and the file without them is
// everything else, byte for byte. The file is read in windows of one reused
// buffer, never held whole. The entries are built from the list by
// entry_lines; the commands that add and remove blocks are managed_block's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The hosts file the managed block goes into.
inline constexpr const char* hostFile = "/etc/hosts";

// Opens and closes a managed block; also the separator searched for.
inline constexpr std::string_view markerLine = "## MANAGED BY SERENODYNE ##\n";

// What an entry line holds before the distractor's host name.
inline constexpr std::string_view entryStart = "127.0.0.1\t";

// The most the hosts file may hold with a block added: past it Chromium
// ignores the file altogether (the block stops working there while sy
// reports success), and every lookup on the machine takes most of a
// second to read it.
inline constexpr size_t maxHostsSize = size_t{32} << 20;

// The room of the window lose reads the hosts file through.
inline constexpr size_t hostsWindow = size_t{1} << 20;

// The steps of the scans below, declared here as templates must be.

// Where a scan of contents handed in windows stands: how many bytes are
// decided, whether they end inside a block, and where the first marker
// starts (npos while none is seen).
struct BlockScan {
    size_t decided = 0;
    bool inBlock = false;
    size_t firstMarker = std::string_view::npos;
};

// Decides the bytes of window, the contents from scan.decided on: hands keep
// every stretch kept after the first marker, in order, and inside(piece,
// closes) every stretch between a block's markers, in order, closes true
// on the last one of a block (empty when the closing marker opens the
// window or follows the opening one). The bytes before the first marker
// are not handed out: they are the unchanged start of the file,
// scan.firstMarker long. Returns how many leading bytes of window are
// decided; unless last, the rest (less than a marker line) may begin a
// marker cut by the window's end and must open the next window.
template <typename Keep, typename Inside>
size_t scanBlocks(BlockScan& scan, std::string_view window, bool last, Keep&& keep, Inside&& inside) {
    size_t at = 0;
    for (size_t marker; (marker = window.find(markerLine, at)) != std::string_view::npos;) {
        if (scan.firstMarker == std::string_view::npos) {
            scan.firstMarker = scan.decided + marker;
        } else if (scan.inBlock) {
            inside(window.substr(at, marker - at), true);
        } else if (marker > at) {
            keep(window.substr(at, marker - at));
        }
        scan.inBlock = !scan.inBlock;
        at = marker + markerLine.size();
    }
    size_t end = window.size();
    if (!last) {
        end -= std::min(end - at, markerLine.size() - 1);
    }
    if (scan.firstMarker != std::string_view::npos && end > at) {
        if (scan.inBlock) {
            inside(window.substr(at, end - at), false);
        } else {
            keep(window.substr(at, end - at));
        }
    }
    scan.decided += end;
    return end;
}

// Scans what read yields to its end, through one reused buffer of room
// bytes (at least a marker line), with scanBlocks into scan. read(into,
// size) puts up to size bytes at into and returns how many, 0 at the end.
template <typename Read, typename Keep, typename Inside>
void scanInWindows(BlockScan& scan, size_t room, Read&& read, Keep&& keep, Inside&& inside) {
    const std::unique_ptr<char[]> window(new char[room]);
    // What a window leaves undecided (a marker it may cut) opens the next.
    size_t held = 0;
    for (bool last = false; !last;) {
        const size_t got = read(window.get() + held, room - held);
        last = got == 0;
        held += got;
        const size_t done = scanBlocks(scan, {window.get(), held}, last, keep, inside);
        memmove(window.get(), window.get() + done, held - done);
        held -= done;
    }
}

// Gives what read yields without its managed blocks, read through one
// reused buffer of room bytes (at least a marker line): start(length) once,
// for the unchanged first length bytes, then keep(piece) for each stretch
// kept after them, in order. read(into, size) puts up to size bytes at
// into and returns how many, 0 at the end. Returns the length given to
// start; without a marker neither step runs, and it returns std::nullopt.
template <typename Read, typename Start, typename Keep>
std::optional<size_t> withoutBlocksInWindows(size_t room, Read&& read, Start&& start,
                                             Keep&& keep) {
    bool started = false;
    BlockScan scan;
    scanInWindows(
        scan, room, read,
        [&](std::string_view piece) {
            if (!started) {
                start(scan.firstMarker);
                started = true;
            }
            keep(piece);
        },
        [](std::string_view, bool) {});
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    if (!started) {
        start(scan.firstMarker);
    }
    return scan.firstMarker;
}

// What tells one block from another, so that a process started for a block
// can find that block again in the file: the block's length and a 64-bit
// FNV-1a digest of its bytes, its markers included. Another block of the
// same entries is the same block: its names are as blocked.
struct BlockPrint {
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    size_t length = 0;
    bool operator==(const BlockPrint&) const = default;
};

// print with bytes added at its end.
void addToPrint(BlockPrint& print, std::string_view bytes);

// Whether what read yields (read as withoutBlocksInWindows takes it, through
// room bytes) holds a block of print between two markers that pair.
template <typename Read>
bool holdsBlockOf(const BlockPrint& print, size_t room, Read&& read) {
    bool found = false;
    BlockPrint seen;
    bool open = false;
    BlockScan scan;
    scanInWindows(
        scan, room, read, [](std::string_view) {},
        [&](std::string_view piece, bool closes) {
            if (!open) {
                seen = {};
                addToPrint(seen, markerLine);
                open = true;
            }
            addToPrint(seen, piece);
            if (closes) {
                addToPrint(seen, markerLine);
                found = found || seen == print;
                open = false;
            }
        });
    return found;
}

// The unit's own scan of contents held whole, declared for its tests: no
// other unit uses it.

// contents without its managed blocks, scanned whole: split at every
// marker, the pieces after odd-numbered markers dropped (an unpaired last
// marker takes the rest with it). Empty (std::nullopt) when contents hold
// no marker.
std::optional<std::string> withoutBlocks(std::string_view contents);
