/*
 * Runs scanBlocks once, with the whole contents as the last window.
 */
#include "block_scan.h"

std::optional<std::string> detail::withoutBlocks(std::string_view contents) {
    BlockScan scan;
    std::string kept;
    scanBlocks(scan, contents, true, [&kept](std::string_view piece) { kept += piece; });
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    // The scan never hands keep the bytes before the first marker, so they are prepended.
    return std::string(contents.substr(0, scan.firstMarker)) + kept;
}
