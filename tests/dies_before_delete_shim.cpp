// Preloaded into sy by a test: the process that is about to remove an
// address over rtnetlink is killed first (SIGKILL), as sy killed between
// putting the address there and taking it away would be.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    if (length >= sizeof(nlmsghdr) && static_cast<const nlmsghdr*>(buffer)->nlmsg_type == RTM_DELADDR) {
        raise(SIGKILL);
    }
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
    return real(fd, buffer, length, flags);
}
