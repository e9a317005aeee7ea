// User ids as sy sees them: its own, the ones its user namespace maps, and
// whether a file's owner is another user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The real, effective and saved ids of the process.
struct ProcessIds {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
};

// getresuid and getresgid; fatal when either fails.
ProcessIds processIds();

// Whether uid is mapped into sy's user namespace. An owner from outside it
// shows as the overflow uid, which no process here can become. Without
// /proc: yes.
bool mappedHere(uid_t uid);

// Whether a file of status is another user's: an owner from outside sy's
// user namespace counts as root.
bool anotherUsers(const struct stat& status);
