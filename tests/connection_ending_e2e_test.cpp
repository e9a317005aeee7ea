// The open connections to blocked sites end once the block is in place, in
// a process of sy's that outlives the command. In the tests' network
// namespace a real dnsmasq gives the sites' addresses (192.0.2.2 and fd00::2,
// on the loopback device, stand in for them) and the test holds TCP connections and UDP sockets to
// them and to other local addresses; sy must end exactly the ones to the
// listed names' addresses, of the list's user, and never let the lookups
// change or hold up the block.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns_server.h"
#include "expected_texts.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A TCP listener on a local address, an accepted connection to it, and the
// client's end, which is what sy ends.
struct Connection {
    std::string address;
    int listener = -1;
    int client = -1;
    int server = -1;
};

sockaddr_storage socketAddress(const std::string& address, in_port_t port, socklen_t& size) {
    sockaddr_storage storage{};
    if (address.find(':') == std::string::npos) {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &four->sin_addr), 1) << address;
        size = sizeof *four;
    } else {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &six->sin6_addr), 1) << address;
        size = sizeof *six;
    }
    return storage;
}

Connection connectTo(const std::string& address) {
    Connection connection{address};
    socklen_t size = 0;
    sockaddr_storage where = socketAddress(address, 0, size);
    connection.listener = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(connection.listener, 0);
    EXPECT_EQ(bind(connection.listener, reinterpret_cast<sockaddr*>(&where), size), 0) << address << ": " << strerror(errno);
    EXPECT_EQ(listen(connection.listener, 4), 0);
    EXPECT_EQ(getsockname(connection.listener, reinterpret_cast<sockaddr*>(&where), &size), 0);
    connection.client = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(connection.client, reinterpret_cast<sockaddr*>(&where), size), 0) << address << ": " << strerror(errno);
    connection.server = accept4(connection.listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(connection.server, 0);
    return connection;
}

void closeConnection(Connection& connection) {
    for (const int fd : {connection.listener, connection.client, connection.server}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Whether the client's end is still open: nothing to read yet, no error.
bool stillOpen(const Connection& connection) {
    char byte = 0;
    const ssize_t got = recv(connection.client, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A UDP socket: connected to address (as a QUIC client's is), or only bound
// to it (as a server's, or Firefox's HTTP/3 socket, is).
struct Datagrams {
    std::string address;
    bool connected = true;
    int fd = -1;
};

Datagrams datagramsTo(const std::string& address, bool connected) {
    Datagrams socket_{address, connected};
    socklen_t size = 0;
    const sockaddr_storage where = socketAddress(address, connected ? 443 : 0, size);
    socket_.fd = socket(where.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(socket_.fd, 0);
    const int result = connected ? connect(socket_.fd, reinterpret_cast<const sockaddr*>(&where), size)
                                 : bind(socket_.fd, reinterpret_cast<const sockaddr*>(&where), size);
    EXPECT_EQ(result, 0) << address << ": " << strerror(errno);
    return socket_;
}

// Whether the socket is as it was: no error, and a connected one still has
// its peer (the kernel's end of a UDP socket aborts and disconnects it).
bool stillOpen(const Datagrams& socket_) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket_.fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    return !socket_.connected || getpeername(socket_.fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
}

// Waits until none of the sockets of sockets whose ends[i] is true is open
// (15 s at most: a thousand lookups on a loaded machine), then past the
// ending's second pass, so that what stays open has met every pass that had
// the answers.
template <typename Socket>
void waitForTheEnding(const std::vector<Socket>& sockets, const std::vector<bool>& ends) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(15);
    const auto allEnded = [&] {
        for (size_t at = 0; at < sockets.size(); ++at) {
            if (ends[at] && stillOpen(sockets[at])) {
                return false;
            }
        }
        return true;
    };
    while (!allEnded() && steady_clock::now() < deadline) {
        usleep(10000);
    }
    std::this_thread::sleep_for(milliseconds(1500));
}

// Waits up to limit for the connection to end; true when it did.
bool endsWithin(const Connection& connection, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (stillOpen(connection)) {
        if (steady_clock::now() >= deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

// Waits up to limit until no process of sy's is left.
bool noProcessOfSyWithin(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (!processesOfSy().empty()) {
        if (steady_clock::now() >= deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

// /proc/PID/status; empty once the process has gone (as one that is ending
// may, between its listing and the read).
std::string statusOf(pid_t pid) {
    try {
        return readFile("/proc/" + std::to_string(pid) + "/status");
    } catch (const std::runtime_error&) {
        return "";
    }
}

// A field of /proc/PID/status ("Uid", "CapEff"): the text after its tab.
std::string statusField(pid_t pid, const std::string& field) {
    const std::string status = statusOf(pid);
    const size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + field.size() + 3;
    return status.substr(from, status.find('\n', from) - from);
}

// Whether the process has gone (a zombie has, for what it can do).
bool gone(pid_t pid) {
    const std::string state = statusField(pid, "State");
    return state.empty() || state.starts_with("Z");
}

// The processes of sy's that end connections: those that hold CAP_NET_ADMIN
// alone, once their rights are down to their own.
std::vector<pid_t> endingProcesses() {
    std::vector<pid_t> endings = processesOfSy();
    std::erase_if(endings, [](pid_t pid) { return statusField(pid, "CapEff") != "0000000000001000"; });
    return endings;
}

// Whether an ending process has its rights down to its own.
bool endingSettled() {
    return !endingProcesses().empty();
}

// What each descriptor of the process names, "N -> target" a line.
std::string descriptorsOf(pid_t pid) {
    std::string listing;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    char target[4096];
    std::vector<int> numbers;
    for (const dirent* entry; fds != nullptr && (entry = readdir(fds)) != nullptr;) {
        if (entry->d_name[0] != '.') {
            numbers.push_back(std::stoi(entry->d_name));
        }
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    std::sort(numbers.begin(), numbers.end());
    for (const int fd : numbers) {
        const ssize_t length = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        listing += std::to_string(fd) + " -> " + (length > 0 ? std::string(target, static_cast<size_t>(length)) : "?") + "\n";
    }
    return listing;
}

// Milliseconds a run of improve takes, from the start to its end.
long long millisOf(const std::function<Outcome()>& runIt, Outcome& result) {
    const auto start = steady_clock::now();
    result = runIt();
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

// The fixture: a DNS server that answers only for its records, the machine's
// resolver pointed at it, and the sites' addresses on the loopback device.
class ConnectionEnding : public WithDnsServer {
protected:
    void SetUp() override {
        WithDnsServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SY_NEEDS_PROGRAMS("/usr/sbin/ip");
        for (const char* address : {"fd00::2", "fd00::3"}) {
            ASSERT_EQ(system(("ip -6 addr replace " + std::string(address) + "/128 dev lo nodad").c_str()), 0);
        }
        // The sites stand beside the loopback addresses, none of which ends.
        ASSERT_EQ(system("ip addr replace 192.0.2.1/24 dev lo"), 0);
        resolveThroughDnsServer();
    }

    static bool answers(const std::string& name) { return outputOf("getent ahosts " + name) != ""; }

    // A DNS server on 127.0.0.9 that takes every question and never
    // answers: each lookup would wait out the resolver's timeouts (5 s,
    // twice). Closed by the caller.
    static int silentDns() {
        const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t size = 0;
        const sockaddr_storage where = socketAddress("127.0.0.9", 53, size);
        EXPECT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&where), size), 0) << strerror(errno);
        return silent;
    }
};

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
