#include "connection_ending.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <grp.h>
#include <linux/capability.h>
#include <nss.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "address_event.h"
#include "child_process.h"
#include "entry_lines.h"
#include "fatal.h"
#include "files.h"

using detail::parallelLookups;
using detail::maxLookups;
using detail::secondPassMillis;
using detail::passEveryMillis;
using detail::flushPassMillis;
using detail::nextPassMillis;
using detail::endingMillis;
using detail::Address;
using detail::entryNames;
using detail::hostsFields;
using detail::isAddressLiteral;
using detail::HostsAnswers;
using detail::hostsAnswers;
using detail::lowered;
using detail::endsConnectionsTo;
using detail::endConnectionsTo;

namespace {

// Descriptors left free for the block and its child programs, beyond the
// lookups' own.
constexpr rlim_t spareFiles = 32;

// Milliseconds on the monotonic clock.
long long nowMillis() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec * 1000LL + time.tv_nsec / 1000000;
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// What fd gives until its end or a failed read.
std::string readAll(int fd) {
    std::string contents;
    (void)readToEnd(fd, contents);
    return contents;
}

bool parseAddress(const std::string& text, Address& address) {
    address = {};
    if (inet_pton(AF_INET, text.c_str(), address.data() + 1) == 1) {
        address[0] = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.data() + 1) == 1) {
        address[0] = 6;
        return true;
    }
    return false;
}

// What the child does: takes the names off the pipe until sy has fed the
// last, answers those the old hosts file holds from it, and asks DNS for
// the others in list order, each name to the first of parallelLookups
// threads that is free. Each address found goes to the other pipe, one
// record a write (far shorter than PIPE_BUF, so the threads' writes never
// mix).
[[noreturn]] void lookUpInChild(int names, int found, int oldHosts) {
    std::vector<std::string> listed;
    const std::string fed = readAll(names);
    // A name cut short by a full pipe has no line feed, and is no name.
    for (size_t at = 0, feed; (feed = fed.find('\n', at)) != std::string::npos; at = feed + 1) {
        listed.push_back(lowered(std::string_view(fed).substr(at, feed - at)));
    }
    const HostsAnswers hosts = hostsAnswers(readAll(oldHosts), listed);
    close(oldHosts);
    // The hosts file the resolver would read now may hold the new block
    // already: the names the old one does not give go to DNS alone.
    __nss_configure_lookup("hosts", "dns");
    const auto report = [found](const Address& address) {
        return write(found, address.data(), address.size()) == static_cast<ssize_t>(address.size());
    };
    // Gone as soon as nobody reads the answers: the ending process's death
    // signal cannot reach a child of another user's.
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

// One request to the kernel's socket diagnostics about sockets of a
// family and protocol, with the socket it names (a whole dump names none).
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The states of the sockets that end: a TCP connection made or being made,
// and a UDP socket given a peer by connect (the kernel reports it as
// established). Never a listener (TCP_LISTEN) or an unconnected UDP socket
// (TCP_CLOSE): their peer is the unspecified address.
constexpr std::uint32_t endingStates = (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_SENT);

DiagRequest diagRequest(std::uint8_t family, std::uint8_t protocol, std::uint16_t type, std::uint16_t flags) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = protocol == IPPROTO_UDP ? 1U << TCP_ESTABLISHED : endingStates;
    return message;
}

// An IPv4 address reached through IPv6 (::ffff:a.b.c.d) as the IPv4 one.
Address plain(Address address) {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address[0] == 6 && memcmp(address.data() + 1, mapped, sizeof mapped) == 0) {
        Address four{4};
        memcpy(four.data() + 1, address.data() + 1 + sizeof mapped, 4);
        return four;
    }
    return address;
}

// The address a socket of the dump is connected to.
Address destination(std::uint8_t family, const inet_diag_sockid& id) {
    Address address{family == AF_INET ? std::uint8_t{4} : std::uint8_t{6}};
    memcpy(address.data() + 1, id.idiag_dst, family == AF_INET ? 4 : 16);
    return plain(address);
}

// The sockets of family, protocol and owner (any without one) in the
// ending states connected to one of addresses (sorted), or none when the
// kernel does not give its dump.
std::vector<inet_diag_sockid> connectedTo(int diag, std::uint8_t family, std::uint8_t protocol,
                                          const std::vector<Address>& addresses, std::optional<uid_t> owner) {
    std::vector<inet_diag_sockid> matches;
    const DiagRequest dump = diagRequest(family, protocol, SOCK_DIAG_BY_FAMILY, NLM_F_DUMP);
    if (send(diag, &dump, sizeof dump, 0) != static_cast<ssize_t>(sizeof dump)) {
        return {};
    }
    alignas(nlmsghdr) char buffer[65536];
    for (;;) {
        const ssize_t got = recv(diag, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return {};
        }
        auto left = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                return matches;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                return {};
            }
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if ((!owner || socket->idiag_uid == *owner) &&
                endsConnectionsTo(destination(family, socket->id)) &&
                std::binary_search(addresses.begin(), addresses.end(), destination(family, socket->id))) {
                matches.push_back(socket->id);
            }
        }
    }
}

}  // namespace

std::vector<std::string_view> detail::hostsFields(std::string_view line) {
    // A CR ends the lines of a CRLF file; the resolver takes it as a blank.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    for (size_t from = 0; from < line.size();) {
        while (from < line.size() && blank(line[from])) {
            ++from;
        }
        size_t to = from;
        while (to < line.size() && !blank(line[to])) {
            ++to;
        }
        if (to > from) {
            fields.push_back(line.substr(from, to - from));
        }
        from = to;
    }
    return fields;
}

bool detail::isAddressLiteral(std::string_view name) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* answers = nullptr;
    if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &answers) != 0) {
        return false;
    }
    freeaddrinfo(answers);
    return true;
}

std::string detail::lowered(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

std::vector<std::string> detail::entryNames(std::string_view blockPiece, size_t limit) {
    std::vector<std::string> names;
    for (size_t at = 0; at < blockPiece.size() && names.size() < limit;) {
        size_t feed = blockPiece.find('\n', at);
        feed = feed == std::string_view::npos ? blockPiece.size() : feed;
        std::string_view line = blockPiece.substr(at, feed - at);
        if (line.starts_with(entryStart)) {
            // The resolver blocks every name of the line, each one alone.
            for (const std::string_view name : hostsFields(line.substr(entryStart.size()))) {
                if (names.size() == limit) {
                    break;
                }
                if (!isAddressLiteral(name)) {
                    names.emplace_back(name);
                }
            }
        }
        at = feed + 1;
    }
    return names;
}

HostsAnswers detail::hostsAnswers(std::string_view contents, const std::vector<std::string>& names) {
    HostsAnswers answers;
    std::unordered_set<std::string> wanted;
    for (const std::string& name : names) {
        wanted.insert(lowered(name));
    }
    for (size_t at = 0; at < contents.size();) {
        size_t end = contents.find('\n', at);
        end = end == std::string_view::npos ? contents.size() : end;
        const std::vector<std::string_view> fields = hostsFields(contents.substr(at, end - at));
        at = end + 1;
        Address address{};
        if (fields.size() < 2 || !parseAddress(std::string(fields[0]), address)) {
            continue;
        }
        for (size_t field = 1; field < fields.size(); ++field) {
            std::string name = lowered(fields[field]);
            if (wanted.contains(name)) {
                answers[name].push_back(address);
            }
        }
    }
    return answers;
}

bool detail::endsConnectionsTo(const Address& address) {
    static const Address blockAddress = [] {
        Address parsed{};
        parseAddress(std::string(entryStart.substr(0, entryStart.find('\t'))), parsed);
        return parsed;
    }();
    const Address four{4};
    const Address six{6};
    const Address plainAddress = plain(address);
    return plainAddress != blockAddress && plainAddress != four && plainAddress != six;
}

namespace {

// The ending process's socket, in the abstract namespace of the network
// namespace: a newer run and `lose` reach it there, and no file is written.
constexpr std::string_view endingName{"\0serenodyne-connection-ending", 29};

sockaddr_un endingAddress(socklen_t& size) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, endingName.data(), endingName.size());
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endingName.size());
    return address;
}

// How long stopEnding waits for the ending process to go: a pass takes
// milliseconds, and the process takes the request between passes.
constexpr int stopWaitMillis = 1000;

// How long lose waits for its address event: a few calls to the kernel.
constexpr int announceWaitMillis = 1000;

// How long a new ending process waits for the name to come free: 5 s.
constexpr int bindTries = 100;
constexpr int bindRetryMillis = 50;

// The names go to the lookups through a socket rather than a pipe, so that
// a lookup child the list's user killed cannot end sy by SIGPIPE; this much
// room keeps a piece of the block with long names from being cut short.
constexpr int namesRoom = 1 << 20;

constexpr uid_t nobody = 65534;

// Keeps of the capabilities those of mask alone, effective and permitted,
// none inheritable or ambient; read back.
bool keepOnly(std::uint64_t mask) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct wanted[_LINUX_CAPABILITY_U32S_3] = {};
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
        wanted[word].effective = wanted[word].permitted = static_cast<std::uint32_t>(mask >> (32 * word));
    }
    if (syscall(SYS_capset, &header, wanted) < 0 ||
        (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)) {
        return false;
    }
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, held) < 0) {
        return false;
    }
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
        if (held[word].effective != wanted[word].effective || held[word].permitted != wanted[word].permitted ||
            held[word].inheritable != 0) {
            return false;
        }
    }
    return true;
}

// Becomes nobody for good, keeping of root's capabilities those of mask
// alone. In a user namespace that does not map nobody, the ids stay (there
// they are an ordinary user's outside) and the capabilities go all the same.
bool becomeNobody(std::uint64_t mask) {
    if (mappedHere(nobody)) {
        const gid_t group = nobody;
        if (prctl(PR_SET_KEEPCAPS, mask != 0 ? 1 : 0, 0, 0, 0) < 0 || setgroups(1, &group) < 0 ||
            setresgid(nobody, nobody, nobody) < 0 || setresuid(nobody, nobody, nobody) < 0 ||
            prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0) {
            return false;
        }
        const ProcessIds ids = processIds();
        if (ids.ruid != nobody || ids.euid != nobody || ids.suid != nobody || ids.rgid != nobody ||
            ids.egid != nobody || ids.sgid != nobody) {
            return false;
        }
    }
    return keepOnly(mask) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Whether the hosts file holds a marker line, read a piece at a time.
bool holdsBlock() {
    const int fd = open(hostFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string window;
    char buffer[65536];
    bool found = false;
    for (ssize_t got; !found && (got = read(fd, buffer, sizeof buffer)) > 0;) {
        window.append(buffer, static_cast<size_t>(got));
        found = window.find(markerLine) != std::string::npos;
        // What may begin a marker the next piece ends.
        window.erase(0, window.size() - std::min(window.size(), markerLine.size() - 1));
    }
    close(fd);
    return found;
}

// Unblocks every signal (a child starts with all of them blocked:
// tryForkChild).
bool unblockSignals() {
    sigset_t none;
    return sigemptyset(&none) == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// The lookup child: the list's user (nobody for root's own list) for good,
// gone with the ending process, then the lookups. A failure thrown here
// ends this child (tryForkChild), not the ending process's code.
[[noreturn]] void lookUpAsUser(const std::optional<ListUser>& user, int names, int found, int oldHosts) {
    const pid_t ending = getppid();
    if (!unblockSignals() || !(user ? becomeForGood(*user).empty() : becomeNobody(0)) ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0 ||
        getppid() != ending) {
        _exit(1);
    }
    lookUpInChild(names, found, oldHosts);
}

// Adds the records of a read of the lookups' pipe to addresses (sorted,
// each once); fresh tells whether one was new. False at the pipe's end.
bool takeFound(int found, Address& record, size_t& have, std::vector<Address>& addresses, bool& fresh) {
    const ssize_t got = read(found, record.data() + have, record.size() - have);
    if (got <= 0) {
        return false;
    }
    have += static_cast<size_t>(got);
    if (have == record.size()) {
        have = 0;
        const Address address = plain(record);
        const auto at = std::lower_bound(addresses.begin(), addresses.end(), address);
        if (endsConnectionsTo(address) && (at == addresses.end() || *at != address)) {
            addresses.insert(at, address);
            fresh = true;
        }
    }
    return true;
}

// Whether the process that listens at the other end of connected, a
// connection to the name, is an ending process: nobody, or root where a
// user namespace does not map nobody. Any user may bind the name first;
// such a holder is never waited on, nor taken for an ending process.
bool endingAtOtherEnd(int connected) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           (credentials.uid == nobody || credentials.uid == 0);
}

// Connects to the name without waiting: a holder that never accepts (its
// backlog full) must not hold anyone up. Returns the connection, to an
// ending process only; -1 for none. Root's connection asks that process to
// stop, and its end tells that it has gone.
int connectToEnding() {
    const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (peer < 0) {
        return -1;
    }
    socklen_t size = 0;
    const sockaddr_un address = endingAddress(size);
    if (connect(peer, reinterpret_cast<const sockaddr*>(&address), size) < 0 || !endingAtOtherEnd(peer)) {
        close(peer);
        return -1;
    }
    return peer;
}

// Whether the connection waiting on listener is root's request to stop.
bool stopRequested(int listener) {
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        return false;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool root = getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == 0;
    close(peer);
    return root;
}

// The ending process: see connection_ending.h. It returns when it is done
// or a call fails; a failure thrown (processIds', the new-handler's) ends
// it as well, in tryForkChild's catch.
void runEnding(int names, int go, int oldHosts, const std::optional<ListUser>& user) {
    // Out of the terminal's and the command's reach; nothing reaches the
    // user, not even a runtime's last word.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (setsid() < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0 || closeAllBut({names, go, oldHosts}) != 0) {
        return;
    }
    // The command's handlers (a break's) are no business of this process.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        action.sa_handler = signal == SIGPIPE ? SIG_IGN : SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    if (!unblockSignals()) {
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
    const std::optional<uid_t> owner = user ? std::optional<uid_t>(user->uid) : std::nullopt;
    // Only root reads the executables of other users' processes.
    const bool announce = geckoBrowserRunning(owner);
    // The sockets' end needs CAP_NET_ADMIN, and nothing else of root's.
    if (lookups < 0 || !becomeNobody(std::uint64_t{1} << CAP_NET_ADMIN)) {
        return;
    }
    std::vector<Address> addresses;
    Address record{};
    size_t have = 0;
    bool fresh = false;
    // The addresses that come meanwhile are kept for the first pass.
    for (bool going = false; !going;) {
        pollfd ready[2] = {{go, POLLIN, 0}, {found[0], POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            return;
        }
        if (ready[0].revents != 0) {
            char word = 0;
            // The command ended without the word: it failed, or was killed.
            if (read(go, &word, 1) != 1) {
                return;
            }
            going = true;
        }
        if (ready[1].revents != 0 && !takeFound(found[0], record, have, addresses, fresh)) {
            closeFd(found[0]);
        }
    }
    close(go);
    const long long start = nowMillis();
    if (announce) {
        announceAddressChange();
    }
    const int named = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    const sockaddr_un address = endingAddress(size);
    if (named < 0) {
        return;
    }
    // The one this replaces may still be on its way out (the command waits
    // for it only so long); one that holds the name past that is newer.
    // Another program's hold on the name only costs the stop on request:
    // this one then goes on without it, and ends at its first pass that
    // finds the block gone.
    int listener = named;
    for (int tries = 0; bind(named, reinterpret_cast<const sockaddr*>(&address), size) < 0; ++tries) {
        if (errno != EADDRINUSE || tries == bindTries) {
            return;
        }
        if (const int holder = connectToEnding(); holder < 0) {
            listener = -1;
            break;
        } else {
            close(holder);
        }
        poll(nullptr, 0, bindRetryMillis);
    }
    if (listener >= 0 && listen(listener, 8) < 0) {
        return;
    }
    for (long long next = 0;;) {
        const long long elapsed = nowMillis() - start;
        // A pass is due at its time, and once the lookups are done.
        if (elapsed >= next || (fresh && found[0] < 0)) {
            if (!holdsBlock()) {
                return;
            }
            endConnectionsTo(addresses, owner);
            fresh = false;
            if (elapsed >= next) {
                next = nextPassMillis(next, announce);
                if (next > endingMillis) {
                    return;
                }
            }
            continue;
        }
        pollfd ready[2] = {{listener, POLLIN, 0}, {found[0], POLLIN, 0}};
        if (poll(ready, 2, static_cast<int>(next - elapsed)) < 0) {
            return;
        }
        if (ready[0].revents != 0 && stopRequested(listener)) {
            return;
        }
        if (ready[1].revents != 0 && !takeFound(found[0], record, have, addresses, fresh)) {
            closeFd(found[0]);
        }
    }
}

}  // namespace

Ending startEnding(const std::optional<ListUser>& user) {
    Ending ending;
    // The hosts file before the block, for the lookups to read at their pace.
    const int oldHosts = open(hostFile, O_RDONLY | O_CLOEXEC);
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
    const pid_t process =
        tryForkChild(-1, [&] { runEnding(names[0], go[0], oldHosts, user); });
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

void lookUpEntries(Ending& ending, std::string_view blockPiece) {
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

void releaseEnding(Ending& ending) {
    closeFd(ending.names);
    if (ending.go < 0) {
        return;
    }
    // The one this replaces goes meanwhile; this one waits for it, the
    // command never does.
    if (const int asked = connectToEnding(); asked >= 0) {
        close(asked);
    }
    const char word = 'g';
    (void)!send(ending.go, &word, 1, MSG_NOSIGNAL);
    closeFd(ending.go);
}

void stopEnding() {
    const int peer = connectToEnding();
    if (peer < 0) {
        return;
    }
    // Its end closes this connection.
    const timespec deadline = deadlineIn(stopWaitMillis);
    for (int left; (left = millisecondsUntil(deadline)) > 0;) {
        pollfd ready{peer, POLLIN, 0};
        char byte = 0;
        if (poll(&ready, 1, left) <= 0 || read(peer, &byte, 1) <= 0) {
            break;
        }
    }
    close(peer);
}

long detail::nextPassMillis(long done, bool announced) {
    if (done < secondPassMillis) {
        return secondPassMillis;
    }
    if (announced && done < flushPassMillis) {
        return flushPassMillis;
    }
    return secondPassMillis + passEveryMillis * ((done - secondPassMillis) / passEveryMillis + 1);
}

void announceUnblock() {
    if (!geckoBrowserRunning(std::nullopt)) {
        return;
    }
    const pid_t child = tryForkChild(-1, [] {
        // Its signals stay blocked: a break's handlers are the command's.
        if (becomeNobody(std::uint64_t{1} << CAP_NET_ADMIN)) {
            announceAddressChange();
        }
    });
    if (child > 0) {
        (void)waitChildUntil(child, deadlineIn(announceWaitMillis));
    }
}

void detail::endConnectionsTo(const std::vector<Address>& addresses, std::optional<uid_t> owner) {
    if (addresses.empty()) {
        return;
    }
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return;
    }
    for (const std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
        for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
            for (const inet_diag_sockid& id : connectedTo(diag, family, protocol, addresses, owner)) {
                DiagRequest destroy = diagRequest(family, protocol, SOCK_DESTROY, NLM_F_ACK);
                destroy.request.id = id;
                if (send(diag, &destroy, sizeof destroy, 0) != static_cast<ssize_t>(sizeof destroy)) {
                    break;
                }
                // The acknowledgement, or the kernel's refusal (no right, no
                // INET_DIAG_DESTROY, the socket gone meanwhile): both end it.
                alignas(nlmsghdr) char ack[1024];
                if (recv(diag, ack, sizeof ack, 0) < 0) {
                    break;
                }
            }
        }
    }
    close(diag);
}
