// Writes to standard output and standard error that a reader who never
// reads cannot hold up: each goes out from a child process of its own,
// which holds no other file, while sy waits for it a bounded time at most.
// A pipe, terminal, socket or regular file on any file system (FUSE or a
// hung NFS mount included) then costs sy at most the bound, and a stream
// that took no message within it is taken to be stuck: its later messages
// are dropped at once.
#pragma once

#include <string_view>

// How long sy waits at most for a message to be taken.
inline constexpr int writeBoundMilliseconds = 2000;

// Writes message whole to fd (STDOUT_FILENO or STDERR_FILENO) from a child
// of its own, which has until the bound from its start. With waits, waits
// for it so long at most: 0, the write's errno (EPIPE for a reader gone, as
// the child has SIGPIPE blocked), or ETIMEDOUT once the bound passed, when
// the child is killed and the stream taken to be stuck. Without, returns at
// once: EAGAIN while the write is under way. A message that finds the
// stream's last write still under way waits for it as its own would (and
// is dropped, EAGAIN or ETIMEDOUT, when it is still under way), or is
// dropped with EPIPE when that write met a reader gone. A failed fork
// drops the message with its errno. Never fails otherwise.
int writeWithinBound(int fd, std::string_view message, bool waits);

// Waits for the writes under way until their bounds at most, then kills
// those left: a write into a FUSE file system that never answers outlives
// even that, holding nothing of sy's but that stream, until its daemon
// ends. Called before sy ends, so that its last messages go out.
void settleWrites();
