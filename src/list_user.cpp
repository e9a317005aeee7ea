#include "list_user.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "fatal.h"
#include "user_ids.h"

namespace {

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

// The user database's entry of uid, or null when it has none.
const passwd* entryOf(uid_t uid) {
    errno = 0;
    const passwd* entry = getpwuid(uid);
    if (entry == nullptr && errno != 0) {
        fatal("getpwuid: " + errorText(errno));
    }
    return entry;
}

// The supplementary groups of entry's user as the group database lists
// them, with gid.
std::vector<gid_t> groupsOf(const passwd& entry, gid_t gid) {
    int count = 16;
    std::vector<gid_t> groups;
    for (;;) {
        groups.resize(static_cast<size_t>(count));
        const int previous = count;
        if (getgrouplist(entry.pw_name, gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        // Too small: count now says how many there are.
        if (count <= previous) {
            fatal("getgrouplist " + std::string(entry.pw_name) + ": no room for the groups");
        }
    }
}

// uid with gid and the groups of its entry; a uid the database does not
// know keeps gid alone.
ListUser userOf(uid_t uid, gid_t gid) {
    const passwd* entry = entryOf(uid);
    if (entry == nullptr) {
        return {uid, gid, {gid}};
    }
    return {uid, gid, groupsOf(*entry, gid)};
}

// The group of an owner the user database does not know: the overflow
// group, which no file of anybody's needs. The file's own group would give
// such an owner the rights of whatever group root left the file in (often
// root's own).
constexpr gid_t unknownOwnersGroup = 65534;

// The owner of a file sy found, when that is a user other than root, with
// the gid of their entry.
std::optional<ListUser> ownerOf(const struct stat& status) {
    if (!anotherUsers(status)) {
        return std::nullopt;
    }
    const passwd* entry = entryOf(status.st_uid);
    return userOf(status.st_uid, entry != nullptr ? entry->pw_gid : unknownOwnersGroup);
}

}  // namespace

std::optional<ListUser> listUser(const std::string& path) {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    const char* home = getenv("HOME");
    const std::optional<unsigned> uid = parseId(getenv("SUDO_UID"));
    const std::optional<unsigned> gid = parseId(getenv("SUDO_GID"));
    // Whatever HOME is, root's own included (sudo -i, or a sudo that sets
    // root's HOME): a user allowed only sy must not read through it what
    // only root may, which improve would copy into the hosts file.
    if (uid && gid && *uid != 0) {
        return userOf(*uid, *gid);
    }
    // Root with another user's HOME: cron, or an admin's HOME=... sy.
    struct stat status {};
    if (home != nullptr && *home != '\0' && stat(home, &status) == 0 && S_ISDIR(status.st_mode)) {
        if (std::optional<ListUser> owner = ownerOf(status)) {
            return owner;
        }
    }
    // A list another user put into a folder of root's or a shared one.
    if (lstat(path.c_str(), &status) == 0) {
        return ownerOf(status);
    }
    return std::nullopt;
}
