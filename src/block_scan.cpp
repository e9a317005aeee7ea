/*
 * Gathers what lies outside a text's marked blocks, and folds bytes into a running digest and
 * length.
 */
#include "block_scan.h"

std::optional<std::string> detail::withoutBlocks(std::string_view contents) {
    BlockScan scan;
    std::string kept;
    scanBlocks(
        scan, contents, true, [&kept](std::string_view piece) { kept += piece; }, [](std::string_view, bool) {});
    if (scan.firstMarker == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(contents.substr(0, scan.firstMarker)) + kept;
}

void addToPrint(BlockPrint& print, std::string_view bytes) {
    for (const char byte : bytes) {
        // The cast keeps a byte of 0x80 or more from sign-extending into the digest's upper bits.
        print.digest = (print.digest ^ static_cast<unsigned char>(byte)) * 0x100000001b3ULL;
    }
    print.length += bytes.size();
}
