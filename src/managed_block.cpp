#include "managed_block.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "address_event.h"
#include "connection_ending.h"
#include "distractor_list.h"
#include "dns_cache.h"
#include "ending_rendezvous.h"
#include "entry_lines.h"
#include "fatal.h"
#include "file_replacement.h"
#include "files.h"
#include "hosts_block.h"
#include "output.h"
#include "run_lock.h"

namespace {

// The report of a block refused for the size it would give the file.
std::string tooLargeFailure() {
    return "write " + std::string(hostFile) + ": larger than " + std::to_string(maxHostsSize) +
           " bytes with the block";
}

// Streams the block of the list into the new file after the kept bytes,
// its names to the lookups. Returns the list's failure, or the size's when
// the file would pass maxHostsSize: from there on nothing more is written.
std::string writeListBlock(Replacement& hosts, size_t kept, const RunList& list, Ending& ending) {
    size_t size = kept;
    std::string failure = buildListBlock(list, [&](std::string_view bytes) {
        size += bytes.size();
        if (size <= maxHostsSize) {
            writeNew(hosts, bytes);
            feedBlockPiece(ending, bytes);
        }
    });
    if (failure.empty() && size > maxHostsSize) {
        failure = tooLargeFailure();
    }
    return failure;
}

// Appends the block of the list to the hosts file, its names to the
// lookups. Returns the list's failure, with the file left as it was.
std::string appendListBlock(const RunList& list, Ending& ending) {
    std::string failure;
    replaceFile(hostFile, [&](Replacement& hosts) -> std::optional<size_t> {
        const size_t kept = keepOld(hosts, wholeFile);
        failure = writeListBlock(hosts, kept, list, ending);
        if (!failure.empty()) {
            return std::nullopt;
        }
        return kept;
    });
    return failure;
}

// Appends block, as it is, to the hosts file; refused with the file left
// as it was when the file would pass maxHostsSize (another run's block,
// added during a break, counts as any other bytes).
void appendBlock(const std::string& block) {
    bool fits = true;
    replaceFile(hostFile, [&](Replacement& hosts) -> std::optional<size_t> {
        const size_t kept = keepOld(hosts, wholeFile);
        fits = kept + block.size() <= maxHostsSize;
        if (!fits) {
            return std::nullopt;
        }
        writeNew(hosts, block);
        return kept;
    });
    if (!fits) {
        fatal(tooLargeFailure());
    }
}

// A block on its way in: whose list it is (decided once: whose rights read
// it, and whose connections end), the ending of its connections, and the
// lock.
struct Blocking {
    RunList list;
    Ending ending;
    Lock held;
};

// Missing rights and a strange file show at once, not after waiting for
// the lock. The ending process starts before the lock is taken, so that it
// does not hold it too.
Blocking startBlocking(const RunList& list) {
    checkWritable(hostFile);
    Blocking blocking;
    blocking.list = list;
    blocking.ending = startEnding(blocking.list.user);
    blocking.held = lock(hostFile);
    return blocking;
}

void appendListBlockOrDie(Blocking& blocking) {
    if (const std::string failure = appendListBlock(blocking.list, blocking.ending);
        !failure.empty()) {
        fatal(failure);
    }
}

// The block is in: a failure from here on leaves it there. The resolver
// reset waits on programs outside sy: not under the lock. The connections
// end in the background: the command returns now.
void finishBlocking(Blocking& blocking) {
    unlock(blocking.held);
    resetDnsCache();
    tellEndingToGo(blocking.ending);
    writeOut("Focus is now improved 😊\n");
}

// The edit of `lose`: the new file opens with the old one up to its first
// marker, the rest of it kept as it is found; without a marker there is no
// block, and the file is left untouched.
std::optional<size_t> removeBlocks(Replacement& hosts) {
    return withoutBlocksInWindows(
        hostsWindow, [&hosts](char* into, size_t size) { return readOld(hosts, into, size); },
        [&hosts](size_t length) { keepOld(hosts, length); },
        [&hosts](std::string_view piece) { writeNew(hosts, piece); });
}

}  // namespace

void improveFocus() {
    Blocking blocking = startBlocking(runList());
    appendListBlockOrDie(blocking);
    finishBlocking(blocking);
}

void restoreFocus(const std::string& startBlock, const RunList& list, bool* lifted) {
    Blocking blocking = startBlocking(list);
    if (lifted != nullptr) {
        *lifted = false;
    }
    try {
        appendListBlockOrDie(blocking);
    } catch (const Failure& failure) {
        failAfter(failure, [&] {
            // The failed attempt's files are open still: the new file (its
            // room taken) and the old one, the list's or its reader's
            // pipes, the ending process's two (closed, they end it before
            // it ends anything). Under a low descriptor limit the start
            // block would find none free.
            closeAllButOrDie(blocking.held.fd);
            try {
                appendBlock(startBlock);
            } catch (const Failure& noBlock) {
                failAfter(noBlock,
                          [] { fatal(std::string(hostFile) + " is left without the block"); });
            }
            unlock(blocking.held);
            resetDnsCache();
        });
    }
    finishBlocking(blocking);
}

std::string blockForBreak(const RunList& list) {
    checkWritable(hostFile);
    std::string whole;
    const std::string failure =
        buildListBlock(list, [&whole](std::string_view bytes) { whole += bytes; });
    if (!failure.empty()) {
        fatal(failure);
    }
    // The re-block writes the hosts file as it is now (at most) with this
    // block added: a file-size limit below that, or the most the file may
    // hold, would fail it, too late.
    struct stat hosts {};
    if (stat(hostFile, &hosts) < 0) {
        fatalFile("open", hostFile, errno);
    }
    const size_t size = static_cast<size_t>(hosts.st_size) + whole.size();
    checkSizeLimit(hostFile, size);
    if (size > maxHostsSize) {
        fatal(tooLargeFailure());
    }
    return whole;
}

void loseFocus(bool* unblocked) {
    checkWritable(hostFile);
    const Lock held = lock(hostFile);
    // No connection may end once the block is lifted.
    stopEndings();
    bool removed = false;
    replaceFile(hostFile, [&removed](Replacement& hosts) {
        const std::optional<size_t> kept = removeBlocks(hosts);
        removed = kept.has_value();
        return kept;
    });
    unlock(held);
    if (unblocked != nullptr) {
        *unblocked = true;
    }
    resetDnsCache();
    // A file without a block changed nothing a browser holds.
    if (removed) {
        announceUnblock();
    }
    writeOut("Focus is now lost 🤪\n");
}
