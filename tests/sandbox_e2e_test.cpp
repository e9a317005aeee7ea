#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <linux/magic.h>

#include <cerrno>
#include <cstring>

#include "sandbox.h"

// What a test's sy meets once the test's own mounts are gone: a sy that a
// failed test left running goes on after the test's teardown.
class Sandbox : public SyTest {};

TEST_F(Sandbox, BelowATestsMountsNothingOfTheMachineCanBeChanged) {
    for (; etcMounts > 0; --etcMounts) {
        ASSERT_EQ(umount2("/etc", MNT_DETACH), 0) << strerror(errno);
    }
    for (; runMounts > 0; --runMounts) {
        ASSERT_EQ(umount2("/run", MNT_DETACH), 0) << strerror(errno);
    }
    // Asked, not tried: a mistake here must not write the machine's file.
    struct statvfs etc {};
    ASSERT_EQ(statvfs("/etc", &etc), 0) << strerror(errno);
    EXPECT_NE(etc.f_flag & ST_RDONLY, 0U) << "/etc is the machine's, writable";
    struct statfs run {};
    ASSERT_EQ(statfs("/run", &run), 0) << strerror(errno);
    EXPECT_EQ(run.f_type, TMPFS_MAGIC) << "/run is the machine's";
    EXPECT_NE(access("/run/sy.lock", F_OK), 0);
}
