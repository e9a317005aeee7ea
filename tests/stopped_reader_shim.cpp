// Preloaded into sy: the list's reading child, which runs as the list's
// user, is held up or ended as that user could. SY_READER_HOLD=stop: it
// stops itself before it copies anything, as kill -STOP would, and again
// each time it is continued; =stop-later: the same after the first piece;
// =slow: it waits 3 s before each piece it copies, as a stop and a
// continue before each would; =kill: it is killed before it copies
// anything.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" ssize_t splice(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t length,
                          unsigned flags) {
    using Splice = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned);
    static const auto real = reinterpret_cast<Splice>(dlsym(RTLD_NEXT, "splice"));
    static int calls = 0;
    const char* hold = getenv("SY_READER_HOLD");
    if (geteuid() != 0 && hold != nullptr) {
        if (strcmp(hold, "stop") == 0 || (strcmp(hold, "stop-later") == 0 && calls++ > 0)) {
            // Stopped again whenever something continues it, as the user
            // would: a SIGCONT from outside the test once let a stopped
            // child finish under a parallel make check.
            for (;;) {
                raise(SIGSTOP);
            }
        } else if (strcmp(hold, "kill") == 0) {
            raise(SIGKILL);
        } else if (strcmp(hold, "slow") == 0) {
            sleep(3);
        }
    }
    return real(in, inOffset, out, outOffset, length, flags);
}
