// Preloaded into sy by a test, standing in for a file system that cannot
// take the old file's extended attributes on the new one: fsetxattr(2)
// fails with EIO.
#include <cerrno>
#include <sys/types.h>

extern "C" int fsetxattr(int /*fd*/, const char* /*name*/, const void* /*value*/, size_t /*size*/,
                         int /*flags*/) {
    errno = EIO;
    return -1;
}
