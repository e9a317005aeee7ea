#include "connection_ending.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nss.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "distractor_list.h"
#include "invoking_user.h"
#include "managed_block.h"

namespace {

constexpr const char* hostFile = "/etc/hosts";

// Descriptors left free for the block and its child programs, beyond the
// lookups' own.
constexpr rlim_t spareFiles = 32;

// The pipe of names holds this much, so that a piece of the block with long
// names is not cut short while the child takes them off.
constexpr int namesPipeSize = 1 << 20;

timespec now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

// Milliseconds from now until deadline, 0 once it has passed.
int millisUntil(const timespec& deadline) {
    const timespec time = now();
    const long long left = (deadline.tv_sec - time.tv_sec) * 1000LL +
                           (deadline.tv_nsec - time.tv_nsec) / 1000000;
    return left > 0 ? static_cast<int>(left) : 0;
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Hands the child the last name: its lookups start, and their time with it
// (a wait for the lock before does not count).
void endFeed(BlockedLookups& lookups) {
    if (lookups.names < 0) {
        return;
    }
    closeFd(lookups.names);
    lookups.deadline = now();
    lookups.deadline.tv_sec += lookupMillis / 1000;
    lookups.deadline.tv_nsec += (lookupMillis % 1000) * 1000000;
    if (lookups.deadline.tv_nsec >= 1000000000) {
        lookups.deadline.tv_sec += 1;
        lookups.deadline.tv_nsec -= 1000000000;
    }
}

std::string readAll(int fd) {
    std::string contents;
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        contents.append(buffer, static_cast<size_t>(got));
    }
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
    // Nothing of the child may reach the user, not even a runtime's last word.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0) {
        _exit(1);
    }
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

// One request to the kernel's socket diagnostics about TCP sockets of a
// family, with the socket it names (a whole dump names none).
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

DiagRequest diagRequest(std::uint8_t family, std::uint16_t type, std::uint16_t flags) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << TCP_ESTABLISHED;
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

// The established TCP sockets of family and owner (any without one)
// connected to one of addresses (sorted), or none when the kernel does not
// give its dump.
std::vector<inet_diag_sockid> connectedTo(int diag, std::uint8_t family, const std::vector<Address>& addresses,
                                          std::optional<uid_t> owner) {
    std::vector<inet_diag_sockid> matches;
    const DiagRequest dump = diagRequest(family, SOCK_DIAG_BY_FAMILY, NLM_F_DUMP);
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
                std::binary_search(addresses.begin(), addresses.end(), destination(family, socket->id))) {
                matches.push_back(socket->id);
            }
        }
    }
}

}  // namespace

std::vector<std::string_view> hostsFields(std::string_view line) {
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

bool isAddressLiteral(std::string_view name) {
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

std::string lowered(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

std::vector<std::string> entryNames(std::string_view blockPiece, size_t limit) {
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

HostsAnswers hostsAnswers(std::string_view contents, const std::vector<std::string>& names) {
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

bool endsConnectionsTo(const Address& address) {
    static const Address blockAddress = [] {
        Address parsed{};
        parseAddress(std::string(entryStart.substr(0, entryStart.find('\t'))), parsed);
        return parsed;
    }();
    return plain(address) != blockAddress;
}

BlockedLookups startLookups() {
    BlockedLookups lookups;
    if (const std::optional<ListUser> user = listUser(distractorsFile())) {
        lookups.owner = user->uid;
    }
    // The hosts file before the block, for the child to read at its pace.
    const int oldHosts = open(hostFile, O_RDONLY | O_CLOEXEC);
    if (oldHosts < 0) {
        return lookups;
    }
    // The two pipe ends kept must never take a descriptor the block needs:
    // under a tight descriptor limit nothing is looked up. (Descriptors are
    // handed out lowest first, so oldHosts tells how many are in use.)
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) < 0 || static_cast<rlim_t>(oldHosts) + spareFiles > files.rlim_cur) {
        close(oldHosts);
        return lookups;
    }
    int names[2] = {-1, -1};
    int found[2] = {-1, -1};
    if (pipe2(names, O_CLOEXEC) < 0 || pipe2(found, O_CLOEXEC) < 0) {
        closeFd(names[0]);
        closeFd(names[1]);
        close(oldHosts);
        return lookups;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // Gone with sy, however sy ends; out of the terminal's reach.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent || setpgid(0, 0) < 0) {
            _exit(1);
        }
        close(names[1]);
        close(found[0]);
        lookUpInChild(names[0], found[1], oldHosts);
    }
    close(oldHosts);
    close(names[0]);
    close(found[1]);
    if (child < 0) {
        close(names[1]);
        close(found[0]);
        return lookups;
    }
    // A smaller pipe only means that fewer names are looked up.
    fcntl(names[1], F_SETPIPE_SZ, namesPipeSize);
    if (fcntl(names[1], F_SETFL, O_NONBLOCK) < 0) {
        close(names[1]);
        names[1] = -1;
    }
    lookups.child = child;
    lookups.names = names[1];
    lookups.found = found[0];
    return lookups;
}

void lookUpEntries(BlockedLookups& lookups, std::string_view blockPiece) {
    if (lookups.names < 0) {
        return;
    }
    std::string names;
    for (const std::string& name : entryNames(blockPiece, maxLookups - lookups.fed)) {
        names += name + '\n';
        ++lookups.fed;
    }
    // What does not fit is dropped, and so are all names after it: the
    // lookups take the list in order.
    if (write(lookups.names, names.data(), names.size()) != static_cast<ssize_t>(names.size()) ||
        lookups.fed == maxLookups || blockPiece.ends_with(markerLine)) {
        endFeed(lookups);
    }
}

void endBlockedConnections(BlockedLookups& lookups) {
    if (lookups.child < 0) {
        return;
    }
    endFeed(lookups);
    std::vector<Address> addresses;
    Address record{};
    size_t have = 0;
    for (int wait; (wait = millisUntil(lookups.deadline)) > 0;) {
        pollfd ready{lookups.found, POLLIN, 0};
        if (poll(&ready, 1, wait) <= 0) {
            break;
        }
        const ssize_t got = read(lookups.found, record.data() + have, record.size() - have);
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
        if (have == record.size()) {
            have = 0;
            if (endsConnectionsTo(plain(record))) {
                addresses.push_back(plain(record));
            }
        }
    }
    closeFd(lookups.found);
    kill(lookups.child, SIGKILL);
    waitpid(lookups.child, nullptr, 0);
    lookups.child = -1;
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    endConnectionsTo(addresses, lookups.owner);
}

void endConnectionsTo(const std::vector<Address>& addresses, std::optional<uid_t> owner) {
    if (addresses.empty()) {
        return;
    }
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return;
    }
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        for (const inet_diag_sockid& id : connectedTo(diag, family, addresses, owner)) {
            DiagRequest destroy = diagRequest(family, SOCK_DESTROY, NLM_F_ACK);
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
    close(diag);
}
