#include "managed_block.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "distractor_list.h"
#include "fatal.h"
#include "files.h"
#include "resolver_reset.h"

namespace {

constexpr std::string_view loopbackPrefix = "127.0.0.1\t";

}  // namespace

void addEntry(std::string& block, std::string_view host) {
    block += loopbackPrefix;
    block += host;
    block += '\n';
}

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
        fatalFile("read", distractorsFile, errno);
    }
    // The whole list is read before anything is written, so a failure to
    // read it leaves the hosts file as it was; then one write appends it.
    std::string block;
    const auto listSize = static_cast<size_t>(listStatus.st_size);
    block.reserve(2 * markerLine.size() + listSize + listSize / 2);
    block += markerLine;
    readDistractors(list, [&block](std::string_view host) { addEntry(block, host); });
    block += markerLine;
    if (const int error = writeAll(hosts, block)) {
        fatalFile("write", hostFile, error);
    }
    resetNetwork("Focus is now improved 😊");
    closeOrDie(list, distractorsFile);
    closeOrDie(hosts, hostFile);
}

void loseFocus() {
    const int hosts = openLocked(hostFile, O_RDONLY);
    const std::string contents = readWhole(hosts, hostFile);
    // Without a marker there is no block, and the file is left untouched.
    if (const std::optional<std::string> kept = withoutBlocks(contents)) {
        replaceContents(hostFile, hosts, *kept);
    }
    resetNetwork("Focus is now lost 🤪");
    closeOrDie(hosts, hostFile);
}
