// Whose rights read the distractor list: sy runs as root, but the list
// belongs to a user, who must not read through it what only root may.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct ListUser {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // the supplementary groups, gid among them
};

// The real, effective and saved ids of the process.
struct ProcessIds {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
};

// getresuid and getresgid; fatal when either fails.
ProcessIds processIds();

// Whether uid is mapped into sy's user namespace. An owner from outside it
// shows as the overflow uid, which no process here can become. Without
// /proc: yes.
bool mappedHere(uid_t uid);

// The user whose rights, and nothing more, read the list at path, when sy
// runs as root and that user is not root:
// - under sudo (SUDO_UID and SUDO_GID name a user other than root),
//   whatever HOME is: the user who ran sudo;
// - else, when HOME is a directory owned by another user: that owner;
// - else, when the list itself (a link, not what it points to) is owned by
//   another user: that owner.
// The groups are those the user database gives the user; a sudo user it
// does not know has only SUDO_GID, an owner it does not know only the
// overflow group (65534). Nothing otherwise: root reads its own list.
std::optional<ListUser> listUser(const std::string& path);

// The list of a run as its reads see it, each decided once: its path (the
// text every failure of the list names) and its user (listUser).
struct RunList {
    std::string path;
    std::optional<ListUser> user;
};

// Opens root's own list at path (listUser found it missing or root's) for
// reading, as openRegular does with RefusedUnopened::fifoOrDevice and its
// texts, but never through a link of another user's: in a folder others
// may write to, another user may have put one there since listUser looked.
// The last component is opened unfollowed, O_NONBLOCK:
// - a link there: another user's is refused unfollowed, "open <path>:
//   another user changed it while it was opened"; a link of root's is
//   followed, and refused so when path then is neither a link nor the file
//   opened, or another user's;
// - else what is there, when it is not a regular file, is refused with
//   openRegular's texts; another user's regular file with the text above.
// When sy is not root, openRegular: the path is opened with its user's
// rights alone. Returns the failure text with nothing left open, or empty
// with fd and status set.
std::string openRootsOwnList(const std::string& path, int& fd, struct stat& status);
