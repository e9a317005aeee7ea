#include "list_user.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

#include "fatal.h"
#include "files.h"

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

// Whether a file of status is another user's: an owner from outside sy's
// user namespace counts as root.
bool anotherUsers(const struct stat& status) {
    return status.st_uid != 0 && mappedHere(status.st_uid);
}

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

bool mappedHere(uid_t uid) {
    const int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    std::string map;
    if (const int error = readToEnd(fd, map); error != 0) {
        fatalFile("read", "/proc/self/uid_map", error);
    }
    closeOrDie(fd, "/proc/self/uid_map");
    // Lines of "inside outside count", the numbers padded with blanks.
    const char* at = map.data();
    const char* const end = map.data() + map.size();
    const auto number = [&]() {
        while (at < end && (*at == ' ' || *at == '\n')) {
            ++at;
        }
        unsigned long value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        at = next;
        return error == std::errc() ? std::optional<unsigned long>(value) : std::nullopt;
    };
    for (;;) {
        const std::optional<unsigned long> inside = number();
        const std::optional<unsigned long> outside = number();
        const std::optional<unsigned long> count = number();
        if (!inside || !outside || !count) {
            return false;
        }
        if (uid >= *inside && uid - *inside < *count) {
            return true;
        }
    }
}

ProcessIds processIds() {
    ProcessIds ids{};
    if (getresuid(&ids.ruid, &ids.euid, &ids.suid) < 0) {
        fatal("getresuid: " + errorText(errno));
    }
    if (getresgid(&ids.rgid, &ids.egid, &ids.sgid) < 0) {
        fatal("getresgid: " + errorText(errno));
    }
    return ids;
}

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

namespace {

std::string changedByAnother(const std::string& path) {
    return "open " + path + ": another user changed it while it was opened";
}

// After root opened the list at path as fd by following a link of root's:
// the failure text unless path still is a link, or the very file opened,
// and not another user's. In a folder others may write to, another user
// could have put a link of theirs there in between.
std::string checkRootsLinkFollowed(const std::string& path, int fd) {
    struct stat opened {};
    if (fstat(fd, &opened) < 0) {
        return "fstat " + path + ": " + errorText(errno);
    }
    struct stat link {};
    if (lstat(path.c_str(), &link) < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    const bool same = S_ISLNK(link.st_mode) ||
                      (link.st_dev == opened.st_dev && link.st_ino == opened.st_ino);
    if (!same || anotherUsers(link)) {
        return changedByAnother(path);
    }
    return {};
}

// Root's list at path was found to be a link when opened unfollowed: a
// link of root's is followed, and only what is at the path after the open
// can be checked then; another user's is refused unfollowed.
std::string followRootsLink(const std::string& path, int& fd, struct stat& status) {
    struct stat link {};
    if (lstat(path.c_str(), &link) < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    if (!S_ISLNK(link.st_mode) || anotherUsers(link)) {
        return changedByAnother(path);
    }
    std::string failure = openRegular(path, O_RDONLY, RefusedUnopened::fifoOrDevice, fd, status);
    if (failure.empty()) {
        failure = checkRootsLinkFollowed(path, fd);
        if (!failure.empty()) {
            closeOrDie(fd, path);
            fd = -1;
        }
    }
    return failure;
}

}  // namespace

std::string openRootsOwnList(const std::string& path, int& fd, struct stat& status) {
    if (geteuid() != 0) {
        return openRegular(path, O_RDONLY, RefusedUnopened::fifoOrDevice, fd, status);
    }
    fd = -1;
    // The last component is not followed: in a folder others may write to,
    // a link of another user's may have taken the list's place since
    // listUser looked, naming a FIFO, a device or a file system of theirs
    // that never answers. Whatever else is there (a FIFO only its owner
    // could put there) O_NONBLOCK opens at once, and its status refuses.
    const int opened = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0 && errno == ELOOP) {
        return followRootsLink(path, fd, status);
    }
    if (opened < 0) {
        return "open " + path + ": " + errorText(errno);
    }
    std::string failure = keepIfRegular(path, opened, RefusedUnopened::fifoOrDevice, fd, status);
    if (failure.empty() && anotherUsers(status)) {
        closeOrDie(fd, path);
        fd = -1;
        failure = changedByAnother(path);
    }
    return failure;
}
