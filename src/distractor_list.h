// The distractor list: where it is, how its two readers open and read it,
// and the `list` command.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <ctime>
#include <optional>
#include <string>

#include "list_user.h"
#include "line_reader.h"

// The path of the distractor list: distractorsPath of this process's HOME,
// which nothing in the program changes.
std::string distractorsFile();

// distractorsFile and its listUser.
RunList runList();

// The list opened for building a block: the list itself when root reads
// it, else a pipe from a child that opened it as its user (list_user.h)
// and copies it there.
struct BlockSource {
    int fd = -1;
    size_t size = 0;     // the most fd yields still: the list's size when opened
    pid_t reader = -1;   // the child, or -1
    int failures = -1;   // the child's failure text comes through this pipe
    timespec deadline{};   // when the child must have sent the whole list
    bool stalled = false;  // it had not by then
    std::string path;      // the list's, for the failure texts
};

// Opens the list for building a block, with the rights of its user
// (decided once by the caller): a regular file of a known size, so that
// reading it ends, and soon. Returns the failure text, empty when source is
// set.
std::string openListForBlock(BlockSource& source, const RunList& list);

// Reads up to size bytes of the list as read(2) does, never past the size
// it had when opened. From the reading child it waits until its deadline at
// most, then gives the end of the list, and closeListForBlock the failure.
ssize_t readListForBlock(BlockSource& source, char* buffer, size_t size);

// Closes what openListForBlock opened. whole: every byte of fd was read;
// else the child is stopped. Its failure text and its end are awaited until
// its deadline at most; past it, or when not whole, it is killed and left
// for init to reap, never waited for. Returns the child's failure, which
// stands for the list's, when whole; else empty.
std::string closeListForBlock(BlockSource& source, bool whole);

// The failure text of a read error or an over-long line of the list at
// path; empty at the end of the file.
std::string readEndFailure(const std::string& path, const ReadEnd& end);

// The `list` command: each line followed by one line feed.
void listDistractors();

// The unit's own step, declared for its tests: no other unit uses it.

// HOME followed by "/.serenodyne_distractors"; unset or empty HOME gives the
// root directory. Nothing is expanded or collapsed.
std::string distractorsPath(const char* home);
