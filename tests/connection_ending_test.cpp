#include "connection_ending.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>

namespace {

Address address(const char* text) {
    Address parsed{};
    if (inet_pton(AF_INET, text, parsed.data() + 1) == 1) {
        parsed[0] = 4;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, parsed.data() + 1), 1) << text;
        parsed[0] = 6;
    }
    return parsed;
}

std::vector<Address> addressesOf(const HostsIndex& index, const std::string& host) {
    std::vector<Address> found;
    const auto [first, last] = index.equal_range(host);
    for (auto entry = first; entry != last; ++entry) {
        found.push_back(entry->second);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

TEST(EntryNames, TakesTheNamesOfTheEntriesAlone) {
    EXPECT_EQ(entryNames("## MANAGED BY SERENODYNE ##\n127.0.0.1\ta.example\n127.0.0.1\tb.example\r\n"
                         "## MANAGED BY SERENODYNE ##\n"),
              "a.example\nb.example\n");
    // A piece holds whole lines, but the last one may lack its line feed.
    EXPECT_EQ(entryNames("127.0.0.1\tc.example"), "c.example\n");
    EXPECT_EQ(entryNames("## MANAGED BY SERENODYNE ##\n"), "");
}

TEST(IndexHosts, GivesEachNameTheAddressesOfItsLines) {
    std::string hosts =
        "127.0.0.1\tlocalhost\n"
        "::1 localhost ip6-localhost\n"
        "  10.0.0.5 \t Work.Example  mail.example # old.example\n"
        "# 10.0.0.6 commented.example\n"
        "10.0.0.7 work.example\r\n"
        "not-an-address bad.example\n"
        "10.0.0.8\n"
        "fd00::2 six.example";
    const HostsIndex index = indexHosts(hosts);
    EXPECT_EQ(addressesOf(index, "localhost"), (std::vector{address("127.0.0.1"), address("::1")}));
    EXPECT_EQ(addressesOf(index, "work.example"), (std::vector{address("10.0.0.5"), address("10.0.0.7")}));
    EXPECT_EQ(addressesOf(index, "mail.example"), std::vector{address("10.0.0.5")});
    EXPECT_EQ(addressesOf(index, "six.example"), std::vector{address("fd00::2")});
    for (const char* absent : {"old.example", "commented.example", "bad.example", "not-an-address"}) {
        EXPECT_EQ(index.count(absent), 0U) << absent;
    }
}

TEST(EndsConnectionsTo, AllButTheBlocksOwnAddress) {
    EXPECT_FALSE(endsConnectionsTo(address("127.0.0.1")));
    EXPECT_FALSE(endsConnectionsTo(address("::ffff:127.0.0.1")));
    for (const char* other : {"127.0.0.2", "::1", "93.184.216.34", "2606:2800:220:1::"}) {
        EXPECT_TRUE(endsConnectionsTo(address(other))) << other;
    }
}
