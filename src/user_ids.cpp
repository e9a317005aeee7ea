/*
 * Reads the process's own ids from the kernel, and decides whether a file's owner is another user
 * by searching the ranges in /proc/self/uid_map. The map is read afresh on each call, so no state
 * is kept.
 */
#include "user_ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "fatal.h"
#include "files.h"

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

bool mappedHere(uid_t uid) {
    const int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Any failure to open counts as mapped, while a failed read after that is fatal.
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
        // from_chars skips no blanks itself, so the padding and line ends go first.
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
        // At the end of the text from_chars finds no digits, so the search ends here with no range
        // matched.
        if (!inside || !outside || !count) {
            return false;
        }
        // The first test keeps the unsigned subtraction from wrapping. With "0 100000 65536", uid
        // 65535 is mapped and 65536 is not.
        if (uid >= *inside && uid - *inside < *count) {
            return true;
        }
    }
}

bool anotherUsers(const struct stat& status) {
    // A file of root's is settled without reading the map.
    return status.st_uid != 0 && mappedHere(status.st_uid);
}
