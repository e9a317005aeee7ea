/*
 * Checks two parsers of hosts-file text on literal strings: entryNames, which lists the names in a
 * block up to a limit, and hostsAnswers, which maps the names asked for to their addresses.
 * Expected addresses go through the address helper, so whole results can be compared with one
 * equality.
 */
#include "hosts_names.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

Address address(const char* text) {
    // Zeroed first, because an IPv4 address fills only 4 of the bytes after the tag and the rest
    // take part in the comparison.
    Address parsed{};
    // The first byte is the family tag, 4 or 6, so the address proper starts at the second.
    // inet_pton returns 1 only for valid text, so anything not IPv4 is tried as IPv6.
    if (inet_pton(AF_INET, text, parsed.data() + 1) == 1) {
        parsed[0] = 4;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, parsed.data() + 1), 1) << text;
        parsed[0] = 6;
    }
    return parsed;
}

}  // namespace

TEST(EntryNames, TakesTheNamesOfTheEntriesAloneUpToTheLimit) {
    // The marker lines yield no name, and the carriage return must not end up in b.example.
    const std::string block =
        "## MANAGED BY SERENODYNE ##\n127.0.0.1\ta.example\n127.0.0.1\tb.example\r\n"
        "## MANAGED BY SERENODYNE ##\n";
    EXPECT_EQ(entryNames(block, 5), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(entryNames(block, 1), std::vector<std::string>{"a.example"});
    EXPECT_EQ(entryNames(block, 0), std::vector<std::string>{});
    // A piece holds whole lines, but the last one may lack its line feed.
    EXPECT_EQ(entryNames("127.0.0.1\tc.example", 5), std::vector<std::string>{"c.example"});
}

// Each name the resolver blocks, split as it splits them; never an address,
// which the resolver answers as itself.
TEST(EntryNames, TakesEachNameTheResolverBlocksAndNoAddress) {
    const struct {
        const char* line;
        std::vector<std::string> names;
    } cases[] = {
        {"news.example other.example", {"news.example", "other.example"}},
        {"news.example \t", {"news.example"}},
        {"\tnews.example", {"news.example"}},
        {"  news.example\tother.example  \r", {"news.example", "other.example"}},
        {"news.example#other.example", {"news.example"}},
        {"news.example # other.example", {"news.example"}},
        {"# news.example", {}},
        {" \t", {}},
        {"10.9.9.9", {}},
        {"::1", {}},
        {"fe80::1%lo", {}},
        {"::ffff:10.9.9.9 news.example 127.0.0.2", {"news.example"}},
        {"10.9.9.9.example 1.example", {"10.9.9.9.example", "1.example"}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(entryNames("127.0.0.1\t" + std::string(test.line) + "\n", 5), test.names) << test.line;
    }
    // The limit counts names, not lines.
    EXPECT_EQ(entryNames("127.0.0.1\ta.example b.example\n127.0.0.1\tc.example\n", 1),
              std::vector<std::string>{"a.example"});
    EXPECT_EQ(entryNames("127.0.0.1\t10.0.0.1 a.example b.example\n", 2),
              (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(HostsAnswers, GivesEachNameTheAddressesOfItsLines) {
    // Work.Example must match the lower-case name asked for, and the last line has no line feed.
    const std::string hosts =
        "127.0.0.1\tlocalhost\n"
        "::1 localhost ip6-localhost\n"
        "  10.0.0.5 \t Work.Example  mail.example # old.example\n"
        "# 10.0.0.6 commented.example\n"
        "10.0.0.7 work.example\r\n"
        "not-an-address bad.example\n"
        "10.0.0.8\n"
        "fd00::2 six.example";
    const HostsAnswers answers = hostsAnswers(
        hosts, {"localhost", "work.example", "mail.example", "six.example", "old.example",
                "commented.example", "bad.example", "not-an-address", "unlisted.example"});
    // A name without a usable line is absent, not present with an empty list: old.example and
    // commented.example stand behind a #, bad.example behind an invalid address.
    const HostsAnswers expected = {
        {"localhost", {address("127.0.0.1"), address("::1")}},
        {"work.example", {address("10.0.0.5"), address("10.0.0.7")}},
        {"mail.example", {address("10.0.0.5")}},
        {"six.example", {address("fd00::2")}},
    };
    EXPECT_EQ(answers, expected);
    // Only the names asked for.
    EXPECT_EQ(hostsAnswers(hosts, {"mail.example"}), (HostsAnswers{{"mail.example", {address("10.0.0.5")}}}));
}
