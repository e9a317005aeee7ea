#include "fatal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
    // The report with the date and time that open each line as stamp.
    const auto texts = [&stamp](const Failure& failure) {
        const std::string_view shape = "0000/00/00 00:00:00 ";  // 0: a digit
        std::string report = failure.report;
        for (size_t line = 0; line + shape.size() <= report.size();) {
            bool stamped = true;
            for (size_t at = 0; stamped && at < shape.size(); ++at) {
                const auto c = static_cast<unsigned char>(report[line + at]);
                stamped = shape[at] == '0' ? isdigit(c) != 0 : c == shape[at];
            }
            if (stamped) {
                report.replace(line, shape.size(), stamp);
            }
            const size_t feed = report.find('\n', line);
            line = feed == std::string::npos ? report.size() : feed + 1;
        }
        return report;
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
