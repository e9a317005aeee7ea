#include "distractor_list.h"

#include <cstdlib>
#include <fcntl.h>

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
    LineReader reader = lineReader(readFrom(fd));
    // Each run of lines goes out as it stands in the reader's buffer, up
    // to 65,536 bytes in one write, as cat would copy the file.
    for (std::string_view lines; nextLines(reader, lines);) {
        writeOut(lines);
    }
    checkReadEnd(*reader.stopped);
    closeOrDie(fd, distractorsFile());
}
