// The user on whose behalf sy runs: under sudo that is not root, and the
// distractor list is read with that user's rights, never root's.
#pragma once

// Opens path read-only (with O_CLOEXEC). When sy runs as root for another
// user through sudo (SUDO_UID and SUDO_GID name a user other than root) and
// HOME is not the home of the user sy runs as, the open is made with the
// invoking user's uid, gid and groups, and sy is root again afterwards.
// Fatal "open <path>: ..." when the open fails.
int openAsInvokingUser(const char* path);
