#include "managed_block.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "distractor_list.h"
#include "fatal.h"
#include "files.h"
#include "resolver_reset.h"

std::optional<std::string> withoutBlocks(std::string_view contents) {
    size_t marker = contents.find(markerLine);
    if (marker == std::string_view::npos) {
        return std::nullopt;
    }
    std::string kept;
    kept.reserve(contents.size());
    size_t start = 0;
    // Each turn keeps the piece before an opening marker and skips the
    // block up to its closing one.
    while (marker != std::string_view::npos) {
        kept += contents.substr(start, marker - start);
        const size_t closing = contents.find(markerLine, marker + markerLine.size());
        if (closing == std::string_view::npos) {
            return kept;
        }
        start = closing + markerLine.size();
        marker = contents.find(markerLine, start);
    }
    kept += contents.substr(start);
    return kept;
}

void improveFocus() {
    // The hosts file first, so that missing rights show before the list is
    // read; it is never created.
    const int hosts = openLocked(hostFile, O_WRONLY | O_APPEND);
    const int list = openDistractors();
    struct stat listStatus {};
    if (fstat(list, &listStatus) < 0) {
        fatalFile("read", distractorsFile(), errno);
    }
    // The whole list is read before anything is written, so a failure to
    // read it leaves the hosts file as it was; then one write appends it.
    Gather block;
    const auto listSize = static_cast<size_t>(listStatus.st_size);
    // An entry is its line and 11 bytes, so twice the list holds the block
    // of any list whose lines average 9 bytes or more without growing.
    reserveGather(block, 2 * markerLine.size() + 2 * listSize);
    append(block, markerLine);
    checkReadEnd(readDistractors(list, [&block](std::string_view host) { addEntry(block, host); }));
    append(block, markerLine);
    if (const int error = writeAll(hosts, gathered(block))) {
        fatalFile("write", hostFile, error);
    }
    resetNetwork("Focus is now improved 😊");
    closeOrDie(list, distractorsFile());
    closeOrDie(hosts, hostFile);
}

void loseFocus() {
    const int hosts = openLocked(hostFile, O_RDONLY);
    const std::string_view contents = mapWhole(hosts, hostFile);
    // Without a marker there is no block, and the file is left untouched.
    if (const std::optional<std::string> kept = withoutBlocks(contents)) {
        replaceContents(hostFile, hosts, *kept);
    }
    unmapWhole(contents, hostFile);
    resetNetwork("Focus is now lost 🤪");
    closeOrDie(hosts, hostFile);
}
