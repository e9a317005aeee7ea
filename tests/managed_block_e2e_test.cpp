// `sy improve` and `sy lose` through the real binary against the test's own
// /etc/hosts: exact round trips, what the replacement keeps, the failures,
// and runs at the same time.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

const std::string marker = "## MANAGED BY SERENODYNE ##\n";
const std::string improved = "Focus is now improved 😊\n";
const std::string lost = "Focus is now lost 🤪\n";
const std::string bothQueries =
    "systemctl is-active dnsmasq\nsystemctl is-active systemd-resolved\n";

std::string blockOf(const std::vector<std::string>& hosts) {
    std::string block = marker;
    for (const std::string& host : hosts) {
        block += "127.0.0.1\t" + host + "\n";
    }
    return block + marker;
}

const std::string defaultBlock = blockOf({"distractor.example", "second.example"});

struct stat statOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Names in dir that look like a new hosts file left behind.
std::vector<std::string> strayFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    EXPECT_NE(listing, nullptr);
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.find("hosts") != std::string::npos && name != "hosts" && name != "hosts.real") {
            names.push_back(name);
        }
    }
    closedir(listing);
    return names;
}

using Blocking = SyTest;

TEST_F(Blocking, ImproveThenLoseRestoresTheFileExactly) {
    const std::vector<std::string> hostsFiles = {originalHosts, "127.0.0.1 localhost", "",
                                                 "a\r\nb\r\n", "x\n\n\n"};
    const struct {
        std::string list;
        std::vector<std::string> hosts;
    } lists[] = {
        {"", {}},
        {"a.example\nb.example\n", {"a.example", "b.example"}},
        {"a.example\r\nb.example", {"a.example", "b.example"}},
        {"\n trailing \t\n", {"", " trailing \t"}},
    };
    for (const std::string& before : hostsFiles) {
        for (const auto& list : lists) {
            SCOPED_TRACE("hosts [" + before + "] list [" + list.list + "]");
            writeFile("/etc/hosts", before);
            writeList(list.list);
            Outcome result = run({"improve"});
            EXPECT_EQ(result.out, improved);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(readFile("/etc/hosts"), before + blockOf(list.hosts));
            result = run({"lose"});
            EXPECT_EQ(result.out, lost);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(readFile("/etc/hosts"), before);
        }
    }
}

TEST_F(Blocking, LoseRemovesEveryBlock) {
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock + defaultBlock);
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);

    // A block cut short by a failure: its marker takes the rest along.
    writeFile("/etc/hosts", originalHosts + marker + "127.0.0.1\tx\n");
    EXPECT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, LoseWithoutABlockLeavesTheFileAlone) {
    const struct stat before = statOf("/etc/hosts");
    const Outcome result = run({"lose"});
    EXPECT_EQ(result.out, lost);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(calls(), bothQueries);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, ReplacementKeepsModeAndExtendedAttributes) {
    ASSERT_EQ(chmod("/etc/hosts", 0640), 0);
    ASSERT_EQ(setxattr("/etc/hosts", "user.sy-test", "kept", 4, 0), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    const ino_t blocked = statOf("/etc/hosts").st_ino;
    ASSERT_EQ(run({"lose"}).status, 0);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_NE(after.st_ino, blocked);  // replaced, not rewritten
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    char value[16] = {};
    EXPECT_EQ(getxattr("/etc/hosts", "user.sy-test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
}

TEST_F(Blocking, ReplacementKeepsAnotherOwner) {
    SY_NEEDS_SECOND_USER();  // a user namespace maps no owner but its root
    ASSERT_EQ(chown("/etc/hosts", 1234, 5678), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    ASSERT_EQ(run({"lose"}).status, 0);
    const struct stat after = statOf("/etc/hosts");
    EXPECT_EQ(after.st_uid, 1234U);
    EXPECT_EQ(after.st_gid, 5678U);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

TEST_F(Blocking, ASymlinkedHostsFileStaysASymlink) {
    writeFile("/etc/hosts.real", originalHosts);
    ASSERT_EQ(unlink("/etc/hosts"), 0);
    ASSERT_EQ(symlink("hosts.real", "/etc/hosts"), 0);
    ASSERT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(readFile("/etc/hosts.real"), originalHosts + defaultBlock);
    ASSERT_EQ(run({"lose"}).status, 0);
    EXPECT_TRUE(S_ISLNK(statOf("/etc/hosts").st_mode));
    EXPECT_EQ(readFile("/etc/hosts.real"), originalHosts);
}

TEST_F(Blocking, ABindMountedHostsFileIsRewrittenInPlace) {
    const std::string mounted = scratch + "/hosts";
    writeFile(mounted, originalHosts + defaultBlock + "after\n");
    ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    const ino_t before = statOf(mounted).st_ino;
    const Outcome result = run({"lose"});
    umount2("/etc/hosts", MNT_DETACH);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(mounted), originalHosts + "after\n");
    EXPECT_EQ(statOf(mounted).st_ino, before);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
}

TEST_F(Blocking, FailuresLeaveTheHostsFileAsItWas) {
    const std::string tooLong(65536, 'x');
    const struct {
        std::string name;
        std::string list;  // "-": no list at all; "/": a directory
        std::vector<std::string> args;
        bool rights;
        std::string hosts;
        std::string errEnd;
    } cases[] = {
        // No rights: the hosts file fails before the (missing) list is read.
        {"improve without rights", "-", {"improve"}, false, originalHosts,
         " open /etc/hosts: permission denied\n"},
        {"lose without rights", "", {"lose"}, false, originalHosts + defaultBlock,
         " open /etc/hosts: permission denied\n"},
        {"missing list", "-", {"improve"}, true, originalHosts,
         " open " + list() + ": no such file or directory\n"},
        {"list is a directory", "/", {"improve"}, true, originalHosts,
         " read " + list() + ": is a directory\n"},
        {"third line too long", "a\nb\n" + tooLong + "\nc\n", {"improve"}, true, originalHosts,
         " read " + list() + ": line longer than 65535 bytes\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", test.hosts);
        unlink(list().c_str());
        rmdir(list().c_str());
        if (test.list == "/") {
            ASSERT_EQ(mkdir(list().c_str(), 0755), 0);
        } else if (test.list != "-") {
            writeList(test.list);
        }
        writeFile(log(), "");
        const Outcome result = run(test.args, test.rights ? RunOptions{} : withoutRights());
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.ends_with(test.errEnd)) << result.err;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(readFile("/etc/hosts"), test.hosts);
        EXPECT_EQ(calls(), "");
    }
    rmdir(list().c_str());
}

TEST_F(Blocking, AMissingHostsFileIsNeverCreated) {
    ASSERT_EQ(unlink("/etc/hosts"), 0);
    for (const char* command : {"improve", "lose"}) {
        const Outcome result = run({command});
        EXPECT_TRUE(result.err.ends_with(" open /etc/hosts: no such file or directory\n")) << result.err;
        EXPECT_EQ(result.status, 1);
        EXPECT_FALSE(exists("/etc/hosts"));
    }
}

TEST_F(Blocking, AFullFileSystemLeavesTheOldFileWhole) {
    // A small file system of its own over /etc, nearly filled by the file.
    mountOverEtc(etcMounts, "sy-full", "tmpfs", "size=64k");
    const std::string before = originalHosts + std::string(40000, '#') + "\n" + defaultBlock;
    writeFile("/etc/hosts", before);
    const Outcome result = run({"lose"});
    EXPECT_TRUE(result.err.ends_with(" write /etc/hosts: no space left on device\n")) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile("/etc/hosts"), before);
    EXPECT_EQ(strayFiles("/etc"), std::vector<std::string>{});
    EXPECT_EQ(calls(), "");
}

TEST_F(Blocking, AKilledLoseLeavesTheOldOrTheNewFile) {
    std::string kept;
    for (int line = 0; line < 400000; ++line) {
        kept += "10.0.0." + std::to_string(line % 250) + "\thost-" + std::to_string(line) + "\n";
    }
    const std::string blocked = kept + defaultBlock;
    std::mt19937 random(7);
    int sawOld = 0;
    int sawNew = 0;
    for (int round = 0; round < 12; ++round) {
        writeFile("/etc/hosts", blocked);
        Started child = start({"lose"});
        usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(random));
        kill(child.pid, SIGKILL);
        finish(child);
        const std::string now = readFile("/etc/hosts");
        ASSERT_TRUE(now == blocked || now == kept) << "round " << round << ": " << now.size() << " bytes";
        (now == blocked ? sawOld : sawNew)++;
    }
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
}

TEST_F(Blocking, RunsAtTheSameTimeKeepWholeBlocks) {
    std::vector<Started> children;
    for (int i = 0; i < 20; ++i) {
        children.push_back(start({"improve"}));
    }
    for (Started& child : children) {
        EXPECT_EQ(finish(child).status, 0);
    }
    std::string twenty = originalHosts;
    for (int i = 0; i < 20; ++i) {
        twenty += defaultBlock;
    }
    EXPECT_EQ(readFile("/etc/hosts"), twenty);

    writeFile("/etc/hosts", originalHosts);
    children.clear();
    for (int i = 0; i < 20; ++i) {
        children.push_back(start({i % 2 == 0 ? "improve" : "lose"}));
    }
    for (Started& child : children) {
        EXPECT_EQ(finish(child).status, 0);
    }
    std::string now = readFile("/etc/hosts");
    ASSERT_TRUE(now.starts_with(originalHosts));
    for (now.erase(0, originalHosts.size()); now.starts_with(defaultBlock);) {
        now.erase(0, defaultBlock.size());
    }
    EXPECT_EQ(now, "");
}

TEST_F(Blocking, LoseWaitsForTheLock) {
    writeFile("/etc/hosts", originalHosts + defaultBlock);
    const int held = open("/etc/hosts", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Started child = start({"lose"});
    usleep(300000);
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0);  // still waiting
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + defaultBlock);
    EXPECT_EQ(calls(), "");
    close(held);
    const Outcome result = finish(child);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts);
}

// getent answers through the system resolver, which reads /etc/hosts.
std::string resolve(const std::string& host) {
    return outputOf("getent hosts " + host + " 2>&1");
}

TEST_F(Blocking, TheSystemResolverAnswersLoopbackWhileBlocked) {
    EXPECT_EQ(resolve("distractor.example"), "");
    ASSERT_EQ(run({"improve"}).status, 0);
    EXPECT_EQ(resolve("distractor.example"), "127.0.0.1       distractor.example\n");
    ASSERT_EQ(run({"lose"}).status, 0);
    EXPECT_EQ(resolve("distractor.example"), "");
}

}  // namespace
