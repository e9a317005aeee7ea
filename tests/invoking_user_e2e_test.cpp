// The distractor list under sudo: sy runs as root for another user, and
// reads the list with that user's rights only.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

constexpr uid_t userId = 4242;
constexpr gid_t userGroup = 4242;
constexpr gid_t listGroup = 4243;  // a supplementary group of the user

// Shell builtins that append the named lines of a /proc status file to to.
std::string statusLines(const std::string& file, const std::string& names, const std::string& to) {
    return "while read -r key value; do case $key in " + names +
           ") echo \"$key $value\";; esac; done < " + file + " >> " + to + "\n";
}

class InvokingUser : public SyTest {
protected:
    void SetUp() override {
        SyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The overlay's own user database: a user with a supplementary
        // group, and root with a home inside the test's scratch. Each file
        // is mounted over the machine's, whose owner a user namespace may
        // lack (its copy in the overlay could not be written then).
        std::string passwd = readFile("/etc/passwd");
        const size_t rootHome = passwd.find(":/root:");
        ASSERT_NE(rootHome, std::string::npos);
        passwd.replace(rootHome, 7, ":" + rootHome_() + ":");
        passwd += "syuser:x:4242:4242::" + home() + ":/bin/sh\n";
        overEtc("passwd", passwd, 0644);
        overEtc("group", readFile("/etc/group") + "syuser:x:4242:\nsylist:x:4243:syuser\n", 0644);
        // An account sudo's PAM checks find valid, without a password; only
        // real root runs sudo, and only real root may read the machine's.
        if (asRealRoot()) {
            overEtc("shadow", readFile("/etc/shadow") + "syuser:*:19000:0:99999:7:::\n", 0640);
        }
        ASSERT_EQ(mkdir(rootHome_().c_str(), 0700), 0);
        writeFile(secret(), "secret.example\n", 0600);
    }
    // Mounts a file of these contents over /etc/name; it goes with the
    // fixture's /etc.
    void overEtc(const std::string& name, const std::string& contents, mode_t mode) {
        const std::string file = scratch + "/" + name;
        writeFile(file, contents, mode);
        const std::string target = "/etc/" + name;
        ASSERT_EQ(mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
    }
    std::string rootHome_() const { return scratch + "/roothome"; }
    std::string secret() const { return scratch + "/secret"; }

    // The environment sudo gives sy when userId runs it.
    static std::vector<std::string> sudoBy(uid_t uid) {
        return {"SUDO_UID=" + std::to_string(uid), "SUDO_GID=" + std::to_string(userGroup),
                "SUDO_USER=syuser"};
    }
};

enum class List { own, symlinkToSecret, ofListGroup, ofRootGroup, ofUserGroup };

TEST_F(InvokingUser, ReadsTheListWithTheRightsOfWhoeverRanSudo) {
    SY_NEEDS_SECOND_USER();
    const std::string denied = "open " + list() + ": permission denied";
    const struct {
        const char* name;
        std::string command;
        std::vector<std::string> environment;
        List list;
        std::string out;
        std::string error;
    } cases[] = {
        {"the user's own list", "list", sudoBy(userId), List::own, "mine.example\n", ""},
        {"a supplementary group's list", "list", sudoBy(userId), List::ofListGroup,
         "mine.example\n", ""},
        {"the user's group's list", "list", sudoBy(userId), List::ofUserGroup, "mine.example\n",
         ""},
        {"a symlink to a root-only file", "list", sudoBy(userId), List::symlinkToSecret, "",
         denied},
        {"a list of root's group", "list", sudoBy(userId), List::ofRootGroup, "", denied},
        {"improve through a symlink", "improve", sudoBy(userId), List::symlinkToSecret, "",
         denied},
        // Root through sudo: the ids are switched all the same, to uid 0.
        {"sudo from root", "list", sudoBy(0), List::symlinkToSecret, "secret.example\n", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        (void)unlink(list().c_str());
        if (test.list == List::symlinkToSecret) {
            ASSERT_EQ(symlink(secret().c_str(), list().c_str()), 0);
        } else {
            writeList("mine.example\n");
            const bool own = test.list == List::own;
            const gid_t group = test.list == List::ofListGroup   ? listGroup
                                : test.list == List::ofUserGroup ? userGroup
                                : own                            ? userGroup
                                                                 : 0;
            ASSERT_EQ(chown(list().c_str(), own ? userId : 0, group), 0);
            ASSERT_EQ(chmod(list().c_str(), own ? 0600 : 0640), 0);
        }
        writeFile("/etc/hosts", originalHosts);
        RunOptions options;
        options.env = test.environment;
        const Outcome result = run({test.command}, options);
        EXPECT_EQ(result.out, test.out);
        if (test.error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, test.error);
        }
        EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
    }
}

// Root itself without sudo, and a sudo that keeps root's own HOME, read as
// root: no second user runs.
TEST_F(InvokingUser, RootReadsAsRoot) {
    ASSERT_EQ(unlink(list().c_str()), 0);
    ASSERT_EQ(symlink(secret().c_str(), list().c_str()), 0);
    writeFile(rootHome_() + "/.serenodyne_distractors", "roots.example\n", 0600);
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::optional<std::string> home;
        std::string out;
    } cases[] = {
        {"no sudo", {}, {}, "secret.example\n"},
        {"sudo keeping root's home", sudoBy(userId), rootHome_(), "roots.example\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RunOptions options;
        options.env = test.environment;
        options.home = test.home;
        const Outcome result = run({"list"}, options);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST_F(InvokingUser, IsRootAgainAfterTheList) {
    SY_NEEDS_SECOND_USER();
    writeList("mine.example\n");
    ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
    ASSERT_EQ(chmod(list().c_str(), 0600), 0);
    // The queries come after the list is read; each records sy's ids then.
    stub("systemctl", statusLines("/proc/$PPID/status", "Uid:|Gid:|Groups:", log()) +
                          "echo inactive; exit 3\n");
    RunOptions options;
    options.env = sudoBy(userId);
    const Outcome result = run({"improve"}, options);
    EXPECT_EQ(result.out, expected::improved);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("/etc/hosts"),
              originalHosts + expected::marker + "127.0.0.1\tmine.example\n" + expected::marker);
    // As the test itself: every id root's, the groups the test's own.
    const std::string ownGroups = readFile("/proc/self/status");
    const size_t groupsAt = ownGroups.find("Groups:");
    ASSERT_NE(groupsAt, std::string::npos);
    std::string groups = ownGroups.substr(groupsAt + 7, ownGroups.find('\n', groupsAt) - groupsAt - 7);
    groups.erase(0, groups.find_first_not_of(" \t"));
    groups.erase(groups.find_last_not_of(" \t") + 1);
    const std::string once = "Uid: 0\t0\t0\t0\nGid: 0\t0\t0\t0\nGroups: " + groups + "\n";
    EXPECT_EQ(readFile(log()), "systemctl is-active dnsmasq\n" + once +
                                   "systemctl is-active systemd-resolved\n" + once);
}

TEST_F(InvokingUser, UnderRealSudoWithTheReadmesLines) {
    SY_NEEDS_SECOND_USER();
    if (!exists("/usr/bin/sudo")) {
        if (underCi()) {
            FAIL() << "sudo must be installed under CI (scripts/install-deps)";
        }
        GTEST_SKIP() << "sudo is not installed (scripts/install-deps installs it)";
    }
    // The README's two lines for this build's sy, without a password so
    // that the test can run them.
    writeFile("/etc/sudoers.d/sy",
              "syuser ALL=(root) NOPASSWD: " + syBinary + "\nDefaults!" + syBinary +
                  " env_keep += \"HOME\"\n",
              0440);
    ASSERT_EQ(chown(home().c_str(), userId, userGroup), 0);
    const struct {
        const char* name;
        bool symlinked;
        std::string out;
        std::string error;
        int status;
    } cases[] = {
        {"the user's own list", false, "mine.example\n", "", 0},
        {"a symlink to a root-only file", true, "",
         "open " + list() + ": permission denied", 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        (void)unlink(list().c_str());
        if (test.symlinked) {
            ASSERT_EQ(symlink(secret().c_str(), list().c_str()), 0);
        } else {
            writeList("mine.example\n");
            ASSERT_EQ(chown(list().c_str(), userId, userGroup), 0);
            ASSERT_EQ(chmod(list().c_str(), 0600), 0);
        }
        RunOptions asUser;
        asUser.uid = userId;
        asUser.through = {"/usr/bin/sudo", "-n"};
        Outcome result = run({"list"}, asUser);
        // sudo's own warnings (such as a host name it cannot resolve in
        // this network namespace) come before sy starts.
        while (result.err.starts_with("sudo: ")) {
            result.err.erase(0, result.err.find('\n') + 1);
        }
        EXPECT_EQ(result.out, test.out);
        if (test.error.empty()) {
            expectClean(result);
        } else {
            expectFatal(result, test.error);
        }
        EXPECT_EQ(result.status, test.status);
    }
}

}  // namespace
