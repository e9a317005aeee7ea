#include "socket_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Address address(const char* text) {
    Address parsed{};
    EXPECT_TRUE(parseAddress(text, parsed)) << text;
    return parsed;
}

}  // namespace

// Never a loopback address, whatever DNS answered for a listed name (the
// block's own, and every local service), nor the unspecified one (a DNS
// sinkhole's answer, and the peer of every listener); through IPv6 as the
// IPv4 one.
TEST(EndsConnectionsTo, AllButLoopbackAndUnspecifiedAddresses) {
    for (const char* kept : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "127.0.0.0", "::1",
                             "::ffff:127.0.0.1", "::ffff:127.1.2.3", "0.0.0.0", "::", "::ffff:0.0.0.0"}) {
        EXPECT_FALSE(endsConnectionsTo(address(kept))) << kept;
    }
    for (const char* other : {"126.255.255.255", "128.0.0.1", "10.0.0.1", "0.0.0.1", "::2", "::127.0.0.1",
                              "::ffff:10.0.0.1", "93.184.216.34", "2606:2800:220:1::", "fe80::1"}) {
        EXPECT_TRUE(endsConnectionsTo(address(other))) << other;
    }
}
