#include "file_replacement.h"
#include "hosts_block.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Reading the old file while another program changes it, through the
// block removal's windows (a few bytes of each left for the next read):
// the reading ends, and what it read tells the change apart. The edit
// leaves the file as it is, so that only the reading is seen.
TEST(ReadOld, EndsWhateverHappensToTheFile) {
    char directory[] = "/tmp/sy-read-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/hosts";
    std::string contents;
    for (int line = 0; contents.size() < 3 * hostsWindow + 123; ++line) {
        contents += "10.0.0." + std::to_string(line % 250) + "\thost-" + std::to_string(line) + "\n";
    }
    const struct {
        const char* name;
        size_t sizeAfterOpen;  // the file is cut or grown to this once open
        std::string read;      // what the reads hand out
    } cases[] = {
        {"unchanged", contents.size(), contents},
        {"cut to nothing", 0, ""},
        {"cut within the second window", hostsWindow + 5, contents.substr(0, hostsWindow + 5)},
        {"grown", contents.size() + hostsWindow, ""},  // at least the old size is read
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        std::string read;
        size_t reads = 0;
        replaceFile(path.c_str(), [&](Replacement& file) -> std::optional<size_t> {
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(test.sizeAfterOpen)), 0);
            close(fd);
            const auto readAndNote = [&](char* into, size_t size) {
                if (++reads > 6) {
                    throw std::runtime_error("the reading never ends");
                }
                const size_t got = readOld(file, into, size);
                read.append(into, got);
                return got;
            };
            // The contents hold no marker: nothing is kept.
            EXPECT_EQ(withoutBlocksInWindows(
                          hostsWindow, readAndNote, [](size_t) { ADD_FAILURE(); },
                          [](std::string_view) { ADD_FAILURE(); }),
                      std::nullopt);
            return std::nullopt;
        });
        if (test.sizeAfterOpen > contents.size()) {
            // Zeros where the file grew, not read further than the
            // window that reaches the old size.
            EXPECT_GE(read.size(), contents.size());
            EXPECT_LT(read.size(), contents.size() + hostsWindow);
            EXPECT_EQ(read, contents + std::string(read.size() - contents.size(), '\0'));
        } else {
            EXPECT_EQ(read, test.read);
        }
    }
    unlink(path.c_str());
    rmdir(directory);
}

}  // namespace
