// Preloaded into sy: getresuid(2) fails with EIO in the list's reading
// child, once it has become the list's user (the run itself stays root),
// while the file SY_READER_FAILS names exists.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int getresuid(uid_t* real, uid_t* effective, uid_t* saved) {
    const char* when = getenv("SY_READER_FAILS");
    if (geteuid() != 0 && when != nullptr && access(when, F_OK) == 0) {
        errno = EIO;
        return -1;
    }
    using GetResUid = int (*)(uid_t*, uid_t*, uid_t*);
    static const auto real_ = reinterpret_cast<GetResUid>(dlsym(RTLD_NEXT, "getresuid"));
    return real_(real, effective, saved);
}
