// The commands that put the managed block into the hosts file and take it
// out again (improve, lose, and a break's check and restore): the run of
// loopback entries that blocks the distractors. How a block is found again
// is hosts_block's; how its entries are built, entry_lines'.
#pragma once

#include <string>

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
