// The user on whose behalf sy runs: under sudo that is not root, and the
// distractor list is read with that user's rights, never root's.
#pragma once

// open(path, flags | O_CLOEXEC), but when sy runs as root for another user
// through sudo (SUDO_UID and SUDO_GID name a user other than root) and HOME
// is not the home of the user sy runs as, with the invoking user's uid, gid
// and groups; sy is root again afterwards. Returns what open returns, with
// its errno; only a failure to change or restore the ids is fatal.
int openAsInvokingUser(const char* path, int flags);
