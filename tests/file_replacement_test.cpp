#include "file_replacement.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Reading the old file while another program changes it: the reading ends,
// and what it read tells the change apart. The edit leaves the file as it
// is, so that only the reading is seen.
TEST(ReadOld, EndsWhateverHappensToTheFile) {
    constexpr size_t readPiece = size_t{1} << 20;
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
        std::string read;
        size_t windows = 0;
        replaceFile(path.c_str(), [&](Replacement& file) -> std::optional<size_t> {
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(test.sizeAfterOpen)), 0);
            close(fd);
            // Leaves a few bytes for the next read, as the block removal
            // may, none once the reading ends.
            const std::unique_ptr<char[]> buffer(new char[readPiece]);
            size_t held = 0;
            for (size_t got = 1; got > 0;) {
                if (++windows > 6) {
                    throw std::runtime_error("the reading never ends");
                }
                got = readOld(file, buffer.get() + held, readPiece - held);
                held += got;
                const size_t done = got == 0 || held < 7 ? held : held - 7;
                read.append(buffer.get(), done);
                memmove(buffer.get(), buffer.get() + done, held - done);
                held -= done;
            }
            return std::nullopt;
        });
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
