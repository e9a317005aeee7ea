#include "managed_block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "connection_ending.h"
#include "entry_lines.h"
#include "fatal.h"
#include "file_replacement.h"
#include "files.h"
#include "output.h"
#include "resolver_reset.h"

std::optional<std::string> withoutBlocks(std::string_view contents) {
    BlockScan scan;
    std::string kept;
    scanBlocks(scan, contents, true, [&kept](std::string_view piece) { kept += piece; });
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(contents.substr(0, scan.firstMarker)) + kept;
}

namespace {

constexpr const char* hostFile = "/etc/hosts";

// Streams the list's block into the new file, its names to the lookups.
// Returns the list's failure.
std::string writeListBlock(NewFile& fresh, BlockedLookups& lookups) {
    return readBlock([&](std::string_view bytes) {
        writeNew(fresh, bytes);
        lookUpEntries(lookups, bytes);
    });
}

// Gives the hosts file what write(copy, fresh) puts into a new file it
// starts; write returns how many leading bytes stay as they were, or nothing
// when the file is to stay as it is. Started over from reading when another
// program changes the file meanwhile.
template <typename Write>
void replaceHosts(Write&& write) {
    for (int attempt = 0; attempt < replaceAttempts; ++attempt) {
        FileCopy copy = openCopy(hostFile);
        NewFile fresh;
        const std::optional<size_t> kept = write(copy, fresh);
        bool done = true;
        if (kept) {
            done = putInPlace(fresh, copy, *kept);
        } else if (fresh.fd >= 0) {
            discardNew(fresh);
        }
        closeCopy(copy);
        if (done) {
            return;
        }
    }
    failChanged(hostFile);
}

// Starts the new file of a block's append with the whole old contents.
void startAppend(FileCopy& copy, NewFile& fresh) {
    fresh = startNewFile(hostFile);
    copy.size = copyRange(copy, 0, static_cast<size_t>(copy.status.st_size), fresh);
}

// Appends the list's block to the hosts file, its names to the lookups.
// Returns the list's failure, with the file left as it was.
std::string appendListBlock(BlockedLookups& lookups) {
    std::string failure;
    replaceHosts([&](FileCopy& copy, NewFile& fresh) -> std::optional<size_t> {
        startAppend(copy, fresh);
        failure = writeListBlock(fresh, lookups);
        if (!failure.empty()) {
            return std::nullopt;
        }
        return copy.size;
    });
    return failure;
}

// The restore at the end of a break, while its list's block goes in: the
// block read at the start, and the lock held.
struct Restore {
    const std::string* startBlock = nullptr;
    Lock held;
};
Restore restoring;

[[noreturn]] void reportNoBlock() {
    fatal(std::string(hostFile) + " is left without the block");
}

// The recovery of a restore whose list cannot be read or whose block cannot
// be written (no room, a file-size limit): the start block goes in under the
// lock still held, then the reset runs. Should that fail too, the report
// says that the break ended without a block.
void putStartBlockBack() {
    setRecovery(reportNoBlock);
    replaceHosts([](FileCopy& copy, NewFile& fresh) -> std::optional<size_t> {
        startAppend(copy, fresh);
        writeNew(fresh, *restoring.startBlock);
        return copy.size;
    });
    setRecovery(nullptr);
    unlock(restoring.held);
    resetNetwork();
}

void block(const std::string* startBlock) {
    // Missing rights and a strange file show at once, not after waiting
    // for the lock.
    checkWritable(hostFile);
    // Started before the lock is taken, so that the lookups' child does not
    // hold it too.
    BlockedLookups lookups = startLookups();
    const Lock held = lock(hostFile);
    if (startBlock != nullptr) {
        restoring = {startBlock, held};
        setRecovery(putStartBlockBack);
    }
    if (const std::string failure = appendListBlock(lookups); !failure.empty()) {
        fatal(failure);
    }
    // The block is in: a failure from here on leaves it there.
    setRecovery(nullptr);
    // The resolver reset waits on programs outside sy: not under the lock.
    unlock(held);
    resetNetwork();
    endBlockedConnections(lookups);
    writeOut("Focus is now improved 😊\n");
}

}  // namespace

void improveFocus() {
    block(nullptr);
}

void restoreFocus(const std::string& startBlock) {
    block(&startBlock);
}

std::string blockForBreak() {
    checkWritable(hostFile);
    std::string whole;
    const std::string failure = readBlock([&whole](std::string_view bytes) { whole += bytes; });
    if (!failure.empty()) {
        fatal(failure);
    }
    // The re-block writes the hosts file as it is now (at most) with this
    // block added: a file-size limit below that would fail it, too late.
    struct stat hosts {};
    if (stat(hostFile, &hosts) < 0) {
        fatalFile("open", hostFile, errno);
    }
    checkSizeLimit(hostFile, static_cast<size_t>(hosts.st_size) + whole.size());
    return whole;
}

void loseFocus(void (*unblocked)()) {
    checkWritable(hostFile);
    const Lock held = lock(hostFile);
    replaceHosts([](FileCopy& copy, NewFile& fresh) -> std::optional<size_t> {
        BlockScan scan;
        // The new file opens with the start of the old one up to its first
        // marker, copied once the scan has found where that is.
        const auto start = [&] {
            if (fresh.fd < 0) {
                fresh = startNewFile(hostFile);
                copyRange(copy, 0, scan.firstMarker, fresh);
            }
        };
        readThrough(copy, [&](std::string_view window, bool last) {
            return scanBlocks(scan, window, last, [&](std::string_view piece) {
                start();
                writeNew(fresh, piece);
            });
        });
        // Without a marker there is no block, and the file is left untouched.
        if (scan.firstMarker == std::string_view::npos) {
            return std::nullopt;
        }
        start();
        return scan.firstMarker;
    });
    unlock(held);
    if (unblocked != nullptr) {
        unblocked();
    }
    resetNetwork();
    writeOut("Focus is now lost 🤪\n");
}
