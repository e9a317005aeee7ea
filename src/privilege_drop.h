// Giving up root's rights for good, in the processes of sy's that act for
// a user or for nobody: the list's reader, the lookups of a block's names
// and the ending of its connections. One way for all of them, each change
// read back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "list_user.h"

// The user the ending of connections runs as, and root's own list's
// lookups.
inline constexpr uid_t nobody = 65534;

// Becomes user for good: groups (exactly user.groups), then gids, then
// uids, each read back; then of root's capabilities those of kept (a mask
// of 1 << CAP_...) alone are left, effective and permitted, and read back:
// none else, none inheritable or ambient. setgroups and the set*id calls
// change every thread; the callers have only one. Returns the failure
// text, empty once the process is user with kept and nothing more.
std::string becomeForGood(const ListUser& user, std::uint64_t kept = 0);

// Becomes nobody for good, with no supplementary group and kept alone, and
// sets no_new_privs. In a user namespace that does not map nobody the ids
// stay (there they are an ordinary user's outside) and the capabilities go
// all the same. Returns the failure text, as becomeForGood.
std::string becomeNobody(std::uint64_t kept);
