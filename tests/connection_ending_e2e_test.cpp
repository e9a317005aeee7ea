// The open connections to blocked sites end once the block is in place, in
// a process of sy's that outlives the command. In the tests' network
// namespace a real dnsmasq gives the sites' addresses (192.0.2.2 and fd00::2,
// on the loopback device, stand in for them) and the test holds TCP connections and UDP sockets to
// them and to other local addresses; sy must end exactly the ones to the
// listed names' addresses, of the list's user, and never let the lookups
// change or hold up the block.
#include <sys/mount.h>

#include "open_connections.h"

TEST_F(ConnectionEnding, EndsOnlyTheConnectionsToTheListedNamesAddresses) {
    serveDns({"site4.example,192.0.2.2", "site6.example,fd00::2", "earlier.example,192.0.2.4",
              "other.example,192.0.2.3"});
    // mine.example is the hosts file's own; earlier.example is blocked by an
    // earlier block, so its real address (192.0.2.4) is no longer its
    // address.
    const std::string hosts = originalHosts + "192.0.2.5\tmine.example\n" +
                              expected::blockOf({"earlier.example"});
    writeFile("/etc/hosts", hosts);
    writeList("SITE4.example\nsite6.example\nearlier.example\nmine.example\nunknown.example\n");
    const struct {
        const char* address;
        bool ends;
    } cases[] = {
        {"192.0.2.2", true},   // site4.example, asked in capitals
        {"fd00::2", true},     // site6.example, over IPv6
        {"192.0.2.5", true},   // mine.example, from the hosts file
        {"127.0.0.1", false},  // what the block maps to, and localhost
        {"192.0.2.4", false},  // earlier.example's address in DNS
        {"192.0.2.3", false},  // another site
        {"fd00::3", false},
        {"::1", false},
    };
    std::vector<Connection> connections;
    std::vector<Datagrams> datagrams;
    std::vector<bool> ends;
    for (const auto& test : cases) {
        connections.push_back(connectTo(test.address));
        datagrams.push_back(datagramsTo(test.address, true));
        ends.push_back(test.ends);
    }
    // Unconnected sockets bound to a listed name's address (a server's, or
    // Firefox's HTTP/3 one) have no peer: they stay.
    std::vector<Datagrams> unconnected = {datagramsTo("192.0.2.2", false), datagramsTo("fd00::2", false)};
    const Outcome result = run({"improve"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected::improved);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile("/etc/hosts"),
              hosts + expected::blockOf({"SITE4.example", "site6.example", "earlier.example", "mine.example",
                                         "unknown.example"}));
    waitForTheEnding(connections, ends);
    for (size_t at = 0; at < connections.size(); ++at) {
        EXPECT_EQ(stillOpen(connections[at]), !cases[at].ends) << "TCP " << cases[at].address;
        EXPECT_EQ(stillOpen(datagrams[at]), !cases[at].ends) << "UDP " << cases[at].address;
        closeConnection(connections[at]);
        close(datagrams[at].fd);
    }
    for (const Datagrams& socket_ : unconnected) {
        EXPECT_TRUE(stillOpen(socket_)) << "unconnected UDP " << socket_.address;
        close(socket_.fd);
    }
}

// A DNS sinkhole answers 0.0.0.0 and ::, the peer of every listener and
// unconnected socket: none of them ends, nor a connection to any loopback
// address a listed name's DNS answer gives (127.0.0.1, 127.0.0.2, ::1:
// every local service of the machine), and the machine's own DNS server
// (listening on 127.0.0.1) goes on.
TEST_F(ConnectionEnding, NeverEndsAListenerOrAnUnconnectedSocket) {
    serveDns({"site4.example,192.0.2.2", "sinkhole.example,0.0.0.0,::", "local.example,127.0.0.1",
              "local2.example,127.0.0.2", "local6.example,::1"});
    writeList("sinkhole.example\nlocal.example\nlocal2.example\nlocal6.example\nsite4.example\n");
    std::vector<int> listeners;
    for (const char* address : {"0.0.0.0", "::", "192.0.2.2"}) {
        for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
            socklen_t size = 0;
            const sockaddr_storage where = socketAddress(address, 0, size);
            const int fd = socket(where.ss_family, type | SOCK_CLOEXEC, 0);
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&where), size), 0) << address;
            if (type == SOCK_STREAM) {
                ASSERT_EQ(listen(fd, 4), 0);
            }
            listeners.push_back(fd);
        }
    }
    std::vector<Connection> site = {connectTo("192.0.2.2")};
    std::vector<Connection> locals;
    std::vector<Datagrams> localDatagrams;
    for (const char* address : {"127.0.0.1", "127.0.0.2", "::1"}) {
        locals.push_back(connectTo(address));
        localDatagrams.push_back(datagramsTo(address, true));
    }
    const Outcome result = run({"improve"});
    EXPECT_EQ(result.status, 0) << result.err;
    waitForTheEnding(site, {true});
    EXPECT_FALSE(stillOpen(site.front()));
    for (const int fd : listeners) {
        int error = 0;
        socklen_t size = sizeof error;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size), 0);
        EXPECT_EQ(error, 0) << "listener " << fd;
        int type = 0;
        size = sizeof type;
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
        if (type == SOCK_STREAM) {
            // A listener that still takes connections.
            sockaddr_storage where{};
            socklen_t whereSize = sizeof where;
            ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&where), &whereSize), 0);
            const int client = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (where.ss_family == AF_INET6) {
                inet_pton(AF_INET6, "::1", &reinterpret_cast<sockaddr_in6*>(&where)->sin6_addr);
            } else if (reinterpret_cast<sockaddr_in*>(&where)->sin_addr.s_addr == INADDR_ANY) {
                reinterpret_cast<sockaddr_in*>(&where)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            }
            EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), whereSize), 0) << strerror(errno);
            close(client);
        }
        close(fd);
    }
    for (size_t at = 0; at < locals.size(); ++at) {
        EXPECT_TRUE(stillOpen(locals[at])) << locals[at].address;
        EXPECT_TRUE(stillOpen(localDatagrams[at])) << localDatagrams[at].address;
        closeConnection(locals[at]);
        close(localDatagrams[at].fd);
    }
    EXPECT_TRUE(answers("site4.example")) << "the DNS server's sockets";
    closeConnection(site.front());
}

// A list line that is an address is never looked up (the resolver answers
// it as itself, so the block does not cover it): no connection to it ends.
TEST_F(ConnectionEnding, EndsNoneForANameThatIsAnAddress) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("192.0.2.2\nfd00::2\n::ffff:192.0.2.3\n");
    std::vector<Connection> connections;
    for (const char* address : {"192.0.2.2", "fd00::2", "192.0.2.3"}) {
        connections.push_back(connectTo(address));
    }
    const Outcome result = run({"improve"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected::improved);
    waitForTheEnding(connections, {false, false, false});
    for (Connection& connection : connections) {
        EXPECT_TRUE(stillOpen(connection)) << connection.address;
        closeConnection(connection);
    }
}

// The lookups answer from the hosts file as it was before the block, even
// when they read it only once the block is in: here the lookup child is
// stopped from before the lock until the command has returned. A file
// mounted over the path is written in place, and the descriptor it was
// opened through then shows the new block (the listed name's 127.0.0.1, no
// real address); an earlier block still holds its own names.
TEST_F(ConnectionEnding, LookupsReadTheHostsFileAsItWasBeforeTheBlock) {
    serveDns({"site4.example,192.0.2.2", "earlier.example,192.0.2.4"});
    const std::string hosts = originalHosts + "192.0.2.5\tmine.example\n" +
                              expected::blockOf({"earlier.example"});
    const std::string mounted = scratch + "/hosts";
    const std::string listed = "site4.example\nearlier.example\nmine.example\n";
    writeList(listed);
    const struct {
        const char* name;
        bool bindMounted;
        bool readOnlyEtc;
    } cases[] = {
        {"renamed over", false, false},
        {"bind-mounted", true, false},
        {"bind-mounted in a read-only /etc", true, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", hosts);
        if (test.bindMounted) {
            writeFile(mounted, hosts);
            ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        }
        if (test.readOnlyEtc) {
            ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        std::vector<Connection> connections = {connectTo("192.0.2.2"), connectTo("192.0.2.5"),
                                               connectTo("192.0.2.4")};
        writeFile("/run/sy.lock", "", 0600);
        const int held = open("/run/sy.lock", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Started child = start({"improve"});
        // The lookup child is the one process of sy's with no capability
        // left; it waits for the names, which come under the lock.
        const auto lookups = [] {
            for (const pid_t pid : processesOfSy()) {
                if (statusField(pid, "CapEff") == "0000000000000000") {
                    return pid;
                }
            }
            return pid_t{-1};
        };
        pid_t lookup = -1;
        for (int tries = 0; tries < 1000 && (lookup = lookups()) < 0; ++tries) {
            usleep(10000);
        }
        ASSERT_GT(lookup, 0);
        ASSERT_EQ(kill(lookup, SIGSTOP), 0);
        while (!statusField(lookup, "State").starts_with("T")) {
            usleep(1000);
        }
        // Only a file written in place is copied; one renamed over costs
        // nothing.
        EXPECT_EQ(descriptorsOf(lookup).find("/memfd:sy-old-hosts") != std::string::npos, test.bindMounted)
            << descriptorsOf(lookup);
        close(held);
        const Outcome result = finish(child);
        expectClean(result);
        EXPECT_EQ(readFile("/etc/hosts"),
                  hosts + expected::blockOf({"site4.example", "earlier.example", "mine.example"}));
        ASSERT_EQ(kill(lookup, SIGCONT), 0);
        waitForTheEnding(connections, {true, true, false});
        EXPECT_FALSE(stillOpen(connections[0])) << "site4.example, from DNS";
        EXPECT_FALSE(stillOpen(connections[1])) << "mine.example, from the hosts file";
        EXPECT_TRUE(stillOpen(connections[2])) << "earlier.example, blocked before";
        for (Connection& connection : connections) {
            closeConnection(connection);
        }
        // This block's ending goes before the next case's starts.
        EXPECT_EQ(run({"lose"}).status, 0);
        if (test.readOnlyEtc) {
            ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
        }
        if (test.bindMounted) {
            ASSERT_EQ(umount2("/etc/hosts", MNT_DETACH), 0);
        }
    }
}

// A hosts file mounted over the path that cannot be copied for the lookups
// ends nothing, and changes nothing else: no ending starts, and the block
// and the output are as ever.
TEST_F(ConnectionEnding, AHostsFileThatCannotBeCopiedEndsNothing) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("site4.example\n");
    const std::string mounted = scratch + "/hosts";
    writeFile(mounted, originalHosts);
    ASSERT_EQ(mount(mounted.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    std::vector<Connection> site = {connectTo("192.0.2.2")};
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + SENDFILE_FAILS_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    const Outcome result = run({"improve"}, options);
    expectClean(result);
    EXPECT_EQ(result.out, expected::improved);
    EXPECT_EQ(readFile(mounted), originalHosts + expected::blockOf({"site4.example"}));
    EXPECT_TRUE(processesOfSy().empty());
    waitForTheEnding(site, {false});
    EXPECT_TRUE(stillOpen(site.front()));
    closeConnection(site.front());
    ASSERT_EQ(umount2("/etc/hosts", MNT_DETACH), 0);
}

// A list of a user's ends that user's connections and UDP sockets alone,
// never another user's (root's here, its server's end included); root's
// own list ends any user's.
TEST_F(ConnectionEnding, EndsOnlyTheConnectionsOfTheListsUser) {
    SY_NEEDS_SECOND_USER();
    constexpr uid_t user = 4242;
    serveDns({"site4.example,192.0.2.2"});
    for (const bool usersList : {true, false}) {
        SCOPED_TRACE(usersList ? "the user's list" : "root's list");
        writeFile("/etc/hosts", originalHosts);
        writeList("site4.example\n");
        ASSERT_EQ(chown(list().c_str(), usersList ? user : 0, usersList ? user : 0), 0);
        // The sockets a process of the user's opens are the user's.
        ASSERT_EQ(seteuid(user), 0);
        std::vector<Connection> users = {connectTo("192.0.2.2")};
        Datagrams usersDatagrams = datagramsTo("192.0.2.2", true);
        ASSERT_EQ(seteuid(0), 0);
        Connection roots = connectTo("192.0.2.2");
        Datagrams rootsDatagrams = datagramsTo("192.0.2.2", true);
        const Outcome result = run({"improve"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expected::improved);
        waitForTheEnding(users, {true});
        EXPECT_FALSE(stillOpen(users.front()));
        EXPECT_FALSE(stillOpen(usersDatagrams));
        EXPECT_EQ(stillOpen(roots), usersList);
        EXPECT_EQ(stillOpen(rootsDatagrams), usersList);
        // The server's end of root's connection, as it would see a client.
        char byte = 0;
        EXPECT_EQ(recv(roots.server, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN, usersList);
        closeConnection(users.front());
        closeConnection(roots);
        close(usersDatagrams.fd);
        close(rootsDatagrams.fd);
    }
}

TEST_F(ConnectionEnding, TheEndOfABreakEndsThemToo) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("site4.example\n");
    ASSERT_EQ(run({"improve"}).status, 0);
    // A connection opened during the break, when the site was reachable.
    std::vector<Connection> connections;
    const Outcome result = run({"break", "--minutes", "0"});
    connections = {connectTo("192.0.2.2"), connectTo("192.0.2.3")};
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + expected::blockOf({"site4.example"}));
    waitForTheEnding(connections, {true, false});
    EXPECT_FALSE(stillOpen(connections[0]));
    EXPECT_TRUE(stillOpen(connections[1]));
    closeConnection(connections[0]);
    closeConnection(connections[1]);
}

// A connection still being made ends too: a browser's reconnect to the old
// address waits for the site's answer. Here the site's backlog is full, so
// its answer never comes and the connect stays in SYN_SENT.
TEST_F(ConnectionEnding, EndsAConnectionBeingMade) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("site4.example\n");
    socklen_t size = 0;
    sockaddr_storage where = socketAddress("192.0.2.2", 0, size);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), size), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size), 0);
    // The one place of its backlog, taken and never accepted.
    const int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&where), size), 0);
    const int making = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(making, reinterpret_cast<sockaddr*>(&where), size), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    EXPECT_EQ(run({"improve"}).status, 0);
    pollfd ended{making, POLLOUT, 0};
    ASSERT_EQ(poll(&ended, 1, 8000), 1) << "the connect still waits";
    int error = 0;
    socklen_t errorSize = sizeof error;
    ASSERT_EQ(getsockopt(making, SOL_SOCKET, SO_ERROR, &error, &errorSize), 0);
    EXPECT_EQ(error, ECONNABORTED) << strerror(error);
    close(making);
    close(first);
    close(listener);
}

// The passes go on after the command has returned: a browser that
// reconnects at once to the address it holds (Chromium before it has read
// the new hosts file, Firefox for its cache's minute) loses that
// connection too.
TEST_F(ConnectionEnding, EndsConnectionsOpenedAfterTheCommandReturned) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("site4.example\n");
    const Outcome result = run({"improve"});
    const auto returned = steady_clock::now();
    EXPECT_EQ(result.status, 0) << result.err;
    for (const int after : {500, 10000}) {
        SCOPED_TRACE(after);
        std::this_thread::sleep_until(returned + milliseconds(after));
        Connection site = connectTo("192.0.2.2");
        Connection other = connectTo("192.0.2.3");
        // The next pass comes within 3 s, late on a loaded machine.
        EXPECT_TRUE(endsWithin(site, milliseconds(8000)));
        EXPECT_TRUE(stillOpen(other));
        closeConnection(site);
        closeConnection(other);
    }
}

// Chromium retries a request in flight at once when its connection ends,
// before it has read the new hosts file, and so to the old address: that
// reconnect ends at the second pass, a second after the first, not three
// seconds later.
TEST_F(ConnectionEnding, AReconnectAtOnceEndsAtTheSecondPass) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("site4.example\n");
    const std::vector<Connection> first = {connectTo("192.0.2.2")};
    Started child = start({"improve"});
    while (stillOpen(first.front())) {
        usleep(1000);
    }
    Connection again = connectTo("192.0.2.2");
    const auto reconnected = steady_clock::now();
    // The next pass would come 3 s after the first.
    EXPECT_TRUE(endsWithin(again, milliseconds(2500)));
    std::cout << "the reconnect ended after "
              << std::chrono::duration_cast<milliseconds>(steady_clock::now() - reconnected).count() << " ms\n";
    EXPECT_EQ(finish(child).status, 0);
    closeConnection(again);
}

// Only the list's first 1,000 names are looked up.
TEST_F(ConnectionEnding, LooksUpTheFirstThousandNames) {
    serveDns({"site4.example,192.0.2.2", "first.example,192.0.2.6"});
    for (const int before : {999, 1000}) {
        SCOPED_TRACE(before);
        std::string list = "first.example\n";
        for (int name = 1; name < before; ++name) {
            list += "n" + std::to_string(name) + ".example\n";
        }
        writeList(list + "site4.example\n");
        writeFile("/etc/hosts", originalHosts);
        std::vector<Connection> connections = {connectTo("192.0.2.6"), connectTo("192.0.2.2")};
        EXPECT_EQ(run({"improve"}).status, 0);
        waitForTheEnding(connections, {true, before == 999});
        EXPECT_FALSE(stillOpen(connections[0]));
        EXPECT_EQ(stillOpen(connections[1]), before == 1000);
        closeConnection(connections[0]);
        closeConnection(connections[1]);
    }
}

// What the lookups may never do: change the block or the output, whatever
// DNS does or the kernel allows.
TEST_F(ConnectionEnding, LeavesBlockAndOutputAsTheyAre) {
    const int silent = silentDns();
    std::string million;
    std::vector<std::string> millionNames;
    for (int name = 0; name < 1000000; ++name) {
        millionNames.push_back("n" + std::to_string(name) + ".example");
        million += millionNames.back() + "\n";
    }
    const std::string millionBlock = expected::blockOf(millionNames);
    millionNames.clear();
    const struct {
        const char* name;
        std::string resolver;
        std::string list;
        std::vector<std::string> through;
        const std::string* block;
    } cases[] = {
        {"DNS that never answers", "nameserver 127.0.0.9\n", "site4.example\n", {}, nullptr},
        {"no DNS server", "nameserver 127.0.0.8\n", "site4.example\n", {}, nullptr},
        {"a million names", "nameserver 127.0.0.9\n", million, {}, &millionBlock},
        // Without CAP_NET_ADMIN the kernel refuses every SOCK_DESTROY, as it
        // does without INET_DIAG_DESTROY.
        {"kernel refuses", "nameserver 127.0.0.1\n", "site4.example\n",
         {"/usr/bin/setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin", "--"},
         nullptr},
    };
    serveDns({"site4.example,192.0.2.2"});
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts);
        writeFile("/etc/resolv.conf", test.resolver);
        writeList(test.list);
        std::vector<Connection> site = {connectTo("192.0.2.2")};
        RunOptions options;
        options.through = test.through;
        const Outcome result = run({"improve"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expected::improved);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(readFile("/etc/hosts") ==
                    originalHosts + (test.block ? *test.block : expected::blockOf({"site4.example"})));
        if (!test.through.empty()) {
            waitForTheEnding(site, {false});
            EXPECT_TRUE(stillOpen(site.front()));
        }
        closeConnection(site.front());
    }
    close(silent);
}

// The command never waits for DNS: with a server that reads every query
// and answers none, improve of 300 names takes as long as with no DNS
// server at all (each query refused at once), within the noise.
TEST_F(ConnectionEnding, ASilentDnsServerCostsTheCommandNothing) {
    const int silent = silentDns();
    std::string names;
    for (int name = 0; name < 300; ++name) {
        names += "n" + std::to_string(name) + ".example\n";
    }
    writeList(names);
    // Rounds of one run each, taking turns; the median of each.
    std::vector<long long> silentTimes;
    std::vector<long long> noneTimes;
    for (int round = 0; round < 5; ++round) {
        for (const bool silentRound : {true, false}) {
            writeFile("/etc/hosts", originalHosts);
            writeFile("/etc/resolv.conf", silentRound ? "nameserver 127.0.0.9\n" : "nameserver 127.0.0.8\n");
            Outcome result;
            const long long took = millisOf([&] { return run({"improve"}); }, result);
            EXPECT_EQ(result.status, 0) << result.err;
            (silentRound ? silentTimes : noneTimes).push_back(took);
        }
    }
    std::sort(silentTimes.begin(), silentTimes.end());
    std::sort(noneTimes.begin(), noneTimes.end());
    std::cout << "improve of 300 names: " << silentTimes[2] << " ms with a silent DNS server, " << noneTimes[2]
              << " ms with none\n";
    // Waiting for the lookups would cost 1,000 ms or more.
    EXPECT_LT(silentTimes[2], noneTimes[2] + 300);
    close(silent);
}

// The list's user is decided once per run: the user whose rights read the
// list is the user whose connections end. Here root's list (whose
// connections of any user would end) is replaced by a user's while sy waits
// for the lock: the run reads it as root, finds it changed and ends
// nothing; and a user's list replaced by root's is read as that user,
// whose connections alone end.
TEST_F(ConnectionEnding, TheListsUserIsDecidedOnce) {
    SY_NEEDS_SECOND_USER();
    constexpr uid_t user = 4242;
    serveDns({"site4.example,192.0.2.2"});
    // The home is root's and open to all, as a shared folder root's HOME
    // might point to.
    ASSERT_EQ(chown(home().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(home().c_str(), 01777), 0);
    for (const bool usersFirst : {false, true}) {
        SCOPED_TRACE(usersFirst ? "a user's list, then root's" : "root's list, then a user's");
        writeFile("/etc/hosts", originalHosts);
        writeList("site4.example\n");
        ASSERT_EQ(chown(list().c_str(), usersFirst ? user : 0, usersFirst ? user : 0), 0);
        const std::string renamed = home() + "/renamed";
        writeFile(renamed, "site4.example\n");
        ASSERT_EQ(chown(renamed.c_str(), usersFirst ? 0 : user, usersFirst ? 0 : user), 0);
        ASSERT_EQ(seteuid(user), 0);
        std::vector<Connection> users = {connectTo("192.0.2.2")};
        ASSERT_EQ(seteuid(0), 0);
        Connection roots = connectTo("192.0.2.2");
        writeFile("/run/sy.lock", "", 0600);
        const int held = open("/run/sy.lock", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Started child = start({"improve"});
        // Past the list user's decision once its ending process and lookups
        // have started; then waiting for the lock.
        for (int tries = 0; tries < 500 && processesOfSy().size() < 3; ++tries) {
            usleep(10000);
        }
        ASSERT_EQ(processesOfSy().size(), 3U);
        ASSERT_EQ(rename(renamed.c_str(), list().c_str()), 0);
        close(held);
        const Outcome result = finish(child);
        if (usersFirst) {
            EXPECT_EQ(result.status, 0) << result.err;
            waitForTheEnding(users, {true});
            EXPECT_FALSE(stillOpen(users.front()));
        } else {
            expectFatal(result, "open " + list() + ": another user changed it while it was opened");
            waitForTheEnding(users, {false});
            EXPECT_TRUE(stillOpen(users.front()));
        }
        EXPECT_TRUE(stillOpen(roots));
        closeConnection(users.front());
        closeConnection(roots);
    }
}

// A DNS cache reset that takes seconds (a dnsmasq slow to restart) does
// not cut the ending short: it starts once the reset has run, and not
// before, when the browsers may still have the old answers cached.
TEST_F(ConnectionEnding, ASlowResetStillEndsTheConnections) {
    serveDns({"site4.example,192.0.2.2"});
    writeList("site4.example\n");
    stub("systemctl", "echo \"$@\" >> " + log() + "\nsleep 2\nexit 3\n");
    std::vector<Connection> site = {connectTo("192.0.2.2")};
    Started child = start({"improve"});
    // A second into the reset, nothing has ended yet.
    for (int tries = 0; tries < 1000 && calls().empty(); ++tries) {
        usleep(10000);
    }
    ASSERT_NE(calls(), "");
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_TRUE(stillOpen(site.front())) << "ended before the reset had run";
    const Outcome result = finish(child);
    EXPECT_EQ(result.status, 0) << result.err;
    waitForTheEnding(site, {true});
    EXPECT_FALSE(stillOpen(site.front()));
    closeConnection(site.front());
}
