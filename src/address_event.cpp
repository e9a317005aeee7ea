/*
 * Raises an address event by adding a loopback address and deleting it at once over one netlink
 * socket, provided a process with a listed executable runs in this network namespace. The caller
 * scans /proc first, then a forked child changes its identity and talks to the kernel. There the
 * held addresses are dumped first, since the choice of a free one rests on them, and the delete is
 * sent only after the add was acknowledged.
 */
#include "address_event.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "child_process.h"
#include "deadline.h"
#include "privilege_drop.h"

namespace {

// How long lose waits for its event: a few calls to the kernel.
constexpr int announceWaitMillis = 1000;

// One address request: the header, the address message and its three
// attributes (the address as local and as peer, and its lifetimes).
struct AddressRequest {
    nlmsghdr header;
    ifaddrmsg message;
    rtattr localHeader;
    std::uint32_t local;
    rtattr addressHeader;
    std::uint32_t address;
    rtattr cacheHeader;
    ifa_cacheinfo cache;
};

// Takes address in host order, so 0x7f0000fa goes out as 127.0.0.250. The length in the header
// covers the attributes too, since the whole struct is sent as one message.
AddressRequest addressRequest(std::uint16_t type, std::uint16_t flags, std::uint32_t address, int device) {
    AddressRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    request.message.ifa_family = AF_INET;
    request.message.ifa_prefixlen = 32;
    request.message.ifa_scope = RT_SCOPE_HOST;
    request.message.ifa_index = static_cast<std::uint32_t>(device);
    request.localHeader = {RTA_LENGTH(sizeof request.local), IFA_LOCAL};
    request.local = htonl(address);
    request.addressHeader = {RTA_LENGTH(sizeof request.address), IFA_ADDRESS};
    request.address = htonl(address);
    request.cacheHeader = {RTA_LENGTH(sizeof request.cache), IFA_CACHEINFO};
    // The kernel refuses a preferred lifetime longer than the valid one, so the two must change
    // together.
    request.cache.ifa_prefered = eventLifetime;
    request.cache.ifa_valid = eventLifetime;
    return request;
}
// The struct goes out as raw bytes, so padding between fields would misplace the attributes. The
// sizes add up to 24 + 2 * 8 + 20 = 60, the same as the fields laid end to end.
static_assert(sizeof(AddressRequest) ==
              NLMSG_LENGTH(sizeof(ifaddrmsg)) + 2 * RTA_LENGTH(4) + RTA_LENGTH(sizeof(ifa_cacheinfo)));

// Whether the kernel acknowledged request without an error.
bool acknowledged(int route, const AddressRequest& request) {
    if (send(route, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    alignas(nlmsghdr) char answer[1024];
    const ssize_t got = recv(route, answer, sizeof answer, 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        return false;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // An acknowledgement is an error message whose code is 0; a refusal carries a negative errno,
    // such as -EEXIST for an exclusive add of an address already there.
    return header->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
}

// The IPv4 addresses of every interface (host order), or nothing when the
// kernel does not give them.
std::optional<std::vector<std::uint32_t>> heldAddresses(int route) {
    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } dump{};
    dump.header.nlmsg_len = sizeof dump;
    dump.header.nlmsg_type = RTM_GETADDR;
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.message.ifa_family = AF_INET;
    if (send(route, &dump, sizeof dump, 0) != static_cast<ssize_t>(sizeof dump)) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> held;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = recv(route, buffer, sizeof buffer, 0);
        // A dump cut short gives nothing, not the part read so far: a partial list could make a
        // held address look free.
        if (got <= 0) {
            return std::nullopt;
        }
        // A dump may span several reads, each with several messages, so only NLMSG_DONE ends it
        // with a result.
        auto left = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                return held;
            }
            if (message->nlmsg_type != RTM_NEWADDR || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
                return std::nullopt;
            }
            auto* address = static_cast<ifaddrmsg*>(NLMSG_DATA(message));
            auto room = static_cast<unsigned>(IFA_PAYLOAD(message));
            for (auto* attribute = IFA_RTA(address); RTA_OK(attribute, room); attribute = RTA_NEXT(attribute, room)) {
                // On a point-to-point link the local address and the peer's differ, and both must
                // count as held. Elsewhere the same value may go in twice, which a search does not
                // mind.
                if ((attribute->rta_type == IFA_LOCAL || attribute->rta_type == IFA_ADDRESS) &&
                    RTA_PAYLOAD(attribute) == 4) {
                    std::uint32_t value = 0;
                    memcpy(&value, RTA_DATA(attribute), 4);
                    held.push_back(ntohl(value));
                }
            }
        }
    }
}

// What the link at path names, empty when it cannot be read.
std::string linkTarget(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    // readlink cuts a long target without an error and adds no terminator, so a full buffer counts
    // as unreadable.
    if (length < 0 || static_cast<size_t>(length) == sizeof target) {
        return {};
    }
    return {target, static_cast<size_t>(length)};
}

// Whether path names the network namespace own is.
bool sameNamespace(const std::string& path, const struct stat& own) {
    struct stat status {};
    // Two paths lead to one namespace when device and inode both agree; stat follows the link to
    // the namespace itself.
    return stat(path.c_str(), &status) == 0 && status.st_dev == own.st_dev && status.st_ino == own.st_ino;
}

}  // namespace

bool isGeckoExecutable(std::string_view target) {
    constexpr std::string_view replaced = " (deleted)";
    if (target.ends_with(replaced)) {
        target.remove_suffix(replaced.size());
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole target is the name.
    // Of "/opt/firefox/firefox (deleted)" this leaves "firefox".
    const std::string_view name = target.substr(target.rfind('/') + 1);
    return std::find(std::begin(geckoExecutables), std::end(geckoExecutables), name) != std::end(geckoExecutables);
}

std::optional<std::uint32_t> freeEventAddress(const std::vector<std::uint32_t>& held) {
    for (const std::uint32_t address : eventAddresses) {
        if (std::find(held.begin(), held.end(), address) == held.end()) {
            return address;
        }
    }
    return std::nullopt;
}

bool geckoBrowserRunning(std::optional<uid_t> owner) {
    struct stat network {};
    if (stat("/proc/self/ns/net", &network) < 0) {
        return false;
    }
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    bool found = false;
    while (!found) {
        errno = 0;
        const dirent* entry = readdir(processes);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::string folder = "/proc/" + std::string(name);
        // The folder is its process's effective user's.
        struct stat status {};
        // With an owner given, a process that ended since readdir fails stat here and is passed
        // over.
        if (owner && (stat(folder.c_str(), &status) < 0 || status.st_uid != *owner)) {
            continue;
        }
        // One in another network namespace (a container's) never hears
        // of an address of this one.
        found = isGeckoExecutable(linkTarget(folder + "/exe")) && sameNamespace(folder + "/ns/net", network);
    }
    closedir(processes);
    return found;
}

void announceAddressChange() {
    const int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (route < 0) {
        return;
    }
    const auto held = heldAddresses(route);
    // An unread list is not an empty one: without it no address is chosen and nothing is added.
    const auto address = held ? freeEventAddress(*held) : std::nullopt;
    // if_nametoindex gives 0 on failure, hence the test below for a device above 0.
    const auto device = static_cast<int>(if_nametoindex("lo"));
    // Exclusive: an address another program put there meanwhile is never
    // taken for this one's, nor removed.
    if (address && device > 0 &&
        acknowledged(route, addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, *address, device))) {
        (void)acknowledged(route, addressRequest(RTM_DELADDR, 0, *address, device));
    }
    close(route);
}

// The scan runs before the fork because it needs the caller's rights to read other users'
// processes, which the child gives up.
void announceUnblock() {
    if (!geckoBrowserRunning(std::nullopt)) {
        return;
    }
    // Its signals stay blocked (tryForkChild): a break's handlers are the
    // command's.
    const pid_t child = tryForkChild(-1, [] {
        // Only an empty result lets the event go out; with any other the child sends nothing.
        if (becomeNobody(std::uint64_t{1} << CAP_NET_ADMIN).empty()) {
            announceAddressChange();
        }
    });
    if (child > 0) {
        (void)waitChildUntil(child, deadlineIn(announceWaitMillis));
    }
}
