#include "distractor_list.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fatal.h"
#include "files.h"
#include "output.h"

std::string distractorsFile;

std::string distractorsPath(const char* home) {
    std::string path = home != nullptr ? home : "";
    path += "/.serenodyne_distractors";
    return path;
}

namespace {

constexpr size_t firstBufferSize = 4096;

// One carriage return right before the line end is not part of the line.
std::string_view withoutReturn(const char* start, size_t length) {
    if (length > 0 && start[length - 1] == '\r') {
        --length;
    }
    return {start, length};
}

}  // namespace

ReadEnd readLines(const ReadChunk& read, const OnLine& onLine) {
    std::string buffer(firstBufferSize, '\0');
    size_t begin = 0;    // start of the line not yet handed out
    size_t end = 0;      // end of the bytes read
    size_t scanned = 0;  // where the search for a line feed goes on
    for (;;) {
        const void* found = memchr(buffer.data() + scanned, '\n', end - scanned);
        if (found != nullptr) {
            const auto feed = static_cast<size_t>(static_cast<const char*>(found) - buffer.data());
            onLine(withoutReturn(buffer.data() + begin, feed - begin));
            begin = feed + 1;
            scanned = begin;
            continue;
        }
        scanned = end;
        if (end == buffer.size()) {
            if (begin > 0) {
                // Move the partial line to the front for the next read.
                memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                scanned = end;
                begin = 0;
            } else if (buffer.size() > maxLineLength) {
                return {ReadEnd::tooLong, 0};
            } else {
                buffer.resize(buffer.size() * 2);
            }
        }
        const ssize_t got = read(buffer.data() + end, buffer.size() - end);
        if (got < 0) {
            return {ReadEnd::readError, errno};
        }
        if (got == 0) {
            if (end > begin) {
                onLine(withoutReturn(buffer.data() + begin, end - begin));
            }
            return {ReadEnd::end, 0};
        }
        end += static_cast<size_t>(got);
    }
}

int openDistractors() {
    return openOrDie(distractorsFile.c_str(), O_RDONLY);
}

void readDistractors(int fd, const OnLine& onLine, const std::function<void()>& beforeFailure) {
    const ReadEnd result =
        readLines([fd](char* buffer, size_t size) { return read(fd, buffer, size); }, onLine);
    if (result.kind == ReadEnd::end) {
        return;
    }
    if (beforeFailure) {
        beforeFailure();
    }
    if (result.kind == ReadEnd::readError) {
        fatalFile("read", distractorsFile, result.error);
    }
    fatal("read " + distractorsFile + ": line longer than " + std::to_string(maxLineLength) +
          " bytes");
}

void listDistractors() {
    const int fd = openDistractors();
    // The listing goes out in large pieces; each piece is written before
    // the program can end or report anything.
    constexpr size_t piece = 64 * 1024;
    std::string out;
    out.reserve(piece + maxLineLength + 1);
    readDistractors(
        fd,
        [&out](std::string_view line) {
            out += line;
            out += '\n';
            if (out.size() >= piece) {
                writeOut(out);
                out.clear();
            }
        },
        [&out] { writeOut(out); });
    writeOut(out);
    closeOrDie(fd, distractorsFile);
}
