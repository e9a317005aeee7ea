// The managed block in the hosts file: the run of loopback entries this
// program appends to block the distractors and removes to unblock them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Opens and closes a managed block; also the separator searched for.
inline constexpr std::string_view markerLine = "## MANAGED BY SERENODYNE ##\n";

// Appends the entry line of one distractor to block.
inline void addEntry(std::string& block, std::string_view host) {
    block += "127.0.0.1\t";
    block += host;
    block += '\n';
}

// contents without its managed blocks: split at every marker, the pieces
// after odd-numbered markers dropped (an unpaired last marker takes the
// rest with it). Empty (std::nullopt) when contents hold no marker.
std::optional<std::string> withoutBlocks(std::string_view contents);

// The `improve` command: appends a managed block of the distractor list.
void improveFocus();

// The `lose` command: removes every managed block.
void loseFocus();

// What a break checks before it lifts the block: that the hosts file can be
// written and the whole list read. Returns the list's block as it is now;
// fatal, with nothing changed, when either fails.
std::string blockForBreak();

// The end of a break: improveFocus, except that when the list can no longer
// be read the block taken at the start goes back in before that failure is
// reported.
void restoreFocus(const std::string& startBlock);
