// Preloaded into sy by a test: sets the securebits that SY_SECUREBITS gives
// (a number) as sy starts, as whoever started it could have.
// SECBIT_KEEP_CAPS, which every execve clears, can only be set so;
// SECBIT_NO_SETUID_FIXUP an execve keeps. Either keeps root's capabilities
// across a change of every uid away from 0.
#include <sys/prctl.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void setSecurebits() {
    if (const char* bits = getenv("SY_SECUREBITS")) {
        if (prctl(PR_SET_SECUREBITS, strtoul(bits, nullptr, 0)) < 0) {
            abort();  // the test sees sy end by SIGABRT
        }
    }
}

}  // namespace
