// The ending process's life: it runs for its own block, no other user can
// reach, stop or outlast it, it stops when lose runs or its block goes, it
// ends by a deadline of its own, and it holds the least rights; a kill of sy
// at any moment leaves no lookup behind.
#include "open_connections.h"

// lose (and so a break's unblock) stops the ending at once: no process of
// sy's is left, and no connection ends any more. A block another program
// took out of the hosts file stops it at its next pass, and so does a
// block of another list in its place: the ending is for its own block.
TEST_F(ConnectionEnding, LoseStopsTheEndingAtOnce) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("site4.example\n");
    for (const std::string unblock : {"lose", "break", "another program", "another block"}) {
        SCOPED_TRACE(unblock);
        writeFile("/etc/hosts", originalHosts);
        std::vector<Connection> site = {connectTo("192.0.2.2")};
        ASSERT_EQ(run({"improve"}).status, 0);
        waitForTheEnding(site, {true});
        ASSERT_FALSE(stillOpen(site.front()));
        closeConnection(site.front());
        ASSERT_FALSE(processesOfSy().empty()) << "the ending process goes on after the command";
        Started child;
        if (unblock == "lose") {
            const Outcome lost = run({"lose"});
            EXPECT_EQ(lost.status, 0) << lost.err;
        } else if (unblock == "break") {
            child = start({"break", "--minutes", "1"});
            readUntil(child.out, "commencing...\n");
        } else if (unblock == "another program") {
            writeFile("/etc/hosts", originalHosts);
        } else {
            writeFile("/etc/hosts", originalHosts + expected::blockOf({"other.example"}));
        }
        // The break's own process is sy's too, and so is a child it starts
        // for the DNS cache reset until that has exec'd. One gone since the
        // listing is not left.
        const auto others = [&] {
            std::vector<pid_t> left = processesOfSy();
            std::erase_if(left, [&](pid_t pid) {
                const std::string parent = statusField(pid, "PPid");
                return pid == child.pid || parent.empty() || parent == std::to_string(child.pid);
            });
            return left;
        };
        const auto deadline = steady_clock::now() + std::chrono::seconds(unblock.starts_with("another") ? 4 : 2);
        while (!others().empty() && steady_clock::now() < deadline) {
            usleep(10000);
        }
        for (const pid_t pid : others()) {
            ADD_FAILURE() << "left: " << statusOf(pid) << descriptorsOf(pid);
        }
        // Past the passes at 1 s and 4 s.
        Connection again = connectTo("192.0.2.2");
        EXPECT_FALSE(endsWithin(again, milliseconds(5000)));
        closeConnection(again);
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            finish(child);
        }
    }
}

// No other user reaches the ending: not nobody, whose uid the ending
// process has, nor another. Neither can enter the rendezvous (make an entry
// there, or look into it), and a stop nobody sends to the ending process
// keeps nothing from lose: when lose returns the ending is gone, and after
// a new block of another list no connection to the old list's site ends.
TEST_F(ConnectionEnding, NoOtherUserReachesOrKeepsTheEnding) {
    SY_NEEDS_SECOND_USER();
    serveDns({"site4.example,192.0.2.2", "site3.example,192.0.2.3"});
    for (const uid_t other : {uid_t{65534}, uid_t{4242}}) {
        SCOPED_TRACE(other);
        writeFile("/etc/hosts", originalHosts);
        writeList("site4.example\n");
        std::vector<Connection> site = {connectTo("192.0.2.2")};
        ASSERT_EQ(run({"improve"}).status, 0);
        waitForTheEnding(site, {true});
        EXPECT_FALSE(stillOpen(site.front()));
        closeConnection(site.front());
        const std::vector<pid_t> endings = endingProcesses();
        ASSERT_EQ(endings.size(), 1U);
        ASSERT_EQ(setegid(other), 0);
        ASSERT_EQ(seteuid(other), 0);
        const int entry = open("/run/sy.endings/1", O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        const int entryErrno = errno;
        const int folder = open("/run/sy.endings", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int folderErrno = errno;
        const int stopped = kill(endings.front(), SIGSTOP);
        ASSERT_EQ(seteuid(0), 0);
        ASSERT_EQ(setegid(0), 0);
        EXPECT_EQ(entry, -1);
        EXPECT_EQ(entryErrno, EACCES);
        EXPECT_EQ(folder, -1);
        EXPECT_EQ(folderErrno, EACCES);
        // nobody can stop a process of nobody's; another user cannot.
        EXPECT_EQ(stopped == 0, other == 65534);
        const Outcome lost = run({"lose"});
        expectClean(lost);
        EXPECT_TRUE(gone(endings.front())) << "the ending outlived lose: " << statusOf(endings.front());
        writeList("site3.example\n");
        ASSERT_EQ(run({"improve"}).status, 0);
        kill(endings.front(), SIGCONT);
        std::vector<Connection> connections = {connectTo("192.0.2.2"), connectTo("192.0.2.3")};
        // Past the passes at 1 s and 4 s.
        waitForTheEnding(connections, {false, true});
        std::this_thread::sleep_for(milliseconds(3000));
        EXPECT_TRUE(stillOpen(connections[0])) << "a connection to the old list's site ended";
        EXPECT_FALSE(stillOpen(connections[1]));
        closeConnection(connections[0]);
        closeConnection(connections[1]);
        ASSERT_EQ(run({"lose"}).status, 0);
    }
}

// Two users' blocks a second apart: each ending goes on for its own block,
// and the second stops nothing of the first's. Each user's reconnect to
// the old address, made after both blocks, ends.
TEST_F(ConnectionEnding, TwoUsersBlocksEndEachOnesConnections) {
    SY_NEEDS_SECOND_USER();
    serveDns({"site4.example,192.0.2.2", "site3.example,192.0.2.3"});
    const struct {
        uid_t uid;
        const char* name;
        const char* address;
    } users[] = {{4242, "site4.example", "192.0.2.2"}, {4243, "site3.example", "192.0.2.3"}};
    for (const auto& user : users) {
        const std::string home = scratch + "/home-" + std::to_string(user.uid);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        writeFile(home + "/.serenodyne_distractors", std::string(user.name) + "\n");
        ASSERT_EQ(chown(home.c_str(), user.uid, user.uid), 0);
        ASSERT_EQ(chown((home + "/.serenodyne_distractors").c_str(), user.uid, user.uid), 0);
        RunOptions options;
        options.home = home;
        ASSERT_EQ(run({"improve"}, options).status, 0);
        std::this_thread::sleep_for(milliseconds(1000));
    }
    std::vector<Connection> reconnects;
    for (const auto& user : users) {
        ASSERT_EQ(seteuid(user.uid), 0);
        reconnects.push_back(connectTo(user.address));
        ASSERT_EQ(seteuid(0), 0);
    }
    for (size_t at = 0; at < reconnects.size(); ++at) {
        // The next pass comes within 3 s, late on a loaded machine.
        EXPECT_TRUE(endsWithin(reconnects[at], milliseconds(8000))) << users[at].address;
        closeConnection(reconnects[at]);
    }
}

// Each ending process and its lookup child end by a deadline of their own,
// whatever holds them: here the command is held up at the lock before it
// has fed the names or said go, and both are stopped. (Their deadline of
// 90 s rings after 2 s here.)
TEST_F(ConnectionEnding, TheBackgroundEndsByItsDeadline) {
    writeList("site4.example\n");
    writeFile("/run/sy.lock", "", 0600);
    const int held = open("/run/sy.lock", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + SHORT_TIMER_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                   "SY_TIMER_SECONDS=2"};
    Started child = start({"improve"}, options);
    // Both with their rights down to their own, as they are before any
    // user could signal them.
    std::vector<pid_t> background;
    const auto settled = [&] {
        return background.size() == 2 && std::all_of(background.begin(), background.end(), [](pid_t pid) {
                   const std::string rights = statusField(pid, "CapEff");
                   return rights == "0000000000001000" || rights == "0000000000000000";
               });
    };
    for (int tries = 0; tries < 500 && !settled(); ++tries) {
        usleep(10000);
        background = processesOfSy();
        std::erase(background, child.pid);
    }
    ASSERT_TRUE(settled()) << "the ending process and its lookups";
    for (const pid_t pid : background) {
        kill(pid, SIGSTOP);
    }
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    const auto left = [&] { return std::count_if(background.begin(), background.end(), [](pid_t pid) { return !gone(pid); }); };
    while (left() > 0 && steady_clock::now() < deadline) {
        usleep(10000);
    }
    EXPECT_EQ(left(), 0) << "alive past the deadline";
    EXPECT_FALSE(gone(child.pid)) << "the command is still held up";
    close(held);
    const Outcome result = finish(child);
    EXPECT_EQ(result.status, 0) << result.err;
}

// The ending process and its lookup child, caught while a silent DNS
// server holds the lookups: the lookups run as the list's user (nobody for
// root's own list), never as root, and the process that ends sockets as
// nobody with CAP_NET_ADMIN alone; neither keeps a group of the runner's,
// the ending process none at all; both are in a session of its own; neither
// holds a file of sy's or any standard stream but /dev/null.
TEST_F(ConnectionEnding, TheBackgroundProcessesHoldTheLeastRights) {
    SY_NEEDS_SECOND_USER();
    constexpr uid_t user = 4242;
    const int silent = silentDns();
    writeFile("/etc/resolv.conf", "nameserver 127.0.0.9\n");
    for (const bool usersList : {true, false}) {
        SCOPED_TRACE(usersList ? "the user's list" : "root's list");
        writeFile("/etc/hosts", originalHosts);
        writeList("site4.example\n");
        ASSERT_EQ(chown(list().c_str(), usersList ? user : 0, usersList ? user : 0), 0);
        // What the silent server holds of an earlier round.
        for (char query[512]; recv(silent, query, sizeof query, MSG_DONTWAIT) > 0;) {
        }
        // Run by a runner with supplementary groups, of which none may stay.
        const gid_t runnersGroups[] = {0, 27, 4242};
        ASSERT_EQ(setgroups(3, runnersGroups), 0);
        const Outcome result = run({"improve"});
        ASSERT_EQ(setgroups(0, nullptr), 0);
        EXPECT_EQ(result.status, 0) << result.err;
        // Both settled: the lookups' question has come, and the ending
        // process has its rights down to its own.
        pollfd asked{silent, POLLIN, 0};
        ASSERT_EQ(poll(&asked, 1, 10000), 1) << "no question from the lookups";
        for (int tries = 0; tries < 1000 && !endingSettled(); ++tries) {
            usleep(10000);
        }
        ASSERT_TRUE(endingSettled());
        std::vector<pid_t> left = processesOfSy();
        ASSERT_EQ(left.size(), 2U) << "the ending process and its lookups";
        const std::string lookupsUid = usersList ? "4242" : "65534";
        for (const pid_t pid : left) {
            const std::string uid = statusField(pid, "Uid");
            const bool ending = uid.starts_with("65534\t") && statusField(pid, "CapEff") != "0000000000000000";
            SCOPED_TRACE(ending ? "the ending process" : "the lookups");
            // Out of the terminal's reach: a session of the ending's own.
            const std::vector<pid_t> endings = endingProcesses();
            ASSERT_EQ(endings.size(), 1U);
            EXPECT_EQ(statusField(pid, "NSsid"), std::to_string(endings.front()));
            // Each group followed by a blank.
            const std::string groups = statusField(pid, "Groups");
            if (ending || !usersList) {
                EXPECT_EQ(groups.find_first_not_of(' '), std::string::npos) << groups;
            } else {
                EXPECT_EQ(groups.find("27 "), std::string::npos) << groups;
            }
            if (ending) {
                EXPECT_EQ(uid, "65534\t65534\t65534\t65534");
                EXPECT_EQ(statusField(pid, "Gid"), "65534\t65534\t65534\t65534");
                EXPECT_EQ(statusField(pid, "CapEff"), "0000000000001000");  // CAP_NET_ADMIN
                EXPECT_EQ(statusField(pid, "CapPrm"), "0000000000001000");
            } else {
                EXPECT_EQ(uid, lookupsUid + "\t" + lookupsUid + "\t" + lookupsUid + "\t" + lookupsUid);
                EXPECT_EQ(statusField(pid, "CapEff"), "0000000000000000");
                EXPECT_EQ(statusField(pid, "CapPrm"), "0000000000000000");
            }
            EXPECT_EQ(statusField(pid, "CapInh"), "0000000000000000");
            EXPECT_EQ(statusField(pid, "CapAmb"), "0000000000000000");
            EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");
            const std::string fds = descriptorsOf(pid);
            EXPECT_TRUE(fds.starts_with("0 -> /dev/null\n1 -> /dev/null\n2 -> /dev/null\n")) << fds;
            // Beyond those: pipes and sockets, and the lookups' read-only copy
            // of the hosts file as it was before the block.
            // The ending process holds its entry where lose finds it.
            const std::string entry = "/run/sy.endings/" + std::to_string(pid);
            for (size_t at = 0; (at = fds.find(" -> /", at)) != std::string::npos; ++at) {
                const std::string target = fds.substr(at + 4, fds.find('\n', at) - at - 4);
                EXPECT_TRUE(target == "/dev/null" || (!ending && target.starts_with("/etc/hosts")) ||
                            (ending && target == entry))
                    << fds;
            }
        }
        // The next run replaces it.
        ASSERT_EQ(run({"lose"}).status, 0);
        EXPECT_TRUE(noProcessOfSyWithin(milliseconds(2000)));
    }
    close(silent);
}

namespace {

// The list of the runs killed below: root's own (user 0), whose lookups run
// as nobody, as the ending process does, and end with it by its death
// signal; or a user's, whose lookups run as that user, out of that signal's
// reach, and end when nobody reads their answers any more.
struct KilledRunsList {
    const char* name;
    uid_t user;
};

void PrintTo(const KilledRunsList& row, std::ostream* out) {
    *out << row.name;
}

class ConnectionEndingOfEachList : public ConnectionEnding, public testing::WithParamInterface<KilledRunsList> {};

}  // namespace

// sy killed at any moment leaves no lookup behind: before the block is in
// place its ending process and lookups end with it; once it is in place,
// the ending process alone goes on, holding no lock, and the next run takes
// the lock at once and stops it.
TEST_P(ConnectionEndingOfEachList, AKillOfSyLeavesNoLookupBehind) {
    const uid_t user = GetParam().user;
    if (user != 0) {
        SY_NEEDS_SECOND_USER();
    }
    const int silent = silentDns();
    writeFile("/etc/resolv.conf", "nameserver 127.0.0.9\n");
    std::string names;
    for (int name = 0; name < 300; ++name) {
        names += "n" + std::to_string(name) + ".example\n";
    }
    writeList(names);
    if (user != 0) {
        ASSERT_EQ(chown(list().c_str(), user, user), 0);
    }
    // The ending process is the one that holds CAP_NET_ADMIN alone.
    const auto endingsAmong = [](const std::vector<pid_t>& left) {
        std::vector<pid_t> endings;
        for (const pid_t pid : left) {
            if (statusField(pid, "CapEff") == "0000000000001000") {
                endings.push_back(pid);
            }
        }
        return endings;
    };
    // The others are its lookups, as the list's user (for root's own list,
    // as the ending process is: nobody, or the namespace's root where it
    // maps no nobody); none holds a file of /run but the ending process its
    // entry (not the lock).
    const auto expectLookupsBeneath = [&](pid_t ending, const std::vector<pid_t>& left) {
        const std::string endingUid = statusField(ending, "Uid");
        const std::string uid = user != 0 ? std::to_string(user) : endingUid.substr(0, endingUid.find('\t'));
        for (const pid_t pid : left) {
            if (pid != ending) {
                EXPECT_EQ(statusField(pid, "PPid"), std::to_string(ending));
                EXPECT_EQ(statusField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
            }
            std::string fds = descriptorsOf(pid);
            if (pid == ending) {
                const std::string entry = " -> /run/sy.endings/" + std::to_string(pid) + "\n";
                ASSERT_NE(fds.find(entry), std::string::npos) << fds;
                fds.erase(fds.find(entry), entry.size());
            }
            EXPECT_EQ(fds.find("/run"), std::string::npos) << fds;
        }
    };
    // Held up at the lock: the ending process and its lookups wait for the
    // word that never comes.
    writeFile("/run/sy.lock", "", 0600);
    const int held = open("/run/sy.lock", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Started child = start({"improve"});
    for (int tries = 0; tries < 200 && processesOfSy().size() < 3; ++tries) {
        usleep(10000);
    }
    ASSERT_EQ(processesOfSy().size(), 3U) << "sy, its ending process and the lookups";
    kill(child.pid, SIGKILL);
    finish(child);
    EXPECT_TRUE(noProcessOfSyWithin(milliseconds(1000)));
    close(held);
    // At random moments of a run.
    std::mt19937 random(std::random_device{}());
    int early = 0;
    int late = 0;
    for (int round = 0; round < 20; ++round) {
        writeFile("/etc/hosts", originalHosts);
        Started run_ = start({"improve"});
        usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(random));
        kill(run_.pid, SIGKILL);
        finish(run_);
        // Once gone, its ending process has gone or, the block in place, goes
        // on with its lookups beneath it.
        std::this_thread::sleep_for(milliseconds(300));
        const std::vector<pid_t> left = processesOfSy();
        const std::vector<pid_t> endings = endingsAmong(left);
        ASSERT_LE(endings.size(), 1U);
        if (left.empty()) {
            ++early;
        } else {
            ++late;
            ASSERT_EQ(endings.size(), 1U) << "a lookup child outlived the ending process";
            EXPECT_NE(readFile("/etc/hosts").find("MANAGED BY SERENODYNE"), std::string::npos);
            expectLookupsBeneath(endings.front(), left);
        }
        // The lock is free: the next run ends at once, and stops it.
        const Outcome lost = run({"lose"});
        EXPECT_EQ(lost.status, 0) << lost.err;
        EXPECT_TRUE(noProcessOfSyWithin(milliseconds(2000)));
    }
    std::cout << GetParam().name << ": killed before the ending began: " << early << ", after: " << late << "\n";
    // The ending process killed in turn, once it listens and its lookups
    // have asked: they go with it.
    for (char query[512]; recv(silent, query, sizeof query, MSG_DONTWAIT) > 0;) {
    }
    writeFile("/etc/hosts", originalHosts);
    ASSERT_EQ(run({"improve"}).status, 0);
    pollfd asked{silent, POLLIN, 0};
    ASSERT_EQ(poll(&asked, 1, 10000), 1) << "no question from the lookups";
    for (int tries = 0; tries < 1000 && !endingSettled(); ++tries) {
        usleep(10000);
    }
    ASSERT_TRUE(endingSettled());
    const std::vector<pid_t> left = processesOfSy();
    ASSERT_EQ(left.size(), 2U);
    const std::vector<pid_t> endings = endingsAmong(left);
    ASSERT_EQ(endings.size(), 1U);
    expectLookupsBeneath(endings.front(), left);
    kill(endings.front(), SIGKILL);
    EXPECT_TRUE(noProcessOfSyWithin(milliseconds(1000)));
    close(silent);
}

// CTest names each row by what PrintTo prints of it.
INSTANTIATE_TEST_SUITE_P(, ConnectionEndingOfEachList,
                         testing::Values(KilledRunsList{"RootsOwnList", 0}, KilledRunsList{"AUsersList", 4242}));
