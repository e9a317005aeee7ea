// Ending the open connections to the sites a new block covers. A browser
// keeps using a connection it already has and never looks the name up again,
// so without this a page left open goes on loading from the blocked site.
//
// The work runs in a process of its own that outlives the command (the
// ending process): the command hands it the names while the block is being
// written, and the word to go once the block is in place and the DNS cache
// reset ran, and returns. The ending process has a child of its own look
// the names up, with the list user's rights, from the hosts file as it was
// before the block and from DNS; never from the new block. It then ends the
// list user's established TCP connections and connected UDP sockets to the
// addresses found, at once, a second later and every few seconds after,
// until the browsers' DNS caches have run out (endingMillis) or the block
// is gone. While a Firefox-family browser runs, it first has the kernel
// announce an address change (address_event.h), which makes Firefox drop
// its cached addresses, and runs one more pass once it has. None of this may delay, fail or change the block or the output:
// every failure here only means that fewer (or no) connections end, and
// nothing is printed.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "list_user.h"

// The ending process started for one block, as the command sees it.
struct Ending {
    pid_t process = -1;  // -1: nothing ends
    int names = -1;      // the names go to its lookups through this pipe
    size_t fed = 0;      // names handed over so far
    int go = -1;         // one byte here: the block is in place
};

// Starts the ending process for a block of the list of user (the list's
// user, decided once for the run: its connections alone end; any user's
// when root reads its own list). Runs before the lock is taken, so that the
// process holds no lock. When it cannot start, the result ends nothing.
Ending startEnding(const std::optional<ListUser>& user);

// Hands the names of a piece of the block to the lookups, without waiting,
// up to maxLookups of them. The piece that ends the block (in its closing
// marker) ends them, so that the lookups start while the new file is synced.
void lookUpEntries(Ending& ending, std::string_view blockPiece);

// Once the block is in place and the DNS cache reset ran: asks an earlier
// ending process to stop and tells this one to go, which takes over once
// the earlier one has gone. Never waits for either, the lookups or the
// passes.
void releaseEnding(Ending& ending);

// Once the block is lifted and the DNS cache reset ran: the address event
// (address_event.h) while a Firefox-family browser of any user runs, sent
// by a child that holds CAP_NET_ADMIN and nothing else of root's, waited
// for a second at most. Nothing is printed, whatever fails.
void announceUnblock();

// Stops the ending process running in this network namespace, if any, and
// waits (a second at most) until it has gone, so that no connection ends
// after the block is lifted. Only root's request is heeded.
void stopEnding();

// For the unit's own tests (and its own use): no other unit uses these.
namespace detail {

// Names looked up at once, in list order; the rest wait for a free one.
inline constexpr int parallelLookups = 16;

// Only the list's first names are looked up: a list of distracting sites is
// short, and a blocklist of a million names must not become a million DNS
// queries on every block.
inline constexpr size_t maxLookups = 1000;

// When the passes run, from the word to go: at once; again after a second,
// when Chromium has read the new hosts file (a fetch it retried in between
// went to the old address); then every few seconds until Firefox's
// 60-second DNS cache has run out, since until then it reconnects to the
// address it holds.
inline constexpr long secondPassMillis = 1000;
inline constexpr long passEveryMillis = 3000;
inline constexpr long endingMillis = 65000;

// With the address event (address_event.h) sent at the word to go, one
// more pass once Firefox has flushed its DNS cache (about 1.2 s after the
// event): an HTTP/1.1 connection it opened again before the flush went to
// the address it held.
inline constexpr long flushPassMillis = 1500;

// When the pass after the one due at done runs: secondPassMillis, then
// flushPassMillis when announced, then every passEveryMillis from
// secondPassMillis on.
long nextPassMillis(long done, bool announced);

// An address as the lookups report it: the family (4 or 6), then the
// address in network order (an IPv4 one in the first four bytes).
using Address = std::array<std::uint8_t, 17>;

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
// it, and so does every local service of the machine), and not to the
// unspecified address 0.0.0.0 or :: (a DNS sinkhole's answer, and the
// peer of every unconnected socket).
bool endsConnectionsTo(const Address& address);

// The established TCP connections and connected UDP sockets (IPv4 and
// IPv6) to any of addresses (sorted), of the sockets of owner (of any user
// without one), are destroyed through the kernel's socket diagnostics.
// Listening and unconnected sockets never are. Nothing happens where the
// kernel or the rights refuse.
void endConnectionsTo(const std::vector<Address>& addresses, std::optional<uid_t> owner);

}  // namespace detail
