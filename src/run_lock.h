// The lock that serialises the runs of sy that change a file: one run
// changes it at a time, and the others wait their turn.
#pragma once

#include <csignal>

// The lock held, and what unlock puts back.
struct Lock {
    int fd = -1;
    const char* path = nullptr;  // of the file locked
    struct sigaction stopsBefore[3] {};  // the stops' dispositions before
};

// Takes the exclusive lock of the changes to path, waiting for the holder:
// lockFile where it can be created, else (no /run, a read-only one, not
// root) a flock on the file at path itself. From the wait until unlock the
// job-control stops (SIGTSTP, SIGTTIN, SIGTTOU) are ignored: a holder
// stopped through a relaying sudo would hold up every other run.
Lock lock(const char* path);
void unlock(const Lock& held);

// The unit's own path, declared for its tests: no other unit uses it.

// Where the lock lives: under /run, so that nothing of it survives a reboot,
// created 0600 by root, so that no other user can take or hold it.
inline constexpr const char* lockFile = "/run/sy.lock";
