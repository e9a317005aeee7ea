// What the tests of open connections share: TCP connections and UDP sockets
// to local addresses, the look at sy's background processes, and the fixture
// with a real DNS server for the sites' names.
#pragma once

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

inline sockaddr_storage socketAddress(const std::string& address, in_port_t port, socklen_t& size) {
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

inline Connection connectTo(const std::string& address) {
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

inline void closeConnection(Connection& connection) {
    for (const int fd : {connection.listener, connection.client, connection.server}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Whether the client's end is still open: nothing to read yet, no error.
inline bool stillOpen(const Connection& connection) {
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

inline Datagrams datagramsTo(const std::string& address, bool connected) {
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
inline bool stillOpen(const Datagrams& socket_) {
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
inline void waitForTheEnding(const std::vector<Socket>& sockets, const std::vector<bool>& ends) {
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
inline bool endsWithin(const Connection& connection, milliseconds limit) {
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
inline bool noProcessOfSyWithin(milliseconds limit) {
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
inline std::string statusOf(pid_t pid) {
    try {
        return readFile("/proc/" + std::to_string(pid) + "/status");
    } catch (const std::runtime_error&) {
        return "";
    }
}

// A field of /proc/PID/status ("Uid", "CapEff"): the text after its tab.
inline std::string statusField(pid_t pid, const std::string& field) {
    const std::string status = statusOf(pid);
    const size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + field.size() + 3;
    return status.substr(from, status.find('\n', from) - from);
}

// Whether the process has gone (a zombie has, for what it can do).
inline bool gone(pid_t pid) {
    const std::string state = statusField(pid, "State");
    return state.empty() || state.starts_with("Z");
}

// The processes of sy's that end connections: those that hold CAP_NET_ADMIN
// alone, once their rights are down to their own.
inline std::vector<pid_t> endingProcesses() {
    std::vector<pid_t> endings = processesOfSy();
    std::erase_if(endings, [](pid_t pid) { return statusField(pid, "CapEff") != "0000000000001000"; });
    return endings;
}

// Whether an ending process has its rights down to its own.
inline bool endingSettled() {
    return !endingProcesses().empty();
}

// What each descriptor of the process names, "N -> target" a line.
inline std::string descriptorsOf(pid_t pid) {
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
inline long long millisOf(const std::function<Outcome()>& runIt, Outcome& result) {
    const auto start = steady_clock::now();
    result = runIt();
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}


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
