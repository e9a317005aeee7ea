// Where `sy list` writes: a failed write to standard output is the one
// output failure sy reports, since the listing is the command's result.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

class ListOutput : public SyTest {
protected:
    // A list of about size bytes, in short lines as a user writes them.
    void writeLongList(size_t size) {
        listing.clear();
        for (int line = 0; listing.size() < size; ++line) {
            listing += "host" + std::to_string(line) + ".example\n";
        }
        writeList(listing);
    }
    std::string listing;
};

TEST_F(ListOutput, AFailedWriteIsReported) {
    writeLongList(size_t{1} << 20);
    const struct {
        const char* name;
        const char* device;  // standard output opened from it, "" closed, or a pipe
        int flags;
        bool pipeIgnored;  // a pipe whose reader has gone, with SIGPIPE ignored
        std::string error;
        int status;
    } cases[] = {
        {"full device", "/dev/full", O_WRONLY, false,
         "write standard output: no space left on device", 1},
        // Standard output open for reading only, as a stand-in for a
        // descriptor that cannot be written.
        {"not open for writing", "/dev/null", O_RDONLY, false,
         "write standard output: bad file descriptor", 1},
        // Closed by the caller (sy >&-): the number stays unwritable.
        {"closed", "", 0, false, "write standard output: bad file descriptor", 1},
        // A reader that has gone ends sy by SIGPIPE, and nothing is said.
        {"reader gone", nullptr, 0, false, "", 128 + SIGPIPE},
        {"reader gone, SIGPIPE ignored", nullptr, 0, true,
         "write standard output: broken pipe", 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RunOptions options;
        int pipeEnds[2] = {-1, -1};
        if (test.device != nullptr && *test.device == '\0') {
            options.closed = {STDOUT_FILENO};
            options.stdoutFd = open("/dev/null", O_WRONLY | O_CLOEXEC);  // closed in sy
            ASSERT_GE(options.stdoutFd, 0);
        } else if (test.device != nullptr) {
            options.stdoutFd = open(test.device, test.flags | O_CLOEXEC);
            ASSERT_GE(options.stdoutFd, 0);
        } else {
            ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
            ASSERT_EQ(close(pipeEnds[0]), 0);
            options.stdoutFd = pipeEnds[1];
        }
        struct sigaction before {};
        sigaction(SIGPIPE, nullptr, &before);
        signal(SIGPIPE, test.pipeIgnored ? SIG_IGN : SIG_DFL);
        Started child = start({"list"}, options);
        sigaction(SIGPIPE, &before, nullptr);
        close(options.stdoutFd);
        const Outcome result = finish(child);
        EXPECT_EQ(result.status, test.status);
        if (test.error.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            expectFatal(result, test.error);
        }
    }
}

TEST_F(ListOutput, AFailedWriteIsReportedWhateverTheListsSize) {
    // The listing goes out in pieces and a rest: a short list is all rest,
    // one of exactly one piece has none.
    const struct {
        const char* name;
        std::string list;
    } lists[] = {
        {"one short line", "a.example\n"},
        {"one piece", std::string(65535, 'x') + "\n"},
    };
    for (const auto& test : lists) {
        SCOPED_TRACE(test.name);
        writeList(test.list);
        RunOptions options;
        options.stdoutFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(options.stdoutFd, 0);
        Started child = start({"list"}, options);
        close(options.stdoutFd);
        const Outcome result = finish(child);
        expectFatal(result, "write standard output: no space left on device");
    }
}

TEST_F(ListOutput, AFullFileSystemKeepsTheLinesWrittenBefore) {
    // `sy list > backup` on a disk that fills up halfway.
    const std::string small = scratch + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("sy-small", small.c_str(), "tmpfs", 0, "size=256k"), 0);
    writeLongList(size_t{1} << 20);
    const std::string backup = small + "/backup";
    RunOptions options;
    options.stdoutFd = open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(options.stdoutFd, 0);
    Started child = start({"list"}, options);
    close(options.stdoutFd);
    const Outcome result = finish(child);
    const std::string kept = readFile(backup);
    EXPECT_TRUE(umount2(small.c_str(), MNT_DETACH) == 0);
    expectFatal(result, "write standard output: no space left on device");
    EXPECT_GT(kept.size(), 0U);
    EXPECT_LT(kept.size(), listing.size());
    EXPECT_EQ(kept, listing.substr(0, kept.size()));
}

}  // namespace
