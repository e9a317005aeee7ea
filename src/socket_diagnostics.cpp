#include "socket_diagnostics.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// One request to the kernel's socket diagnostics about sockets of a
// family and protocol, with the socket it names (a whole dump names none).
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The states of the sockets that end: a TCP connection made or being made
// (a browser's reconnect to the old address waits in SYN_SENT for a site
// that is slow to answer), and a UDP socket given a peer by connect (the
// kernel reports it as established). Never a listener (TCP_LISTEN) or an
// unconnected UDP socket (TCP_CLOSE): their peer is the unspecified
// address.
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
                std::binary_search(addresses.begin(), addresses.end(), destination(family, socket->id))) {
                matches.push_back(socket->id);
            }
        }
    }
}

}  // namespace

bool endsConnectionsTo(const Address& address) {
    const Address four = plain(address);
    static constexpr std::uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t unspecified6[16] = {};
    if (four[0] == 4) {
        const bool unspecified = four[1] == 0 && four[2] == 0 && four[3] == 0 && four[4] == 0;
        return four[1] != 127 && !unspecified;
    }
    return memcmp(four.data() + 1, loopback6, 16) != 0 && memcmp(four.data() + 1, unspecified6, 16) != 0;
}

void endConnectionsTo(const std::vector<Address>& addresses, std::optional<uid_t> owner) {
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
