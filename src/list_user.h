// Whose rights read the distractor list: sy runs as root, but the list
// belongs to a user, who must not read through it what only root may.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct ListUser {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // the supplementary groups, gid among them
};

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
