#include "fatal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <regex>
#include <string>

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

// The failure that comes out of body, or none.
std::optional<Failure> failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Failure& failure) {
        return failure;
    }
    return std::nullopt;
}

// A recovery's failures follow the one that caused it, oldest first, and
// the first one's text stays the failure's; a recovery that works leaves
// the failure as it was.
TEST(FailAfter, ReportsTheRecoverysFailuresAfterTheCause) {
    const std::string stamp = "YYYY/MM/DD HH:MM:SS ";
    const auto texts = [&stamp](const Failure& failure) {
        return std::regex_replace(failure.report, std::regex("[0-9/]{10} [0-9:]{8} "), stamp);
    };
    const std::optional<Failure> cause = failureOf([] { fatal("first"); });
    ASSERT_TRUE(cause);
    bool recovered = false;
    const std::optional<Failure> unchanged =
        failureOf([&] { failAfter(*cause, [&recovered] { recovered = true; }); });
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(recovered);
    EXPECT_EQ(texts(*unchanged), stamp + "first\n");
    const std::optional<Failure> nested = failureOf([&] {
        failAfter(*cause, [] { failAfter(*failureOf([] { fatal("second"); }), [] { fatal("third"); }); });
    });
    ASSERT_TRUE(nested);
    EXPECT_EQ(texts(*nested), stamp + "first\n" + stamp + "second\n" + stamp + "third\n");
    EXPECT_EQ(nested->text, "first");
}

}  // namespace
