#include "managed_block.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "connection_ending.h"
#include "distractor_list.h"
#include "entry_lines.h"
#include "fatal.h"
#include "file_replacement.h"
#include "output.h"
#include "resolver_reset.h"
#include "run_lock.h"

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

// Streams the block of user's list into the new file, its names to the
// lookups. Returns the list's failure.
std::string writeListBlock(Replacement& hosts, const std::optional<ListUser>& user, Ending& ending) {
    return readBlock(user, [&](std::string_view bytes) {
        writeNew(hosts, bytes);
        lookUpEntries(ending, bytes);
    });
}

// Appends the block of user's list to the hosts file, its names to the
// lookups. Returns the list's failure, with the file left as it was.
std::string appendListBlock(const std::optional<ListUser>& user, Ending& ending) {
    std::string failure;
    replaceFile(hostFile, [&](Replacement& hosts) -> std::optional<size_t> {
        const size_t kept = keepOld(hosts, wholeFile);
        failure = writeListBlock(hosts, user, ending);
        if (!failure.empty()) {
            return std::nullopt;
        }
        return kept;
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
    replaceFile(hostFile, [](Replacement& hosts) -> std::optional<size_t> {
        const size_t kept = keepOld(hosts, wholeFile);
        writeNew(hosts, *restoring.startBlock);
        return kept;
    });
    setRecovery(nullptr);
    unlock(restoring.held);
    resetNetwork();
}

void block(const std::string* startBlock) {
    // Missing rights and a strange file show at once, not after waiting
    // for the lock.
    checkWritable(hostFile);
    // Decided once: whose rights read the list, and whose connections end.
    const std::optional<ListUser> user = listUser(distractorsFile());
    // Started before the lock is taken, so that the ending process does not
    // hold it too.
    Ending ending = startEnding(user);
    const Lock held = lock(hostFile);
    if (startBlock != nullptr) {
        restoring = {startBlock, held};
        setRecovery(putStartBlockBack);
    }
    if (const std::string failure = appendListBlock(user, ending); !failure.empty()) {
        fatal(failure);
    }
    // The block is in: a failure from here on leaves it there.
    setRecovery(nullptr);
    // The resolver reset waits on programs outside sy: not under the lock.
    unlock(held);
    resetNetwork();
    // The connections end in the background: the command returns now.
    releaseEnding(ending);
    writeOut("Focus is now improved 😊\n");
}

// The edit of `lose`: one pass over the old file in windows of a reused
// piece, each scanned for the blocks, what is kept written as it is found.
// The new file opens with the old one up to its first marker; without a
// marker there is no block, and the file is left untouched.
std::optional<size_t> removeBlocks(Replacement& hosts) {
    // The hosts file is never held whole, whatever its size.
    constexpr size_t windowSize = size_t{1} << 20;
    const std::unique_ptr<char[]> window(new char[windowSize]);
    BlockScan scan;
    bool started = false;
    const auto keep = [&](std::string_view piece) {
        if (!started) {
            keepOld(hosts, scan.firstMarker);
            started = true;
        }
        writeNew(hosts, piece);
    };
    // What a window leaves undecided (a marker it may cut) opens the next.
    size_t held = 0;
    for (bool last = false; !last;) {
        const size_t got = readOld(hosts, window.get() + held, windowSize - held);
        last = got == 0;
        held += got;
        const size_t done = scanBlocks(scan, {window.get(), held}, last, keep);
        memmove(window.get(), window.get() + done, held - done);
        held -= done;
    }
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    if (!started) {
        keepOld(hosts, scan.firstMarker);
    }
    return scan.firstMarker;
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
    const std::string failure =
        readBlock(listUser(distractorsFile()), [&whole](std::string_view bytes) { whole += bytes; });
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
    // No connection may end once the block is lifted.
    stopEnding();
    replaceFile(hostFile, removeBlocks);
    unlock(held);
    if (unblocked != nullptr) {
        unblocked();
    }
    resetNetwork();
    writeOut("Focus is now lost 🤪\n");
}
