// The managed block in the hosts file: the run of loopback entries this
// program appends to block the distractors and removes to unblock them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "output.h"

inline constexpr const char* hostFile = "/etc/hosts";

// Opens and closes a managed block; also the separator searched for.
inline constexpr std::string_view markerLine = "## MANAGED BY SERENODYNE ##\n";

// Appends the entry line of one distractor to block.
inline void addEntry(Gather& block, std::string_view host) {
    append(block, "127.0.0.1\t");
    append(block, host);
    append(block, "\n");
}

// contents without its managed blocks: split at every marker, the pieces
// after odd-numbered markers dropped (an unpaired last marker takes the
// rest with it). Empty when contents hold no marker.
std::optional<std::string> withoutBlocks(std::string_view contents);

// The `improve` command: appends a managed block of the distractor list.
void improveFocus();

// The `lose` command: removes every managed block.
void loseFocus();
