#include "connection_ending.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "address_event.h"
#include "child_process.h"
#include "deadline.h"
#include "ending_rendezvous.h"
#include "files.h"
#include "hosts_block.h"
#include "hosts_names.h"
#include "privilege_drop.h"
#include "socket_diagnostics.h"

namespace {

// Descriptors left free for the block and its child programs, beyond the
// lookups' own.
constexpr rlim_t spareFiles = 32;

// The names go to the lookups through a socket rather than a pipe, so that
// a lookup child the list's user killed cannot end sy by SIGPIPE; this much
// room keeps a piece of the block with long names from being cut short.
constexpr int namesRoom = 1 << 20;

// What go carries: the word, then the block's print (its digest and its
// length, in the machine's order: both ends are of one program).
constexpr char goWord = 'g';
constexpr size_t goSize = 1 + sizeof(BlockPrint::digest) + sizeof(BlockPrint::length);

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A copy of the hosts file open at hosts, in memory, sealed (no holder of
// it, the list's user's lookups included, can change it), read from its
// start; hosts is closed. -1 when a call fails or the file is larger than
// one a block may go into.
int sealedCopy(int hosts) {
    struct stat status {};
    int copy = -1;
    if (fstat(hosts, &status) == 0 && static_cast<uintmax_t>(status.st_size) <= maxHostsSize) {
        copy = memfd_create("sy-old-hosts", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    for (off_t at = 0; copy >= 0 && at < status.st_size;) {
        const ssize_t sent = sendfile(copy, hosts, &at, static_cast<size_t>(status.st_size - at));
        if (sent == 0) {
            break;  // cut short meanwhile: what there was
        }
        if (sent < 0 && errno != EINTR) {
            closeFd(copy);
        }
    }
    close(hosts);
    constexpr int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (copy >= 0 && (fcntl(copy, F_ADD_SEALS, seals) < 0 || lseek(copy, 0, SEEK_SET) < 0)) {
        closeFd(copy);
    }
    return copy;
}

// What the child does: takes the names off the socket until sy has fed the
// last, answers those the old hosts file holds from it, and asks DNS for
// the others in list order, each name to the first of parallelLookups
// threads that is free. Each address found goes to the pipe, one record a
// write (far shorter than PIPE_BUF, so the threads' writes never mix).
[[noreturn]] void lookUpInChild(int names, int found, int oldHosts) {
    std::vector<std::string> listed;
    std::string fed;
    (void)readToEnd(names, fed);
    // A name cut short by a full pipe has no line feed, and is no name.
    for (size_t at = 0, feed; (feed = fed.find('\n', at)) != std::string::npos; at = feed + 1) {
        listed.push_back(lowered(std::string_view(fed).substr(at, feed - at)));
    }
    std::string old;
    (void)readToEnd(oldHosts, old);
    const HostsAnswers hosts = hostsAnswers(old, listed);
    close(oldHosts);
    // The hosts file the resolver would read now may hold the new block
    // already: the names the old one does not give go to DNS alone.
    __nss_configure_lookup("hosts", "dns");
    const auto report = [found](const Address& address) {
        return write(found, address.data(), address.size()) == static_cast<ssize_t>(address.size());
    };
    // Gone as soon as nobody reads the answers, the ending process gone.
    std::thread([found] {
        pollfd gone{found, 0, 0};
        while (poll(&gone, 1, -1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }).detach();
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t taken; (taken = next.fetch_add(1)) < listed.size();) {
            const std::string& name = listed[taken];
            if (const auto known = hosts.find(name); known != hosts.end()) {
                for (const Address& address : known->second) {
                    if (!report(address)) {
                        return;
                    }
                }
                continue;
            }
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* answers = nullptr;
            if (getaddrinfo(name.c_str(), nullptr, &hints, &answers) != 0) {
                continue;
            }
            bool reported = true;
            for (const addrinfo* answer = answers; reported && answer != nullptr; answer = answer->ai_next) {
                Address address{};
                if (answer->ai_family == AF_INET) {
                    address[0] = 4;
                    memcpy(address.data() + 1, &reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr, 4);
                } else if (answer->ai_family == AF_INET6) {
                    address[0] = 6;
                    memcpy(address.data() + 1, &reinterpret_cast<const sockaddr_in6*>(answer->ai_addr)->sin6_addr, 16);
                } else {
                    continue;
                }
                reported = report(address);
            }
            freeaddrinfo(answers);
            if (!reported) {
                return;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int started = 0; started < parallelLookups && static_cast<size_t>(started) < listed.size(); ++started) {
        workers.emplace_back(work);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    _exit(0);
}

// Whether /etc/hosts holds the block of print now.
bool holdsBlock(const BlockPrint& print) {
    const int fd = open(hostFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool failed = false;
    const bool holds = holdsBlockOf(print, hostsWindow, [&](char* into, size_t size) -> size_t {
        const ssize_t got = failed ? 0 : readRetrying(fd, into, size);
        failed = got < 0;
        return got > 0 ? static_cast<size_t>(got) : 0;
    });
    close(fd);
    return holds && !failed;
}

// Arms the process's deadline: a SIGKILL lifeSeconds from now on the clock
// that counts suspend too. SIGKILL, since a process stopped by a signal of
// its user's would take no other before it is continued.
bool armDeadline() {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    timer_t timer{};
    itimerspec in{};
    in.it_value.tv_sec = lifeSeconds;
    return timer_create(CLOCK_BOOTTIME, &event, &timer) == 0 && timer_settime(timer, 0, &in, nullptr) == 0;
}

// The lookup child: its deadline, then the list's user (nobody for root's
// own list) for good, then the lookups. A failure thrown here ends this
// child (tryForkChild), not the ending process's code.
[[noreturn]] void lookUpAsUser(const std::optional<ListUser>& user, int names, int found, int oldHosts) {
    if (defaultSignals() != 0 || !armDeadline()) {
        _exit(1);
    }
    if (!(user ? becomeForGood(*user) : becomeNobody(0)).empty() || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
        _exit(1);
    }
    lookUpInChild(names, found, oldHosts);
}

// Adds the records of a read of the lookups' pipe to addresses (sorted,
// each once, those endsConnectionsTo allows alone); fresh tells whether
// one was new. False at the pipe's end.
bool addRecordsRead(int found, Address& record, size_t& have, std::vector<Address>& addresses, bool& fresh) {
    const ssize_t got = read(found, record.data() + have, record.size() - have);
    if (got <= 0) {
        return false;
    }
    have += static_cast<size_t>(got);
    if (have == record.size()) {
        have = 0;
        const Address address = unmapped(record);
        const auto at = std::lower_bound(addresses.begin(), addresses.end(), address);
        if (endsConnectionsTo(address) && (at == addresses.end() || *at != address)) {
            addresses.insert(at, address);
            fresh = true;
        }
    }
    return true;
}

// The addresses the lookups find as they come, until their end.
struct Found {
    int fd = -1;
    Address record{};
    size_t have = 0;
    std::vector<Address> addresses;
    bool fresh = false;  // an address came since the last pass
};

// Reads what the lookups' pipe holds now into found; closes it at its end.
void readFound(Found& found) {
    if (!addRecordsRead(found.fd, found.record, found.have, found.addresses, found.fresh)) {
        closeFd(found.fd);
    }
}

// Out of the terminal's and the command's reach, with nothing of the
// command's: a session of its own, /dev/null on the standard streams (not
// even a runtime's last word reaches the user), no descriptor but keep,
// every signal's default but SIGPIPE's, ignored, none blocked, and its
// deadline.
bool detach(std::initializer_list<int> keep) {
    if (setsid() < 0 || !nullStandardFiles().empty() || closeAllBut(keep) != 0 || defaultSignals() != 0) {
        return false;
    }
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    return sigemptyset(&ignored.sa_mask) == 0 && sigaction(SIGPIPE, &ignored, nullptr) == 0 && armDeadline();
}

// Gathers addresses until go gives the word and the print; false when go
// ends without them (the command failed, or was killed) or a call fails.
bool waitForGo(int go, Found& found, BlockPrint& print) {
    for (;;) {
        pollfd ready[2] = {{go, POLLIN, 0}, {found.fd, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            return false;
        }
        if (ready[0].revents != 0) {
            // The command closes go right after the word.
            std::string said;
            if (readToEnd(go, said) != 0 || said.size() != goSize || said[0] != goWord) {
                return false;
            }
            memcpy(&print.digest, said.data() + 1, sizeof print.digest);
            memcpy(&print.length, said.data() + 1 + sizeof print.digest, sizeof print.length);
            return true;
        }
        if (ready[1].revents != 0) {
            readFound(found);
        }
    }
}

// The passes: see connection_ending.h. Each first checks that the block
// is still there.
void runPasses(Found& found, const BlockPrint& print, std::optional<uid_t> owner, bool announced) {
    const timespec end = deadlineIn(endingMillis);
    timespec next = deadlineIn(0);
    long done = 0;
    for (;;) {
        const bool due = millisecondsUntil(next) == 0;
        // A pass is due at its time, and once the lookups are done.
        if (due || (found.fresh && found.fd < 0)) {
            if (!holdsBlock(print)) {
                return;
            }
            endConnectionsTo(found.addresses, owner);
            found.fresh = false;
            if (due) {
                if (millisecondsUntil(end) == 0) {
                    return;
                }
                const long after = nextPassMillis(done, announced);
                next = deadlineIn(after - done);
                done = after;
            }
            continue;
        }
        pollfd ready{found.fd, POLLIN, 0};
        if (poll(&ready, 1, millisecondsUntil(next)) < 0) {
            return;
        }
        if (ready.revents != 0) {
            readFound(found);
        }
    }
}

// The ending process: see connection_ending.h. It returns when it is done
// or a call fails; a failure thrown (processIds', the new-handler's) ends
// it as well, in tryForkChild's catch.
void runEnding(int names, int go, int oldHosts, const std::optional<ListUser>& user) {
    if (!detach({names, go, oldHosts})) {
        return;
    }
    int found[2] = {-1, -1};
    if (pipe2(found, O_CLOEXEC) < 0) {
        return;
    }
    const pid_t lookups = tryForkChild(-1, [&] {
        close(go);
        close(found[0]);
        lookUpAsUser(user, names, found[1], oldHosts);
    });
    close(names);
    close(oldHosts);
    close(found[1]);
    if (lookups < 0) {
        return;
    }
    const std::optional<uid_t> owner = user ? std::optional<uid_t>(user->uid) : std::nullopt;
    // Only root reads the executables of other users' processes.
    const bool announce = geckoBrowserRunning(owner);
    // Entered while root; the sockets' end needs CAP_NET_ADMIN, and nothing
    // else of root's.
    const int entry = enterEnding();
    if (entry < 0 || !becomeNobody(std::uint64_t{1} << CAP_NET_ADMIN).empty()) {
        return;
    }
    Found addresses;
    addresses.fd = found[0];
    BlockPrint print;
    if (!waitForGo(go, addresses, print)) {
        return;
    }
    close(go);
    // From here on a stop kills it.
    if (!markGoing(entry)) {
        return;
    }
    // The block is in place and the DNS cache reset ran: the address event
    // follows the block's change from here, with CAP_NET_ADMIN, before the
    // passes.
    if (announce) {
        announceAddressChange();
    }
    runPasses(addresses, print, owner, announce);
}

}  // namespace

long nextPassMillis(long done, bool announced) {
    if (done < secondPassMillis) {
        return secondPassMillis;
    }
    if (announced && done < flushPassMillis) {
        return flushPassMillis;
    }
    return secondPassMillis + passEveryMillis * ((done - secondPassMillis) / passEveryMillis + 1);
}

Ending startEnding(const std::optional<ListUser>& user) {
    Ending ending;
    // The hosts file before the block, for the lookups to read at their pace.
    int oldHosts = open(hostFile, O_RDONLY | O_CLOEXEC);
    if (oldHosts < 0) {
        return ending;
    }
    // The two ends kept must never take a descriptor the block needs: under
    // a tight descriptor limit nothing ends. (Descriptors are handed out
    // lowest first, so oldHosts tells how many are in use.)
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) < 0 || static_cast<rlim_t>(oldHosts) + spareFiles > files.rlim_cur) {
        close(oldHosts);
        return ending;
    }
    // A file mounted over the path is written in place (file_replacement.h):
    // read through this descriptor after the write, it would give the new
    // block's 127.0.0.1 as a listed name's address, and that name's
    // connections would never end. Its lookups read a copy taken now; a
    // file renamed over keeps the old contents behind the descriptor.
    if (isMountRoot(oldHosts) && (oldHosts = sealedCopy(oldHosts)) < 0) {
        return ending;
    }
    int names[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, names) < 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) < 0) {
        closeFd(names[0]);
        closeFd(names[1]);
        close(oldHosts);
        return ending;
    }
    // A smaller room only means that fewer names are looked up.
    if (setsockopt(names[1], SOL_SOCKET, SO_SNDBUFFORCE, &namesRoom, sizeof namesRoom) < 0) {
        setsockopt(names[1], SOL_SOCKET, SO_SNDBUF, &namesRoom, sizeof namesRoom);
    }
    // It starts with every signal blocked, so that none of the command's
    // handlers runs there before it has put them back; whatever fails in it
    // ends it, and no code of the command's runs there (a break's recovery
    // above all). A fork that fails only means that nothing ends.
    const pid_t process = tryForkChild(-1, [&] { runEnding(names[0], go[0], oldHosts, user); });
    close(oldHosts);
    close(names[0]);
    close(go[0]);
    if (process < 0) {
        close(names[1]);
        close(go[1]);
        return ending;
    }
    ending.process = process;
    ending.names = names[1];
    ending.go = go[1];
    return ending;
}

void feedBlockPiece(Ending& ending, std::string_view blockPiece) {
    addToPrint(ending.print, blockPiece);
    if (ending.names < 0) {
        return;
    }
    std::string names;
    for (const std::string& name : entryNames(blockPiece, maxLookups - ending.fed)) {
        names += name + '\n';
        ++ending.fed;
    }
    // What does not fit is dropped, and so are all names after it: the
    // lookups take the list in order.
    if (send(ending.names, names.data(), names.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(names.size()) ||
        ending.fed == maxLookups || blockPiece.ends_with(markerLine)) {
        closeFd(ending.names);
    }
}

void tellEndingToGo(Ending& ending) {
    closeFd(ending.names);
    if (ending.go < 0) {
        return;
    }
    char word[goSize] = {goWord};
    memcpy(word + 1, &ending.print.digest, sizeof ending.print.digest);
    memcpy(word + 1 + sizeof ending.print.digest, &ending.print.length, sizeof ending.print.length);
    (void)!send(ending.go, word, sizeof word, MSG_NOSIGNAL);
    closeFd(ending.go);
}
