#include "file_replacement.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Reading a file through the reused buffer while another program changes
// it: the reading ends, and what it counts tells the change apart.
TEST(ReadThrough, EndsWhateverHappensToTheFileAndCountsWhatItRead) {
    char directory[] = "/tmp/sy-read-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/hosts";
    std::string contents;
    for (int line = 0; contents.size() < 3 * readPiece + 123; ++line) {
        contents += "10.0.0." + std::to_string(line % 250) + "\thost-" + std::to_string(line) + "\n";
    }
    const struct {
        const char* name;
        size_t sizeAfterOpen;  // the file is cut or grown to this once open
        std::string read;      // what the windows hand out
    } cases[] = {
        {"unchanged", contents.size(), contents},
        {"cut to nothing", 0, ""},
        {"cut within the second piece", readPiece + 5, contents.substr(0, readPiece + 5)},
        {"grown", contents.size() + readPiece, ""},  // at least the old size is read
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        FileCopy copy = openCopy(path.c_str());
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(test.sizeAfterOpen)), 0);
        close(fd);
        std::string read;
        size_t windows = 0;
        readThrough(copy, [&](std::string_view window, bool last) {
            if (++windows > 5) {
                throw std::runtime_error("the reading never ends");
            }
            // Leaves a few bytes for the next window, as the block removal
            // does, all of them at the last.
            const size_t done = last || window.size() < 7 ? window.size() : window.size() - 7;
            read += window.substr(0, done);
            return done;
        });
        closeCopy(copy);
        EXPECT_EQ(copy.size, read.size());
        if (test.sizeAfterOpen > contents.size()) {
            // Zeros where the file grew.
            EXPECT_GE(read.size(), contents.size());
            EXPECT_EQ(read, contents + std::string(read.size() - contents.size(), '\0'));
        } else {
            EXPECT_EQ(read, test.read);
        }
    }
    unlink(path.c_str());
    rmdir(directory);
}

}  // namespace
