// Preloaded into sy: another user puts a link of theirs at the list's path
// just before root opens it, after sy found the list missing. SY_PLANT_LINK
// names what the link points to, SY_PLANT_OWNER its owner's uid.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string_view>

namespace {

void plant(const char* path) {
    const char* target = getenv("SY_PLANT_LINK");
    const char* owner = getenv("SY_PLANT_OWNER");
    if (target == nullptr || owner == nullptr || geteuid() != 0 ||
        !std::string_view(path).ends_with("/.serenodyne_distractors")) {
        return;
    }
    if (symlink(target, path) == 0) {
        const auto uid = static_cast<uid_t>(atoi(owner));
        if (lchown(path, uid, uid) != 0) {
            return;  // the test sees the link is root's
        }
    }
}

}  // namespace

// open and open64 take a mode only with O_CREAT or O_TMPFILE; it is passed
// on as it came.
template <const char* name>
int plantThenOpen(const char* path, int flags, mode_t mode) {
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
    plant(path);
    return real(path, flags, mode);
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
    plant(path);
    return real(path, flags);
}
