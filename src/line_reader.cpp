#include "line_reader.h"

#include <cerrno>
#include <cstring>

#include "files.h"

namespace {

// A line of maxLineLength bytes and its line feed just fit, so a full
// buffer without a line feed holds a line over the limit. Reading in pieces
// this large from the start is what keeps `list` as fast as cat.
constexpr size_t bufferSize = maxLineLength + 1;

// Removes every carriage return that stands right before a line feed from
// the size bytes at text, which end in a line feed; returns the new size.
size_t withoutReturns(char* text, size_t size) {
    size_t kept = 0;  // end of the bytes already in place
    size_t from = 0;  // start of the bytes still to look at
    for (;;) {
        const auto* found = static_cast<const char*>(memchr(text + from, '\r', size - from));
        const size_t stop = found != nullptr ? static_cast<size_t>(found - text) : size;
        if (kept != from) {
            memmove(text + kept, text + from, stop - from);
        }
        kept += stop - from;
        if (stop == size) {
            return kept;
        }
        // The text ends in a line feed, so a carriage return is never last.
        from = stop + 1;
        if (text[from] != '\n') {
            text[kept++] = '\r';
        }
    }
}

}  // namespace

ReadSome readFrom(int fd) {
    return [fd](char* buffer, size_t size) { return readRetrying(fd, buffer, size); };
}

LineReader lineReader(ReadSome read) {
    LineReader reader;
    reader.read = std::move(read);
    // Not value-initialised: only bytes read are ever looked at.
    reader.buffer.reset(new char[bufferSize]);
    return reader;
}

bool nextLines(LineReader& reader, std::string_view& lines) {
    char* const buffer = reader.buffer.get();
    while (!reader.stopped) {
        // The partial line after the last run moves to the front.
        if (reader.begin > 0) {
            memmove(buffer, buffer + reader.begin, reader.end - reader.begin);
            reader.end -= reader.begin;
            reader.begin = 0;
        }
        if (reader.end == bufferSize) {
            reader.stopped = ReadEnd{ReadEnd::tooLong, 0};
            return false;
        }
        const ssize_t got = reader.read(buffer + reader.end, bufferSize - reader.end);
        if (got < 0) {
            reader.stopped = ReadEnd{ReadEnd::readError, errno};
            return false;
        }
        if (got == 0) {
            reader.stopped = ReadEnd{ReadEnd::end, 0};
            if (reader.end == 0) {
                return false;
            }
            // The last line has no line feed. The buffer is not full, so
            // there is room to add one after a carriage return is dropped.
            if (buffer[reader.end - 1] == '\r') {
                --reader.end;
            }
            buffer[reader.end] = '\n';
            lines = {buffer, reader.end + 1};
            reader.begin = reader.end = 0;
            return true;
        }
        // The bytes kept from before hold no line feed.
        const char* fresh = buffer + reader.end;
        reader.end += static_cast<size_t>(got);
        const void* lastFeed = memrchr(fresh, '\n', static_cast<size_t>(got));
        if (lastFeed != nullptr) {
            reader.begin = static_cast<size_t>(static_cast<const char*>(lastFeed) - buffer) + 1;
            lines = {buffer, withoutReturns(buffer, reader.begin)};
            return true;
        }
    }
    return false;
}
