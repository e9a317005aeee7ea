#include "fatal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

TEST(ErrorText, IsTheSystemsDescriptionInLowerCase) {
    EXPECT_EQ(errorText(ENOENT), "no such file or directory");
    EXPECT_EQ(errorText(EACCES), "permission denied");
    EXPECT_EQ(errorText(EROFS), "read-only file system");
    EXPECT_EQ(errorText(ENOEXEC), "exec format error");
    EXPECT_EQ(errorText(EIO), "input/output error");
    EXPECT_EQ(errorText(9999), "errno 9999");
}

TEST(SignalText, IsTheSystemsDescriptionInLowerCase) {
    EXPECT_EQ(signalText(SIGINT), "interrupt");
    EXPECT_EQ(signalText(SIGTERM), "terminated");
    EXPECT_EQ(signalText(SIGKILL), "killed");
    EXPECT_EQ(signalText(SIGSEGV), "segmentation fault");
    EXPECT_EQ(signalText(SIGIO), "I/O possible");
}

}  // namespace
