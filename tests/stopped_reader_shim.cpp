// Preloaded into sy: the list's reading child, which runs as the list's
// user, stops itself before it copies anything, as that user could stop it
// with kill -STOP.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" ssize_t splice(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t length,
                          unsigned flags) {
    using Splice = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned);
    static const auto real = reinterpret_cast<Splice>(dlsym(RTLD_NEXT, "splice"));
    if (geteuid() != 0) {
        raise(SIGSTOP);
    }
    return real(in, inOffset, out, outOffset, length, flags);
}
