// Changing the hosts file so that it always holds either its old or its
// whole new contents: the lock that serialises the runs of sy, the copy
// read with read(2), the new file beside it, and putting that in place.
// Every failure is reported against the path the caller names.
#pragma once

#include <sys/stat.h>

#include <csignal>

#include <cstddef>
#include <cstring>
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
// root) a flock on the file at path itself. From the wait until unlock the
// job-control stops (SIGTSTP, SIGTTIN, SIGTTOU) are ignored: a holder
// stopped through a relaying sudo would hold up every other run.
struct Lock {
    int fd = -1;
    const char* path = nullptr;  // of the file locked
    struct sigaction stopsBefore[3] {};  // the stops' dispositions before
};
Lock lock(const char* path);
void unlock(const Lock& held);

// The file at path as it is read: open for reading and writing, its status
// when opened, and how many of its bytes were read (or copied) so far.
struct FileCopy {
    const char* path = nullptr;
    int fd = -1;
    struct stat status {};
    size_t size = 0;
};

// Opens the regular file at path and takes its status; reads nothing yet.
FileCopy openCopy(const char* path);
void closeCopy(const FileCopy& copy);

// The size of the one buffer a file is read through.
inline constexpr size_t readPiece = size_t{1} << 20;

// Reads up to size more bytes of the file, from where the reading stands,
// with read(2); counts them in copy.size. Returns 0 at the end.
size_t readMore(FileCopy& copy, char* buffer, size_t size);

// Reads through one reused buffer of room bytes, so that no memory the size
// of the input is touched. read(into, size, last) puts up to size bytes at
// into, returns how many, and sets last at the end of the input. Hands
// take(window, last) each window: the bytes take left over from the one
// before, then what was read. take returns how many leading bytes it is
// done with; it must leave fewer than room.
template <typename Read, typename Take>
void readInWindows(size_t room, Read&& read, Take&& take) {
    const std::unique_ptr<char[]> buffer(new char[room]);
    size_t held = 0;
    for (bool last = false; !last;) {
        held += read(buffer.get() + held, room - held, last);
        const size_t done = take(std::string_view(buffer.get(), held), last);
        memmove(buffer.get(), buffer.get() + done, held - done);
        held -= done;
    }
}

// Reads the file once from its start in windows of readPiece bytes, up to
// the size it had when opened. A file cut short or grown meanwhile shows as
// a change at putInPlace.
template <typename Take>
void readThrough(FileCopy& copy, Take&& take) {
    readInWindows(
        readPiece,
        [&copy](char* into, size_t size, bool& last) {
            const size_t got = readMore(copy, into, size);
            last = got == 0 || copy.size >= static_cast<size_t>(copy.status.st_size);
            return got;
        },
        take);
}

// The new contents of a file, written beside it in the same directory.
struct NewFile {
    const char* path = nullptr;
    int dir = -1;
    int fd = -1;
    std::string base;       // the name the new file takes in dir
    std::string temporary;  // its name while linked in before the rename
    bool named = false;     // whether it is linked in under temporary
    // Held in memory, to be written in place: the directory is read-only,
    // though the file at the path, a mount of its own, can be written.
    bool inPlace = false;
};

NewFile startNewFile(const char* path);

// Appends length bytes of the copied file, from offset on, to the new file,
// in the kernel where it can (copy_file_range), its holes left as holes.
// Returns how many there were: fewer when the file was cut short
// meanwhile, which putInPlace then sees as a change.
size_t copyRange(FileCopy& copy, off_t offset, size_t length, NewFile& fresh);

// Appends data to the new file; removes it and is fatal on failure.
void writeNew(NewFile& fresh, std::string_view data);

// Drops the new file without a trace.
void discardNew(NewFile& fresh);

// Puts the new file in the old one's place, durably: the old owner, mode
// and extended attributes, fsync, rename, fsync of the directory. The first
// `kept` bytes of both are the same; a file that cannot be renamed over (a
// bind mount) has only the rest written in place, and is cut back to its old
// contents if that fails; so is one whose owner this user namespace cannot
// give a new file. Returns false, with nothing written, when the file at
// the path is no longer the one copied or has changed since.
bool putInPlace(NewFile& fresh, const FileCopy& copy, size_t kept);

// How often a change is started over when another program changes the file.
inline constexpr int replaceAttempts = 5;

// Fatal: another program kept changing path.
[[noreturn]] void failChanged(const char* path);
