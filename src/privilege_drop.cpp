#include "privilege_drop.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fatal.h"
#include "user_ids.h"

namespace {

// Leaves of the capabilities those of kept alone, effective and permitted,
// none inheritable or ambient, and reads them back. set is false after a
// change of every uid away from 0 with nothing kept: that clears them by
// itself, and what is left after it must show.
std::string keepOnly(std::uint64_t kept, bool set) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct wanted[_LINUX_CAPABILITY_U32S_3] = {};
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
        wanted[word].effective = wanted[word].permitted = static_cast<std::uint32_t>(kept >> (32 * word));
    }
    if (set) {
        if (syscall(SYS_capset, &header, wanted) < 0) {
            return "capset: " + errorText(errno);
        }
        // EINVAL: a kernel without ambient capabilities.
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL) {
            return "prctl: " + errorText(errno);
        }
    }
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, held) < 0) {
        return "capget: " + errorText(errno);
    }
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
        if (held[word].effective != wanted[word].effective || held[word].permitted != wanted[word].permitted ||
            (kept != 0 && held[word].inheritable != 0)) {
            return "setresuid: capabilities of root's are left";
        }
    }
    return {};
}

}  // namespace

std::string becomeForGood(const ListUser& user, std::uint64_t kept) {
    // Kept across the change of uids, for keepOnly to take down to kept.
    if (kept != 0 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) {
        return "prctl: " + errorText(errno);
    }
    // Groups and gids go first, while the uid still has the right to
    // change them.
    if (setgroups(user.groups.size(), user.groups.data()) < 0) {
        return "setgroups: " + errorText(errno);
    }
    if (setresgid(user.gid, user.gid, user.gid) < 0) {
        return "setresgid: " + errorText(errno);
    }
    if (setresuid(user.uid, user.uid, user.uid) < 0) {
        return "setresuid: " + errorText(errno);
    }
    if (kept != 0 && prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0) {
        return "prctl: " + errorText(errno);
    }
    const ProcessIds ids = processIds();
    if (ids.ruid != user.uid || ids.euid != user.uid || ids.suid != user.uid || ids.rgid != user.gid ||
        ids.egid != user.gid || ids.sgid != user.gid) {
        return "setresuid: the ids did not change";
    }
    std::vector<gid_t> groups(user.groups.size() + 1);
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    if (count < 0) {
        return "getgroups: " + errorText(errno);
    }
    groups.resize(static_cast<size_t>(count));
    // The kernel keeps them sorted.
    std::vector<gid_t> wanted = user.groups;
    std::sort(wanted.begin(), wanted.end());
    std::sort(groups.begin(), groups.end());
    if (groups != wanted) {
        return "setgroups: the groups did not change";
    }
    // Securebits (SECBIT_KEEP_CAPS, SECBIT_NO_SETUID_FIXUP) set by whoever
    // started sy would keep the capabilities across the change.
    return keepOnly(kept, kept != 0);
}

std::string becomeNobody(std::uint64_t kept) {
    std::string failure =
        mappedHere(nobody) ? becomeForGood(ListUser{nobody, nobody, {}}, kept) : keepOnly(kept, true);
    if (failure.empty() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
        failure = "prctl: " + errorText(errno);
    }
    return failure;
}
