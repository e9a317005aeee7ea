// Preloaded into sy by a test, standing in for a hosts file that cannot be
// copied aside for the lookups: sendfile(2) fails with EIO.
#include <cerrno>
#include <sys/types.h>

extern "C" ssize_t sendfile(int /*out*/, int /*in*/, off_t* /*offset*/, size_t /*count*/) {
    errno = EIO;
    return -1;
}
