// Writes to standard output and standard error that a reader who never
// reads cannot hold up: each goes out from a child process of its own,
// which holds no other file, while sy waits for it a bounded time at most.
// A pipe, terminal, socket or regular file on any file system (FUSE or a
// hung NFS mount included) then costs sy at most the bound, and a stream
// that took no message within it is taken to be stuck: its later messages
// are dropped at once.
#pragma once

#include <string_view>

// How long a message's writer may take at most.
inline constexpr int writeBoundMilliseconds = 2000;

// How long a message is waited for once sy must not wait (a break with
// the block lifted): a healthy file or socket takes it well within that,
// in order; one that does not is left to its writer, killed when sy ends
// (one stuck in a FUSE request outlives even that, holding nothing of
// sy's but that stream, until the file system's daemon ends).
inline constexpr int writeGraceMilliseconds = 50;

// Writes message whole to fd (STDOUT_FILENO or STDERR_FILENO) from a child
// of its own, which has until the bound from its start, and waits for it
// patience milliseconds at most (writeBoundMilliseconds or
// writeGraceMilliseconds): 0, the write's errno (EPIPE for a reader gone,
// as the child has SIGPIPE blocked), EAGAIN while the write is under way,
// or ETIMEDOUT once the bound passed, when the child is killed and the
// stream taken to be stuck, its later messages dropped at once. A message
// that finds the stream's last write still under way waits for it as long
// (and is dropped, EAGAIN or ETIMEDOUT, when it is still under way), or is
// dropped with EPIPE when that write met a reader gone. A failed fork
// drops the message with its errno. Never fails otherwise.
int writeWithinBound(int fd, std::string_view message, int patience);
