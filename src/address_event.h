// Making the kernel announce an address change, so that Firefox drops what
// it cached. Firefox watches the kernel's address messages; on one it
// flushes its DNS cache and moves its HTTP/2 and HTTP/3 connections aside
// (about 1.2 s later: it coalesces them over a second), and so stops
// reaching a site through the address it looked up before the block
// changed. Chromium, on the same message, closes every HTTP/2 session at
// once, requests in flight to other sites included: the event goes out
// only while a Firefox-family browser runs.
//
// The address is one of the loopback range that no interface holds, put on
// the loopback device with a valid lifetime of a few seconds, so that the
// kernel takes it away by itself should sy die before it does, and taken
// away at once. Where the kernel refuses (no CAP_NET_ADMIN over the network
// namespace, as in a container), nothing happens, and nothing is printed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Whether a Firefox-family browser (geckoExecutables) of owner runs
// in this network namespace, of any user without one: a process whose
// executable has one of those names. One in another network namespace
// (a container's) never hears of an address of this one. Needs the right
// to read other users' /proc/PID/exe and ns/net (root's); a process it
// cannot read is none.
bool geckoBrowserRunning(std::optional<uid_t> owner);

// Adds the address and removes it again, over rtnetlink. Nothing when no
// candidate is free or a call fails. The ending process sends it so for a
// block: it is nobody with CAP_NET_ADMIN alone.
void announceAddressChange();

// For lose (and a break's unblock), as root, once the block is lifted and
// the DNS cache reset ran: while a Firefox-family browser of any user runs
// here, the event, sent by a child that becomes nobody with CAP_NET_ADMIN
// alone and is waited for a second at most. Nothing is printed, whatever
// fails.
void announceUnblock();

// The unit's own names and steps, declared for its tests: no other unit
// uses these.

// The executables of Firefox and the browsers built on it, as installed:
// Debian's firefox-esr, Mozilla's firefox (and its firefox-bin), LibreWolf,
// Waterfox, GNU IceCat and Floorp.
inline constexpr std::string_view geckoExecutables[] = {"firefox", "firefox-esr", "firefox-bin", "librewolf",
                                                        "waterfox", "icecat",      "floorp"};

// Whether target, what /proc/PID/exe links to, is one of those. An
// executable replaced on disk since it started (an upgrade of the running
// browser) reads with " (deleted)" after its path.
bool isGeckoExecutable(std::string_view target);

// The addresses the event may use, in host order: far into the loopback
// range, where no service listens.
inline constexpr std::uint32_t eventAddresses[] = {0x7f0000faU, 0x7f0000fbU, 0x7f0000fcU, 0x7f0000fdU};

// The first of eventAddresses that none of held (IPv4 addresses in host
// order, of every interface) is; nothing when all are.
std::optional<std::uint32_t> freeEventAddress(const std::vector<std::uint32_t>& held);

// How long the kernel keeps the address should nobody remove it, seconds.
inline constexpr std::uint32_t eventLifetime = 2;
