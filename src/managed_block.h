// The managed block in the hosts file: the run of loopback entries this
// program appends to block the distractors and removes to unblock them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Opens and closes a managed block; also the separator searched for.
inline constexpr std::string_view markerLine = "## MANAGED BY SERENODYNE ##\n";

// What an entry line holds before the distractor's host name.
inline constexpr std::string_view entryStart = "127.0.0.1\t";

// The longest line of the list an entry takes: no host name is longer.
inline constexpr size_t maxEntryHost = 253;
inline constexpr std::string_view tooLongFault = "is longer than 253 bytes";

// Whether a run of lines, line feeds and all, holds no byte byteFault
// refuses: one quick pass that spares each line a pass of its own.
bool bytesAreHarmless(std::string_view bytes);

// Why a line must not go into an entry for the bytes it holds: a control
// byte would let a resolver read the rest as a line of its own or stop the
// entry early, and a / stands in URLs and paths, never in host names.
std::string_view byteFault(std::string_view line);

// Why a line of the list (without its line feed) must not become an entry,
// as the failure text goes on after "line N "; empty when it may. Blank
// lines, comments and several names separated by blanks are harmless.
// bytesChecked: bytesAreHarmless held for the run of lines it comes from,
// and only its length and its end are left to look at. Inline: it runs
// once a line.
inline std::string_view lineFault(std::string_view line, bool bytesChecked = false) {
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

// Where a scan of contents handed in windows stands: how many bytes are
// decided, whether they end inside a block, and where the first marker
// starts (npos while none is seen).
struct BlockScan {
    size_t decided = 0;
    bool inBlock = false;
    size_t firstMarker = std::string_view::npos;
};

// Decides the bytes of window, the contents from scan.decided on: hands keep
// every stretch kept after the first marker, in order, and skips the blocks
// with their markers. The bytes before the first marker are not handed out:
// they are the unchanged start of the file, scan.firstMarker long. Returns
// how many leading bytes of window are decided; unless last, the rest (less
// than a marker line) may begin a marker cut by the window's end and must
// open the next window.
template <typename Keep>
size_t scanBlocks(BlockScan& scan, std::string_view window, bool last, Keep&& keep) {
    size_t at = 0;
    for (size_t marker; (marker = window.find(markerLine, at)) != std::string_view::npos;) {
        if (scan.firstMarker == std::string_view::npos) {
            scan.firstMarker = scan.decided + marker;
        } else if (!scan.inBlock && marker > at) {
            keep(window.substr(at, marker - at));
        }
        scan.inBlock = !scan.inBlock;
        at = marker + markerLine.size();
    }
    size_t end = window.size();
    if (!last) {
        end -= std::min(end - at, markerLine.size() - 1);
    }
    if (scan.firstMarker != std::string_view::npos && !scan.inBlock && end > at) {
        keep(window.substr(at, end - at));
    }
    scan.decided += end;
    return end;
}

// contents without its managed blocks: split at every marker, the pieces
// after odd-numbered markers dropped (an unpaired last marker takes the
// rest with it). Empty (std::nullopt) when contents hold no marker.
std::optional<std::string> withoutBlocks(std::string_view contents);

// The `improve` command: appends a managed block of the distractor list.
void improveFocus();

// The `lose` command: removes every managed block. unblocked, when given,
// runs once the blocks are out and the lock is released, before the reset.
void loseFocus(void (*unblocked)() = nullptr);

// What a break checks before it lifts the block: that the hosts file can be
// written and the whole list read. Returns the list's block as it is now;
// fatal, with nothing changed, when either fails.
std::string blockForBreak();

// The end of a break: improveFocus, except that when the list can no longer
// be read, or its block cannot be written (no room, a file-size limit), the
// block taken at the start goes back in before that failure is reported.
// It replaces any recovery set (fatal.h), and clears it once a block is in.
void restoreFocus(const std::string& startBlock);
