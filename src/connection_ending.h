// Ending the open TCP connections to the sites a new block covers. A browser
// keeps using a connection it already has and never looks the name up again,
// so without this a page left open goes on loading from the blocked site.
//
// The addresses are looked up while the block is being written, in a child
// process of its own, from the hosts file as it was before the block and
// from DNS; never from the new block. None of this may delay, fail or change
// the block or the output: every failure here only means that fewer (or no)
// connections end, and nothing is printed.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Names looked up at once, in list order; the rest wait for a free one.
inline constexpr int parallelLookups = 16;

// Only the list's first names are looked up: a list of distracting sites is
// short, and a blocklist of a million names must not become a million DNS
// queries on every block.
inline constexpr size_t maxLookups = 1000;

// How long after the last name is handed over the answers are taken: the
// new file is synced, renamed and the DNS cache reset meanwhile, so whatever
// DNS does, ending the connections adds at most this (and the few
// milliseconds of the kernel's socket dump) to the block.
inline constexpr long lookupMillis = 1000;

// An address as the lookups report it: the family (4 or 6), then the
// address in network order (an IPv4 one in the first four bytes).
using Address = std::array<std::uint8_t, 17>;

// The lookups under way for one block.
struct BlockedLookups {
    pid_t child = -1;  // -1: nothing is looked up
    int names = -1;    // the names go to the child through this pipe
    size_t fed = 0;    // names handed to it so far
    int found = -1;    // and its addresses come back through this one
    timespec deadline{};  // set when the last name is handed over
    // Only this user's connections end: the list's (see listUser), so that
    // a user allowed to block can end no connection of another's. Any
    // user's when root reads its own list.
    std::optional<uid_t> owner;
};

// Starts the child that looks up the names fed to it, for the list's user.
// When it cannot start, the result looks up nothing.
BlockedLookups startLookups();

// Hands the names of a piece of the block to the lookups, without waiting,
// up to maxLookups of them. The piece that ends the block (in its closing
// marker) ends them, so that the lookups start while the new file is synced.
void lookUpEntries(BlockedLookups& lookups, std::string_view blockPiece);

// Once the block is in place: ends the established TCP connections to the
// addresses found by the deadline, and the lookups.
void endBlockedConnections(BlockedLookups& lookups);

// The host names of the entry lines of a piece of the block, at most
// limit of them: each name of a line, as the resolver splits it (see
// hostsFields). A name that is an address (10.0.0.1, ::1) is left out: the
// resolver answers it as itself, whatever the hosts file says, so the block
// does not cover it and its connections are no business of the block's.
std::vector<std::string> entryNames(std::string_view blockPiece, size_t limit);

// The fields of a hosts file line as the resolver reads them: split on
// blanks, tabs and CRs, up to the first '#'.
std::vector<std::string_view> hostsFields(std::string_view line);

// Whether name is an IPv4 or IPv6 address that the resolver takes as
// itself, never looking it up.
bool isAddressLiteral(std::string_view name);

// The addresses the lines of a hosts file give to each of names (in lower
// case); a name no line holds has no entry. Like the resolver, it skips
// what follows a '#' and lines whose address does not parse, and compares
// names without regard to case.
using HostsAnswers = std::unordered_map<std::string, std::vector<Address>>;
HostsAnswers hostsAnswers(std::string_view contents, const std::vector<std::string>& names);

// A name in lower case, as the hosts file and DNS compare it.
std::string lowered(std::string_view name);

// Whether a connection to address is to be ended: not to the address the
// block maps to (a name already blocked by an earlier block answers with
// it, and so does every local service of the machine).
bool endsConnectionsTo(const Address& address);

// The established TCP connections (IPv4 and IPv6) to any of addresses, of
// the sockets of owner (of any user without one), are destroyed through the
// kernel's socket diagnostics. Nothing happens where the kernel or the
// rights refuse.
void endConnectionsTo(const std::vector<Address>& addresses, std::optional<uid_t> owner);
