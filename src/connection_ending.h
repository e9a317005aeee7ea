// Ending the open connections to the sites a new block covers. A browser
// keeps using a connection it already has and never looks the name up again,
// so without this a page left open goes on loading from the blocked site.
// None of this may delay, fail or change the block or the output: every
// failure here only means that fewer (or no) connections end, and nothing
// is printed.
//
// The calling sequence, in the command (root):
//
// - startEnding(user), before the lock is taken, so that what it starts
//   holds no lock; it opens the hosts file as it is before the block (a
//   sealed copy of it in memory where the file is written in place) and
//   makes two socket pairs, names and go, then forks the ending process;
// - feedBlockPiece(ending, piece) for each piece of the block as it is
//   written, under the lock: the names of its entries go down names, its
//   bytes into the block's print (hosts_block.h); the piece that ends the
//   block closes names, so that the lookups start while the file is synced;
// - once the block is in place, the lock released and the DNS cache reset
//   run: tellEndingToGo(ending) sends the word to go and the block's print
//   down go and closes it. The command never waits for the ending;
// - `lose`, under the lock and before the block goes: stopEndings
//   (ending_rendezvous.h) kills every ending process and waits until each
//   has gone.
//
// The processes, and who holds which descriptor:
//
// - the command keeps names[1] and go[1] until it has fed the block and
//   said go; it closes them at once when it fails or dies, and an ending
//   process that meets go's end without the word ends, having ended
//   nothing;
// - the ending process (a child of the command, with every signal put back
//   to its default, SIGPIPE ignored, its standard streams on /dev/null, in
//   a session of its own, out of the terminal's reach) holds names[0],
//   go[0] and the old hosts file. It makes the pipe found and forks:
//   - the lookup child keeps names[0], the old hosts file and found[1],
//     closes the rest, becomes the list's user for good (nobody for root's
//     own list), takes the names off names to its end, answers them from
//     the old hosts file, else from DNS, and writes each address to found;
//     it ends once it has looked them all up, when nobody reads found any
//     more, or at its deadline;
//   - the ending process closes names[0], the old hosts file and found[1],
//     enters itself in the rendezvous (ending_rendezvous.h, root still),
//     then becomes nobody with CAP_NET_ADMIN alone. It keeps go[0], found[0]
//     and its entry's lock. It gathers the addresses from found until go
//     has given the word and the print (or ends at go's end without them);
//     then it runs its passes: each one first checks that its own block,
//     the one of the print, is still in /etc/hosts, and ends when it is
//     not; else ends the list user's connections to the addresses gathered
//     so far (socket_diagnostics.h). The passes run at once, at
//     secondPassMillis, then every passEveryMillis until endingMillis.
//     While a Firefox-family browser runs (looked for as root, before the
//     drop), it first has the kernel announce an address change
//     (address_event.h), which makes Firefox drop its cached addresses,
//     and runs one more pass at flushPassMillis, once Firefox has.
//
// What ends each process: the ending process its last pass, a pass that
// finds its block gone, the end of go without the word, stopEndings'
// SIGKILL, or its own deadline (lifeSeconds from its start, a timer that
// sends it SIGKILL, whatever its descriptors say or a stop holds). The lookup child: its last lookup, the
// end of found, the ending process's death (PR_SET_PDEATHSIG, which a
// child of another user's does not receive), or its own deadline. Endings
// of different blocks run side by side: each ends its own block's names'
// connections, and none stops another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "hosts_block.h"
#include "list_user.h"

// The ending process started for one block, as the command sees it.
struct Ending {
    pid_t process = -1;  // -1: nothing ends
    int names = -1;      // the names go to its lookups through this socket
    size_t fed = 0;      // names handed over so far
    int go = -1;         // the word to go and the print, once the block is in
    BlockPrint print;    // of the block fed so far
};

// Starts the ending process for a block of the list of user (the list's
// user, decided once for the run: its connections alone end; any user's
// when root reads its own list). When it cannot start, the result ends
// nothing.
Ending startEnding(const std::optional<ListUser>& user);

// Hands a piece of the block over: its names to the lookups, without
// waiting, up to maxLookups of them, and its bytes to the block's print.
void feedBlockPiece(Ending& ending, std::string_view blockPiece);

// Once the block is in place and the DNS cache reset ran: tells the ending
// process to go, for the block fed. Never waits for it.
void tellEndingToGo(Ending& ending);

// The sizes and times of the protocol described above, declared with it,
// and the step of it that its tests reach: no other unit uses these.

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

// With the address event sent at the word to go, one more pass once
// Firefox has flushed its DNS cache (about 1.2 s after the event): an
// HTTP/1.1 connection it opened again before the flush went to the
// address it held.
inline constexpr long flushPassMillis = 1500;

// When the pass after the one due at done runs: secondPassMillis, then
// flushPassMillis when announced, then every passEveryMillis from
// secondPassMillis on.
long nextPassMillis(long done, bool announced);

// The deadline of the ending process and of its lookup child, from the
// start of each: the passes' time after the longest wait for the lock and
// the DNS cache reset that leaves the passes whole.
inline constexpr unsigned lifeSeconds = 90;
