// Preloaded into sy by a test: just before the process adds an address over
// rtnetlink, the same address appears on the same device, for ever, as one
// another program put there between sy's look at the addresses and its add
// would. The shim puts it there over a netlink socket of its own.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

using Send = ssize_t (*)(int, const void*, size_t, int);

// The request as another program would send it: exclusive, and without its
// lifetimes, so that the kernel keeps the address.
void addForEver(Send real, const nlmsghdr* request) {
    alignas(nlmsghdr) char copy[512];
    if (request->nlmsg_len > sizeof copy || request->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(copy);
    memcpy(copy, request, NLMSG_LENGTH(sizeof(ifaddrmsg)));
    header->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    auto room = static_cast<unsigned>(IFA_PAYLOAD(request));
    for (auto* attribute = IFA_RTA(static_cast<const ifaddrmsg*>(NLMSG_DATA(request))); RTA_OK(attribute, room);
         attribute = RTA_NEXT(attribute, room)) {
        if (attribute->rta_type != IFA_CACHEINFO) {
            memcpy(copy + header->nlmsg_len, attribute, RTA_ALIGN(attribute->rta_len));
            header->nlmsg_len += RTA_ALIGN(attribute->rta_len);
        }
    }
    const int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (route < 0) {
        return;
    }
    char answer[1024];
    if (real(route, copy, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len)) {
        (void)!recv(route, answer, sizeof answer, 0);
    }
    close(route);
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    static const auto real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
    const auto* header = static_cast<const nlmsghdr*>(buffer);
    if (length >= sizeof(nlmsghdr) && header->nlmsg_type == RTM_NEWADDR && header->nlmsg_len <= length) {
        addForEver(real, header);
    }
    return real(fd, buffer, length, flags);
}
