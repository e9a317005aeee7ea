#include "distractor_list.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "fatal.h"
#include "files.h"
#include "invoking_user.h"
#include "output.h"

std::string distractorsPath(const char* home) {
    std::string path = home != nullptr ? home : "";
    path += "/.serenodyne_distractors";
    return path;
}

std::string distractorsFile() {
    return distractorsPath(getenv("HOME"));
}

std::string readEndFailure(const ReadEnd& end) {
    if (end.kind == ReadEnd::readError) {
        return "read " + distractorsFile() + ": " + errorText(end.error);
    }
    if (end.kind == ReadEnd::tooLong) {
        return "read " + distractorsFile() + ": line longer than " + std::to_string(maxLineLength) +
               " bytes";
    }
    return {};
}

std::string openListForBlock(int& fd, size_t& size) {
    const std::string path = distractorsFile();
    fd = openAsInvokingUser(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    struct stat status {};
    if (fstat(fd, &status) < 0) {
        return "fstat " + path + ": " + errorText(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return "read " + path + ": " + errorText(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        return "open " + path + ": not a regular file";
    }
    size = static_cast<size_t>(status.st_size);
    return {};
}

namespace {

// Opens the list for `list`, which prints whatever the file yields, a pipe
// or a device included; fatal when it cannot.
int openDistractors() {
    const std::string path = distractorsFile();
    const int fd = openAsInvokingUser(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fatalFile("open", path, errno);
    }
    return fd;
}

void checkReadEnd(const ReadEnd& end) {
    if (const std::string failure = readEndFailure(end); !failure.empty()) {
        fatal(failure);
    }
}

}  // namespace

void listDistractors() {
    const int fd = openDistractors();
    LineReader reader = lineReader(readFrom(fd));
    // Each run of lines goes out as it stands in the reader's buffer, up
    // to 65,536 bytes in one write, as cat would copy the file.
    for (std::string_view lines; nextLines(reader, lines);) {
        writeOutOrDie(lines);
    }
    checkReadEnd(*reader.stopped);
    closeOrDie(fd, distractorsFile());
}
