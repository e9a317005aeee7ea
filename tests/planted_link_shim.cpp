// Preloaded into sy: another user puts a link of theirs at the list's path
// just before root opens it, after sy found the list missing or root's own.
// SY_PLANT_LINK names what the link points to, SY_PLANT_OWNER its owner's
// uid. With SY_PLANT_SWAP_BACK set, the list that was there is moved aside
// for the open and put back right after it (a missing one: the link goes),
// so that the path shows what sy found there before. With SY_PLANT_HARD
// set, what is put there is a hard link to the file SY_PLANT_LINK names:
// the file itself, not a link to follow.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool plants(const char* path) {
    return getenv("SY_PLANT_LINK") != nullptr && getenv("SY_PLANT_OWNER") != nullptr &&
           geteuid() == 0 && std::string_view(path).ends_with("/.serenodyne_distractors");
}

std::string aside(const char* path) {
    return std::string(path) + ".aside";
}

void plant(const char* path) {
    if (getenv("SY_PLANT_SWAP_BACK") != nullptr) {
        (void)rename(path, aside(path).c_str());  // fails where nothing is there
    }
    if (getenv("SY_PLANT_HARD") != nullptr) {
        // The file itself, which keeps its owner; should the link fail,
        // the list is missing, and the test sees that.
        const int linked = link(getenv("SY_PLANT_LINK"), path);
        (void)linked;
        return;
    }
    if (symlink(getenv("SY_PLANT_LINK"), path) == 0) {
        const auto uid = static_cast<uid_t>(atoi(getenv("SY_PLANT_OWNER")));
        if (lchown(path, uid, uid) != 0) {
            return;  // the test sees the link is root's
        }
    }
}

// Keeps the open's errno for sy to see.
void swapBack(const char* path) {
    const int error = errno;
    if (getenv("SY_PLANT_SWAP_BACK") != nullptr && rename(aside(path).c_str(), path) != 0) {
        (void)unlink(path);  // nothing was there
    }
    errno = error;
}

}  // namespace

// open and open64 take a mode only with O_CREAT or O_TMPFILE; it is passed
// on as it came.
template <const char* name>
int plantThenOpen(const char* path, int flags, mode_t mode) {
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
    if (!plants(path)) {
        return real(path, flags, mode);
    }
    plant(path);
    const int fd = real(path, flags, mode);
    swapBack(path);
    return fd;
}

constexpr char openName[] = "open";
constexpr char open64Name[] = "open64";

extern "C" int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const auto mode = static_cast<mode_t>(va_arg(rest, int));
    va_end(rest);
    return plantThenOpen<openName>(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const auto mode = static_cast<mode_t>(va_arg(rest, int));
    va_end(rest);
    return plantThenOpen<open64Name>(path, flags, mode);
}

// What a fortified open with flags not known when compiling calls.
extern "C" int __open_2(const char* path, int flags) {
    using Open2 = int (*)(const char*, int);
    static const auto real = reinterpret_cast<Open2>(dlsym(RTLD_NEXT, "__open_2"));
    if (!plants(path)) {
        return real(path, flags);
    }
    plant(path);
    const int fd = real(path, flags);
    swapBack(path);
    return fd;
}
