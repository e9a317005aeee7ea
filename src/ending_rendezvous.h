// Where the command finds the ending processes (connection_ending.h) it
// must stop: each one, while it is still root, makes a file named for its
// pid in a folder only root may enter, and holds a lock on it for its whole
// life. No other user can make an entry there, take one for an ending
// process, hold one up or be stopped through one; a mount namespace with a
// /run of its own has endings of its own.
#pragma once

// The folder: under /run, beside the lock, so that nothing of it survives
// a reboot; root's, 0700, made by the first ending process.
inline constexpr const char* endingsFolder = "/run/sy.endings";

// Enters the calling process, root still, as an ending process: the
// folder made (or found root's and private), the entries of processes
// gone removed, its own entry made and locked shared. Returns the
// descriptor that holds the lock, to keep open until the process ends
// (close-on-exec, and the process forks no more after this); -1 when any
// of it fails: then nothing is to end, since no `lose` could stop it.
int enterEnding();

// Marks the entry's process as going, once it has the word to go: its lock
// exclusive. False when the lock cannot be taken.
bool markGoing(int entry);

// Kills every ending process marked going (SIGKILL, through a process
// descriptor opened before its lock showed it alive, so that no other
// process taking its pid meanwhile is hit), and waits until it has gone
// (a second at most each), so that no pass of one runs after this returns;
// removes the entries of those gone. One not going yet is left: its block
// may not be in the file yet (its command waits for the lock), and its
// first pass looks for the block. Does nothing where the folder is missing
// or not root's.
void stopEndings();
