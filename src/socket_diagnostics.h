// The kernel's socket diagnostics (NETLINK_SOCK_DIAG), as `ss -K` uses
// them: the dump of the TCP and UDP sockets, IPv4 and IPv6, and the end
// (SOCK_DESTROY) of those connected to the addresses of a block's names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "hosts_names.h"

// Whether a connection to address may be ended: never to a loopback
// address (127.0.0.0/8, ::1: the block's own, and every local service of
// the machine, which a name's DNS answer may name as well), nor to the
// unspecified address 0.0.0.0 or :: (a DNS sinkhole's answer, and the peer
// of every unconnected socket). An IPv4 address reached through IPv6
// counts as the IPv4 one.
bool endsConnectionsTo(const Address& address);

// The established TCP connections, those being made, and connected UDP
// sockets (IPv4 and IPv6) to any of addresses (sorted, each one that
// endsConnectionsTo allows), of the sockets of owner (of any user without
// one), are destroyed. Listening and unconnected sockets never are.
// Nothing happens where the kernel or the rights refuse (SOCK_DESTROY
// needs CAP_NET_ADMIN and a kernel built with INET_DIAG_DESTROY).
void endConnectionsTo(const std::vector<Address>& addresses, std::optional<uid_t> owner);
