// The entry lines of the managed block, built from the distractor list:
// each line of the list behind "127.0.0.1\t", checked first, between two
// marker lines, handed out in pieces of a fixed size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hosts_block.h"
#include "list_user.h"

struct LineReader;

// Takes each full piece of the block, and the last one.
using Flush = std::function<void(std::string_view bytes)>;

// Builds the block of the whole list, read with the rights of its user,
// handing it to flush in pieces, the last one only when
// the whole list was read. Returns the failure text of the list, empty
// when the whole list was read.
std::string buildListBlock(const RunList& list, const Flush& flush);

// The unit's own steps and sizes, declared for its tests: no other unit
// uses these.

// The longest line of the list an entry takes: no host name is longer.
inline constexpr size_t maxEntryHost = 253;
inline constexpr std::string_view tooLongFault = "is longer than 253 bytes";

// The block goes out in pieces of this size at most, and of nearly this
// size but the last, so that memory stays bounded by the piece, not by the
// list.
inline constexpr size_t outputPiece = size_t{1} << 20;

// Whether a run of lines, line feeds and all, holds no byte byteFault
// refuses: one quick pass that spares each line a pass of its own.
bool bytesAreHarmless(std::string_view bytes);

// Why a line must not go into an entry for the bytes it holds: a control
// byte would let a resolver read the rest as a line of its own or stop the
// entry early, and a / stands in URLs and paths, never in host names.
std::string_view byteFault(std::string_view line);

// Why a line of the list (without its line feed) must not become an entry,
// as the failure text goes on after "line N "; empty when it may. Blank
// lines, comments and several names separated by blanks are harmless.
// bytesChecked: byteFault was found empty for it, and only its length and
// its end are left to look at.
std::string_view lineFault(std::string_view line, bool bytesChecked = false);

// "read LIST: line N FAULT", the failure text of line N of the list at
// path.
std::string lineFailure(std::string_view path, size_t lineNumber, std::string_view fault);

// The block's bytes gathered in one reused piece of outputPiece bytes.
struct BlockPiece {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t lines = 0;  // of the list, put into entries so far
};

// A piece with nothing in it yet.
BlockPiece blockPiece();

// Appends the entry of each line of lines (a run of whole lines, each
// followed by one line feed, as nextLines hands them out) to piece, in
// order, up to the first line that must not become one. Reads no byte
// past lines. Returns that line's failure text, empty when every line went
// in; path is the list's, for that text.
std::string putEntries(BlockPiece& piece, const Flush& flush, std::string_view lines,
                       std::string_view path);

// What buildListBlock does once the list is open: builds the block of the lines
// of reader, handing it to flush, the last piece only when every line went
// in and the source has no failure either. closeSource(whole) is called
// once the reading is over, whole when every line was read and went in; it
// returns the source's own failure. Returns the first failure of: a line
// that must not become an entry, an over-long line, the reader's end, the
// source's; empty when there was none. path is the list's, for the texts.
std::string blockOfLines(LineReader& reader, const std::string& path, const Flush& flush,
                         const std::function<std::string(bool whole)>& closeSource);
