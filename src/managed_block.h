// The managed block in the hosts file: the run of loopback entries this
// program appends to block the distractors and removes to unblock them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "entry_lines.h"
#include "list_user.h"

// The `improve` command: appends a managed block of the distractor list,
// unless the file would then pass 32 MiB (33,554,432 bytes), blocks already
// there included: that fails with nothing changed.
void improveFocus();

// The `lose` command: removes every managed block. *unblocked, when given,
// is set once the blocks are out and the lock is released, before the
// reset.
void loseFocus(bool* unblocked = nullptr);

// What a break checks before it lifts the block: that the hosts file can be
// written, the whole list read, and the file as it is now with the list's
// block added stays within the file-size limit and 32 MiB. Returns the list's block as it is now;
// fatal, with nothing changed, when either fails. list is the break's,
// decided once at its start (runList) for this read and every restore.
std::string blockForBreak(const RunList& list);

// The end of a break: improveFocus, except that when the list can no longer
// be read, or its block cannot be written (no room, a file-size limit), the
// block taken at the start goes back in under the lock still held, and the
// reset runs, before that failure goes on; so it does when the list has
// grown past what the file may hold. Should the start block not go in
// either, "/etc/hosts is left without the block" follows its report.
// *lifted, when given, is cleared once the lock is held: from there on this
// puts a block back itself. list is the one blockForBreak read: its path and
// whose rights read it and whose connections end stay those of the start.
void restoreFocus(const std::string& startBlock, const RunList& list, bool* lifted = nullptr);

// For the unit's own tests (and its own use): no other unit uses these.
namespace detail {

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

}  // namespace detail
