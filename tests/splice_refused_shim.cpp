// Preloaded into sy, standing in for a file system that cannot splice:
// splice(2) fails with EINVAL, as it does there, so that the list's reader
// copies with read and write.
#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>

extern "C" ssize_t splice(int /*in*/, loff_t* /*inOffset*/, int /*out*/, loff_t* /*outOffset*/,
                          size_t /*length*/, unsigned /*flags*/) {
    errno = EINVAL;
    return -1;
}
