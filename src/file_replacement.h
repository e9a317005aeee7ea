// Changing the hosts file so that it always holds either its old or its
// whole new contents: the lock that serialises the runs of sy, the copy
// read with read(2), the new file beside it, and putting that in place.
// Every failure is reported against the path the caller names.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Where the lock lives: under /run, so that nothing of it survives a reboot,
// created 0600 by root, so that no other user can take or hold it.
inline constexpr const char* lockFile = "/run/sy.lock";

// Fatal at once unless path names (through symlinks) a regular file this
// process may write. Opening never blocks, whatever is there.
void checkWritable(const char* path);

// Fatal unless the file at path could grow to size bytes under this
// process's file-size limit (ulimit -f).
void checkSizeLimit(const char* path, size_t size);

// Takes the exclusive lock of the changes to path, waiting for the holder:
// lockFile where it can be created, else (no /run, a read-only one, not
// root) a flock on the file at path itself.
struct Lock {
    int fd = -1;
    const char* path = nullptr;  // of the file locked
};
Lock lock(const char* path);
void unlock(const Lock& held);

// The file at path as it was read: open for reading and writing, its
// status then, and all its bytes.
struct FileCopy {
    const char* path = nullptr;
    int fd = -1;
    struct stat status {};
    std::unique_ptr<char[]> bytes;
    size_t size = 0;

    std::string_view contents() const { return {bytes.get(), size}; }
};

// Reads the regular file at path whole, with read(2): a file cut short
// meanwhile shows as a change at putInPlace, never as a signal.
FileCopy readCopy(const char* path);
void closeCopy(const FileCopy& copy);

// The new contents of a file, written beside it in the same directory.
struct NewFile {
    const char* path = nullptr;
    int dir = -1;
    int fd = -1;
    std::string base;       // the name the new file takes in dir
    std::string temporary;  // its name while linked in before the rename
    bool named = false;     // whether it is linked in under temporary
};

NewFile startNewFile(const char* path);

// Appends data to the new file; removes it and is fatal on failure.
void writeNew(NewFile& fresh, std::string_view data);

// Removes a named new file, then reports "<operation> <path>: <error>".
[[noreturn]] void failNew(const NewFile& fresh, std::string_view operation, int error);

// Drops the new file without a trace.
void discardNew(NewFile& fresh);

// Puts the new file in the old one's place, durably: the old owner, mode
// and extended attributes, fsync, rename, fsync of the directory. The first
// `kept` bytes of both are the same; a file that cannot be renamed over (a
// bind mount) has only the rest written in place, and is cut back to its old
// contents if that fails. Returns false, with nothing written, when the file
// at the path is no longer the one copied or has changed since.
bool putInPlace(NewFile& fresh, const FileCopy& copy, size_t kept);

// How often a change is started over when another program changes the file.
inline constexpr int replaceAttempts = 5;

// Fatal: another program kept changing path.
[[noreturn]] void failChanged(const char* path);
