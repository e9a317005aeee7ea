#include "distractor_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "fatal.h"
#include "files.h"
#include "output.h"

std::string distractorsPath(const char* home) {
    std::string path = home != nullptr ? home : "";
    path += "/.serenodyne_distractors";
    return path;
}

std::string distractorsFile() {
    return distractorsPath(getenv("HOME"));
}

int openDistractors() {
    return openOrDie(distractorsFile().c_str(), O_RDONLY);
}

void checkReadEnd(const ReadEnd& end) {
    if (end.kind == ReadEnd::readError) {
        fatalFile("read", distractorsFile(), end.error);
    }
    if (end.kind == ReadEnd::tooLong) {
        fatal("read " + distractorsFile() + ": line longer than " + std::to_string(maxLineLength) +
              " bytes");
    }
}

void listDistractors() {
    const int fd = openDistractors();
    // The listing goes out in large pieces; each piece is written before
    // the program can end or report anything.
    constexpr size_t piece = size_t{64} * 1024;
    // Below one piece there is always room for a line and its line feed.
    const std::unique_ptr<char[]> out(new char[piece + maxLineLength + 1]);
    size_t used = 0;
    const ReadEnd end = readDistractors(fd, [&out, &used](std::string_view line) {
        memcpy(out.get() + used, line.data(), line.size());
        out[used + line.size()] = '\n';
        used += line.size() + 1;
        if (used >= piece) {
            writeOut({out.get(), used});
            used = 0;
        }
    });
    writeOut({out.get(), used});
    checkReadEnd(end);
    closeOrDie(fd, distractorsFile());
}
