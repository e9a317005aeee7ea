// The reset of the local DNS cache after the hosts file has changed.
#pragma once

#include <string_view>

struct ChildEnd;

// Asks systemctl whether dnsmasq and systemd-resolved are active, restarts
// dnsmasq or flushes systemd-resolved where they are. No systemctl in PATH
// means neither is active.
void resetDnsCache();

// The unit's own step, declared for its tests: no other unit uses it.

// Whether a `systemctl is-active` query that ended so and printed output
// reports its unit as active: status 0 and "active", with or without a line
// feed. Any other status means not active.
bool reportsActive(const ChildEnd& end, std::string_view output);
