// Preloaded into sy by a test: the distractor list grows by a line right
// after sy's first read of it, as when its owner appends to it meanwhile.
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

bool grown = false;

// The path of the list the descriptor is open on, or "".
std::string listPath(int fd) {
    char link[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = readlink(self.c_str(), link, sizeof link);
    const std::string path(link, size > 0 ? static_cast<size_t>(size) : 0);
    return std::string_view(path).ends_with("/.serenodyne_distractors") ? path : "";
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto next = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
    const ssize_t got = next(fd, buffer, size);
    if (!grown && got > 0) {
        if (const std::string path = listPath(fd); !path.empty()) {
            grown = true;
            const int list = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            (void)!write(list, "grown.example\n", 14);
            close(list);
        }
    }
    return got;
}
