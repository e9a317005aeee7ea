#include "invoking_user.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fatal.h"

namespace {

struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// A decimal id as sudo writes it, or nothing.
std::optional<unsigned> parseId(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view digits = text;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// The home directory of the user sy runs as, or empty when it has none.
std::string ownHome() {
    errno = 0;
    const passwd* entry = getpwuid(geteuid());
    if (entry == nullptr && errno != 0) {
        fatal("getpwuid: " + errorText(errno));
    }
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// The supplementary groups of uid as the system's group database lists
// them, with gid; only gid when uid has no name.
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
    errno = 0;
    const passwd* entry = getpwuid(uid);
    if (entry == nullptr) {
        if (errno != 0) {
            fatal("getpwuid: " + errorText(errno));
        }
        return {gid};
    }
    int count = 16;
    std::vector<gid_t> groups;
    for (;;) {
        groups.resize(static_cast<size_t>(count));
        const int previous = count;
        if (getgrouplist(entry->pw_name, gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        // Too small: count now says how many there are.
        if (count <= previous) {
            fatal("getgrouplist " + std::string(entry->pw_name) + ": no room for the groups");
        }
    }
}

// Whom the list is opened as, when not as the user sy runs as.
std::optional<Identity> invokingUser() {
    const std::optional<unsigned> uid = parseId(getenv("SUDO_UID"));
    const std::optional<unsigned> gid = parseId(getenv("SUDO_GID"));
    // Root through sudo needs no case of its own: with uid 0 the open
    // keeps root's rights.
    if (geteuid() != 0 || !uid || !gid) {
        return std::nullopt;
    }
    const char* home = getenv("HOME");
    if (home != nullptr && home == ownHome()) {
        return std::nullopt;
    }
    return Identity{*uid, *gid, groupsOf(*uid, *gid)};
}

// setfsuid and setfsgid return the id before the call, success or not;
// asking again with an invalid id tells which one is in force.
void setFsUid(uid_t uid) {
    setfsuid(uid);
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != uid) {
        fatal("setfsuid: " + errorText(EPERM));
    }
}

void setFsGid(gid_t gid) {
    setfsgid(gid);
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid) {
        fatal("setfsgid: " + errorText(EPERM));
    }
}

void setGroups(const std::vector<gid_t>& groups) {
    if (setgroups(groups.size(), groups.data()) < 0) {
        fatal("setgroups: " + errorText(errno));
    }
}

std::vector<gid_t> currentGroups() {
    const int count = getgroups(0, nullptr);
    if (count < 0) {
        fatal("getgroups: " + errorText(errno));
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgroups(count, groups.data()) != count) {
        fatal("getgroups: " + errorText(errno));
    }
    return groups;
}

}  // namespace

int openAsInvokingUser(const char* path, int flags) {
    const std::optional<Identity> user = invokingUser();
    if (!user) {
        return open(path, flags | O_CLOEXEC);
    }
    // setgroups changes every thread of the process, but sy has only one
    // here. The uid goes last and comes back first, as in any giving up of
    // rights; the fs ids change only what the open may touch, and
    // CAP_SETUID and CAP_SETGID stay to take them back.
    const std::vector<gid_t> ownGroups = currentGroups();
    setGroups(user->groups);
    setFsGid(user->gid);
    setFsUid(user->uid);
    const int fd = open(path, flags | O_CLOEXEC);
    const int error = errno;
    setFsUid(geteuid());
    setFsGid(getegid());
    setGroups(ownGroups);
    errno = error;
    return fd;
}
