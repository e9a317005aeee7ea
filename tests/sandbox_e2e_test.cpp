#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <linux/magic.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// Run only by tests/killed_test_test.sh, which kills this binary with
// SIGKILL while the test waits, as CTest does at a time limit, and then
// looks for every process that carries the token: sy's ending process
// after an improve, and a daemon in a session of its own that ignores the
// hang-up and the terminate signal, as a server a test starts may; and for
// the test's scratch folder, which it names.
TEST_F(Sandbox, VictimOfAKillLeavesProcessesRunning) {
    const char* token = getenv("SY_VICTIM_TOKEN");
    if (token == nullptr) {
        GTEST_SKIP() << "run by tests/killed_test_test.sh";
    }
    RunOptions marked;
    marked.env = {std::string("SY_VICTIM_TOKEN=") + token};
    expectClean(run({"improve"}, marked));
    const pid_t session = fork();
    ASSERT_GE(session, 0) << strerror(errno);
    if (session == 0) {
        if (setsid() < 0 || signal(SIGHUP, SIG_IGN) == SIG_ERR || signal(SIGTERM, SIG_IGN) == SIG_ERR) {
            _exit(126);
        }
        const pid_t daemon = fork();
        if (daemon == 0) {
            execl("/bin/sleep", token, "600", nullptr);
        }
        _exit(daemon < 0 ? 126 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(session, &status, 0), session);
    ASSERT_EQ(status, 0);
    printf("ready %s\n", scratch.c_str());
    fflush(stdout);
    sleep(600);
}
