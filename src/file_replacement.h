// Replacing a file so that it always holds either its old or its whole new
// contents, whether sy is killed, the disk fills up or another program
// writes the file meanwhile.
//
// The calling sequence:
//
// - checkWritable(path), so that missing rights or a strange file show at
//   once, not after a wait for the lock;
// - lock(path) (run_lock.h), which serialises the runs of sy;
// - replaceFile(path, edit), once or more while the lock is held:
//   - the old file at the path is opened (a regular file, or fatal);
//   - edit(file) reads it with readOld and gives the new contents with
//     keepOld and writeNew, which start the new file beside the old one in
//     the same directory (unnamed where the file system can). It returns
//     how many leading bytes of the old file the new one keeps unchanged,
//     or std::nullopt to leave the file as it is;
//   - the new file takes the old one's owner, mode and extended
//     attributes, and is synced;
//   - a check that the path still names the old file, unchanged since it
//     was opened and read whole; then the rename over it and a sync of the
//     directory. A file that no rename can replace (bind-mounted over the
//     path, or in a read-only directory) has its bytes after the kept ones
//     written over in place instead, and put back if that fails;
//   - when the check finds the file changed, the new file is removed and
//     all of it starts over from the opening, edit included; after a few
//     attempts, fatal "write <path>: another program changed it";
// - unlock(held).
//
// Every failure is fatal (fatal.h) and reported against the path, with the
// new file removed and the old one as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

// Fatal at once unless path names (through symlinks) a regular file this
// process may write. Opening never blocks, whatever is there.
void checkWritable(const char* path);

// Fatal unless the file at path could grow to size bytes under this
// process's file-size limit (ulimit -f).
void checkSizeLimit(const char* path, size_t size);

// One attempt at replacing a file: the old file being read and the new one
// being written.
struct Replacement;

// The length that keepOld reads as the whole old file.
inline constexpr size_t wholeFile = SIZE_MAX;

// Reads up to size more bytes of the old file from where the reading
// stands, with read(2): 0 at its end, or once the size it had when opened
// is read. A file cut short or grown meanwhile shows as a change.
size_t readOld(Replacement& file, char* buffer, size_t size);

// Starts the new file with the first length bytes of the old one (at most
// its size when opened), in the kernel where it can, its holes left as
// holes; bytes not yet read through readOld count as read. Returns how
// many there were: fewer when the file was cut short meanwhile.
size_t keepOld(Replacement& file, size_t length);

// Appends data to the new file.
void writeNew(Replacement& file, std::string_view data);

// The whole sequence above, from the opening of the old file on.
void replaceFile(const char* path, const std::function<std::optional<size_t>(Replacement&)>& edit);
