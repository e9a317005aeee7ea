// While a Firefox-family browser runs, each change of the block makes the
// kernel announce one address put on the loopback device and taken away
// again, so that the browser drops what it cached. A stand-in process under
// Firefox's executable name plays the browser; a netlink socket of the
// test's own sees the kernel's address messages in the test's network
// namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "address_event.h"
#include "open_connections.h"

namespace {

// One address message of the kernel's.
struct AddressMessage {
    bool added = false;  // RTM_NEWADDR, else RTM_DELADDR
    unsigned device = 0;
    std::string address;
    std::uint32_t valid = 0;  // the valid lifetime, seconds (~0: for ever)
    steady_clock::time_point read;  // when the test read it
};

// A netlink socket that receives the kernel's address messages (IPv4 and
// IPv6) of this network namespace.
int watchAddresses() {
    const int watch = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    EXPECT_GE(watch, 0) << strerror(errno);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    EXPECT_EQ(bind(watch, reinterpret_cast<const sockaddr*>(&groups), sizeof groups), 0) << strerror(errno);
    return watch;
}

// The messages that come to watch until none has for quiet; at least until
// `wanted` have come, or 15 s have passed.
std::vector<AddressMessage> addressMessages(int watch, milliseconds quiet, size_t wanted = 0) {
    std::vector<AddressMessage> seen;
    const auto deadline = steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const bool waiting = seen.size() < wanted && steady_clock::now() < deadline;
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(waiting ? 100 : quiet.count())) == 0) {
            if (waiting) {
                continue;
            }
            return seen;
        }
        alignas(nlmsghdr) char buffer[16384];
        const ssize_t got = recv(watch, buffer, sizeof buffer, 0);
        EXPECT_GT(got, 0) << strerror(errno);
        if (got <= 0) {
            return seen;
        }
        auto left = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != RTM_NEWADDR && header->nlmsg_type != RTM_DELADDR) {
                continue;
            }
            auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
            AddressMessage taken;
            taken.added = header->nlmsg_type == RTM_NEWADDR;
            taken.read = steady_clock::now();
            taken.device = message->ifa_index;
            auto room = static_cast<unsigned>(IFA_PAYLOAD(header));
            for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, room); attribute = RTA_NEXT(attribute, room)) {
                char text[INET6_ADDRSTRLEN] = "";
                if (attribute->rta_type == IFA_ADDRESS &&
                    inet_ntop(message->ifa_family, RTA_DATA(attribute), text, sizeof text) != nullptr) {
                    taken.address = text;
                }
                if (attribute->rta_type == IFA_CACHEINFO) {
                    taken.valid = static_cast<const ifa_cacheinfo*>(RTA_DATA(attribute))->ifa_valid;
                }
            }
            seen.push_back(taken);
        }
    }
}

std::string describe(const std::vector<AddressMessage>& messages) {
    std::string text;
    for (const AddressMessage& message : messages) {
        text += (message.added ? "added " : "removed ") + message.address + " on " + std::to_string(message.device) +
                ", valid " + std::to_string(message.valid) + " s\n";
    }
    return text;
}

// The IPv4 addresses of every device, as ip lists them.
std::string addressesNow() {
    return outputOf("ip -o -4 addr show | awk '{print $2, $4}'");
}

// The event's address as ip writes it.
std::string eventAddress(size_t at) {
    in_addr address{htonl(eventAddresses[at])};
    return inet_ntoa(address);
}

}  // namespace

// The fixture: a stand-in browser, when the test starts one, and the
// watch on the addresses, beside the connection tests' DNS server and
// sites.
class AddressEvent : public ConnectionEnding {
protected:
    void SetUp() override {
        ConnectionEnding::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        writeList("news.example.com\n");
        loopback = if_nametoindex("lo");
        ASSERT_GT(loopback, 0U);
    }

    void TearDown() override {
        stopBrowser();
        if (watch >= 0) {
            close(watch);
        }
        ConnectionEnding::TearDown();
    }

    // Starts a process that runs a copy of sleep named name (removed once
    // started when replaced, as an upgrade replaces a running browser's),
    // in a network namespace of its own when elsewhere.
    void startBrowser(const std::string& name, bool replaced = false, bool elsewhere = false) {
        const std::string folder = scratch + "/browser";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string path = folder + "/" + name;
        ASSERT_EQ(system(("cp /bin/sleep " + path).c_str()), 0);
        browser = fork();
        ASSERT_GE(browser, 0);
        if (browser == 0) {
            if (elsewhere && unshare(CLONE_NEWNET) < 0) {
                _exit(126);
            }
            execl(path.c_str(), name.c_str(), "600", nullptr);
            _exit(127);
        }
        // Until it runs the copy.
        for (int tries = 0; tries < 500 && !isRunning(path); ++tries) {
            usleep(2000);
        }
        ASSERT_TRUE(isRunning(path));
        if (replaced) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }

    bool isRunning(const std::string& path) const {
        char exe[4096];
        const ssize_t length =
            readlink(("/proc/" + std::to_string(browser) + "/exe").c_str(), exe, sizeof exe - 1);
        return length > 0 && std::string(exe, static_cast<size_t>(length)) == path;
    }

    void stopBrowser() {
        if (browser > 0) {
            kill(browser, SIGKILL);
            waitpid(browser, nullptr, 0);
            browser = -1;
        }
    }

    // Runs sy with args, which must succeed printing what it always prints
    // and nothing else, and returns the address messages it caused: at
    // least the pairs wanted, and then none for quiet.
    std::vector<AddressMessage> messagesOf(const std::vector<std::string>& args, size_t pairs,
                                           const RunOptions& options = {},
                                           milliseconds quiet = milliseconds(1500)) {
        if (watch < 0) {
            watch = watchAddresses();
        }
        // The test's own changes of addresses are no message of sy's.
        (void)addressMessages(watch, milliseconds(0));
        const Outcome result = run(args, options);
        expectClean(result);
        EXPECT_NE(result.out.find("Focus is now"), std::string::npos) << result.out;
        return addressMessages(watch, quiet, 2 * pairs);
    }

    // Each pair of messages: one of the event's addresses put on the
    // loopback device with a short lifetime, and the same taken away.
    void expectEvents(const std::vector<AddressMessage>& messages, size_t pairs,
                      const std::vector<std::string>& heldBefore = {}) {
        ASSERT_EQ(messages.size(), 2 * pairs) << describe(messages);
        for (size_t at = 0; at < messages.size(); at += 2) {
            const AddressMessage& added = messages[at];
            const AddressMessage& removed = messages[at + 1];
            EXPECT_TRUE(added.added) << describe(messages);
            EXPECT_FALSE(removed.added) << describe(messages);
            EXPECT_EQ(added.device, loopback);
            EXPECT_EQ(removed.device, loopback);
            EXPECT_EQ(added.address, removed.address);
            EXPECT_EQ(added.address.rfind("127.", 0), 0U) << added.address;
            EXPECT_GT(added.valid, 0U);
            EXPECT_LE(added.valid, eventLifetime) << "the kernel would keep it";
            // Taken away by sy at once, not by the kernel at the lifetime's
            // end, a second or more later.
            EXPECT_LT(removed.read - added.read, milliseconds(900)) << describe(messages);
            for (const std::string& held : heldBefore) {
                EXPECT_NE(added.address, held);
            }
        }
    }

    unsigned loopback = 0;
    pid_t browser = -1;
    int watch = -1;
};

// Each change of the block announces one address: improve, lose (of a
// block put there beforehand), and a break's unblock and re-block.
TEST_F(AddressEvent, EachChangeOfTheBlockAnnouncesOneAddressWhileFirefoxRuns) {
    struct Case {
        const char* browser;
        bool replaced;
    };
    struct Command {
        std::vector<std::string> args;
        bool blockedBefore;
        size_t pairs;
    };
    // lose of a file without a block changes nothing, and a break then
    // only blocks.
    const std::vector<Command> commands = {{{"improve"}, false, 1},
                                           {{"lose"}, true, 1},
                                           {{"break", "--minutes", "0"}, true, 2},
                                           {{"lose"}, false, 0},
                                           {{"break", "--minutes", "0"}, false, 1}};
    for (const Case& row : {Case{"firefox-esr", false}, Case{"firefox", true}, Case{"librewolf", false}}) {
        SCOPED_TRACE(row.browser);
        startBrowser(row.browser, row.replaced);
        for (const Command& command : commands) {
            SCOPED_TRACE(command.args.front() + (command.blockedBefore ? " of a block" : " without one"));
            writeFile("/etc/hosts", originalHosts + (command.blockedBefore ? "## MANAGED BY SERENODYNE ##\n"
                                                                             "127.0.0.1\tnews.example.com\n"
                                                                             "## MANAGED BY SERENODYNE ##\n"
                                                                           : ""));
            const std::string before = addressesNow();
            expectEvents(messagesOf(command.args, command.pairs), command.pairs);
            EXPECT_EQ(addressesNow(), before);
        }
        stopBrowser();
        ASSERT_EQ(system(("rm -r " + scratch + "/browser").c_str()), 0);
    }
}

// Firefox flushes its DNS cache about 1.2 s after it hears the event; until
// then it answers each end of its HTTP/1.1 connection with a new one at
// once, to the address it holds, and it keeps the last one it opened. The
// pass 1.5 s after the event ends that one, which would otherwise live
// until the pass 4 s after the block. sy tells a browser by its executable
// alone and ends connections by their address and user, whoever holds
// them, so the stand-in's connections are the test's own: it reconnects to
// the site's address as looked up before the block, until it has heard the
// event on its own netlink socket and 1.2 s have passed.
TEST_F(AddressEvent, TheLastReconnectBeforeFirefoxsFlushEndsSoonAfterIt) {
    serveDns({"news.example.com,192.0.2.2"});
    std::string cached = outputOf("getent ahostsv4 news.example.com | awk 'NR == 1 {print $1}'");
    ASSERT_EQ(cached, "192.0.2.2\n");
    cached.pop_back();
    const milliseconds flushAfter(1200);
    startBrowser("firefox-esr");
    watch = watchAddresses();
    Connection open = connectTo(cached);
    bool holding = true;
    const auto started = steady_clock::now();
    Started command = start({"improve"});
    std::optional<steady_clock::time_point> heard;
    auto lastEnded = started;
    int reconnects = 0;
    while (holding && steady_clock::now() < started + std::chrono::seconds(10)) {
        pollfd ready[2] = {{open.client, POLLIN, 0}, {watch, POLLIN, 0}};
        ASSERT_GE(poll(ready, 2, 100), 0) << strerror(errno);
        const auto now = steady_clock::now();
        if (ready[1].revents != 0) {
            for (const AddressMessage& message : addressMessages(watch, milliseconds(0))) {
                if (message.added && !heard) {
                    heard = now;
                }
            }
        }
        if (!stillOpen(open)) {
            lastEnded = now;
            closeConnection(open);
            holding = !heard || now < *heard + flushAfter;
            if (holding) {
                open = connectTo(cached);
                ++reconnects;
            }
        }
    }
    expectClean(finish(command));
    if (holding) {
        closeConnection(open);
    }
    const auto since = [&](steady_clock::time_point then) {
        return std::chrono::duration_cast<milliseconds>(then - started).count();
    };
    ASSERT_TRUE(heard) << "no address event";
    std::cout << "event heard after " << since(*heard) << " ms, " << reconnects
              << " reconnects, the last connection ended after " << since(lastEnded) << " ms\n";
    EXPECT_FALSE(holding) << "a connection still open 10 s after the command";
    // One after the first pass's end, one after the 1 s pass's: that last
    // one is what the pass after the flush is for.
    EXPECT_GE(reconnects, 2) << "the 1 s pass came after the flush";
    // The passes after the event's: at 1 s (which the reconnect before the
    // flush follows), 1.5 s and 4 s, counted from the word to go, which
    // comes after the command's start. Load only delays a pass, so the 4 s
    // one never comes before 3 s, and the 1.5 s one would have to be
    // 1.5 s late to reach it.
    EXPECT_LT(since(lastEnded), 3000) << "the last connection lived until a later pass";
}

// Without a Firefox-family browser, nothing: a Chromium user pays nothing;
// nor for a Firefox in another network namespace, which the event would
// never reach.
TEST_F(AddressEvent, NoneWithoutFirefoxHere) {
    struct Case {
        const char* browser;
        bool elsewhere;
    };
    for (const Case& row : {Case{"", false}, Case{"chromium", false}, Case{"firefox.sh", false},
                            Case{"firefox-esr", true}}) {
        SCOPED_TRACE(row.browser);
        if (*row.browser != '\0') {
            startBrowser(row.browser, false, row.elsewhere);
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"improve"}, {"lose"}, {"break", "--minutes", "0"}}) {
            const std::vector<AddressMessage> messages = messagesOf(args, 0);
            EXPECT_TRUE(messages.empty()) << args.front() << ":\n" << describe(messages);
        }
        stopBrowser();
        (void)!system(("rm -rf " + scratch + "/browser").c_str());
    }
}

// An address that was there before is never the event's, nor touched: on
// the loopback device or another, the event takes the next; with all of
// them held, there is no event.
TEST_F(AddressEvent, LeavesAnAddressThatWasThereAlone) {
    ASSERT_EQ(system("ip link add other type bridge && echo 1 > /proc/sys/net/ipv6/conf/other/disable_ipv6 && ip link set other up"), 0);
    startBrowser("firefox-esr");
    struct Case {
        const char* where;
        size_t held;  // how many of the event's addresses, from the first
    };
    for (const Case& row : {Case{"lo", 1}, Case{"other", 1}, Case{"lo", 3}, Case{"other", 4}}) {
        SCOPED_TRACE(std::string(row.where) + " " + std::to_string(row.held));
        std::vector<std::string> held;
        for (size_t at = 0; at < row.held; ++at) {
            held.push_back(eventAddress(at));
            ASSERT_EQ(system(("ip addr add " + held.back() + "/32 dev " + row.where).c_str()), 0);
        }
        const std::string before = addressesNow();
        const bool anyFree = row.held < std::size(eventAddresses);
        const std::vector<AddressMessage> messages = messagesOf({"improve"}, anyFree ? 1 : 0);
        expectEvents(messages, anyFree ? 1 : 0, held);
        if (anyFree && !messages.empty()) {
            EXPECT_EQ(messages.front().address, eventAddress(row.held));
        }
        EXPECT_EQ(addressesNow(), before);
        for (const std::string& address : held) {
            ASSERT_EQ(system(("ip addr del " + address + "/32 dev " + row.where).c_str()), 0);
        }
        (void)messagesOf({"lose"}, 1);
    }
}

// Another program puts the event's address on lo between sy's look at the
// addresses and its add (a shim, just before the add): the add is refused,
// so that address is never taken for the event's, nor removed.
TEST_F(AddressEvent, AnAddressPutThereMeanwhileIsLeftAlone) {
    startBrowser("firefox-esr");
    RunOptions shim;
    shim.env = {std::string("LD_PRELOAD=") + ADDRESS_APPEARS_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    const std::string address = eventAddress(0);
    for (const char* command : {"improve", "lose"}) {
        SCOPED_TRACE(command);
        const std::vector<AddressMessage> messages = messagesOf({command}, 0, shim);
        ASSERT_EQ(messages.size(), 1U) << describe(messages);
        EXPECT_TRUE(messages.front().added);
        EXPECT_EQ(messages.front().address, address);
        EXPECT_EQ(messages.front().valid, ~0U) << "the other program's, kept for ever";
        EXPECT_NE(addressesNow().find("lo " + address + "/32"), std::string::npos) << "taken away";
        ASSERT_EQ(system(("ip addr del " + address + "/32 dev lo").c_str()), 0);
    }
}

// sy killed after it put the address there and before it took it away: the
// kernel takes it away by itself once its lifetime has passed.
TEST_F(AddressEvent, TheKernelTakesTheAddressAwayAfterAKill) {
    startBrowser("firefox-esr");
    RunOptions shim;
    shim.env = {std::string("LD_PRELOAD=") + DIES_BEFORE_DELETE_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    struct Case {
        const char* command;
        bool senderIsSy;  // lose's sender is a child of sy's, waited for
    };
    for (const Case& row : {Case{"improve", false}, Case{"lose", true}}) {
        SCOPED_TRACE(row.command);
        const std::string before = addressesNow();
        if (watch < 0) {
            watch = watchAddresses();
        }
        const Outcome result = run({row.command}, shim);
        expectClean(result);
        const auto killed = steady_clock::now();
        std::vector<AddressMessage> messages = addressMessages(watch, milliseconds(500), 1);
        ASSERT_EQ(messages.size(), 1U) << describe(messages);
        EXPECT_TRUE(messages.front().added);
        EXPECT_NE(addressesNow(), before) << "still there";
        // The kernel looks at the lifetimes on whole seconds.
        messages = addressMessages(watch, milliseconds(500), 1);
        ASSERT_EQ(messages.size(), 1U) << describe(messages);
        EXPECT_FALSE(messages.front().added);
        EXPECT_LE(steady_clock::now() - killed, std::chrono::seconds(eventLifetime + 3));
        EXPECT_EQ(addressesNow(), before);
    }
}

// sy and every process of its killed at random moments of a command: no
// address is left once the event's lifetime has passed.
TEST_F(AddressEvent, AKillAtAnyMomentLeavesNoAddress) {
    startBrowser("firefox-esr");
    const std::string before = addressesNow();
    watch = watchAddresses();
    std::mt19937 random(std::random_device{}());
    int added = 0;
    int removed = 0;
    for (int round = 0; round < 20; ++round) {
        const char* command = round % 2 == 0 ? "improve" : "lose";
        Started child = start({command});
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<int>(0, 20000)(random)));
        for (const pid_t pid : processesOfSy()) {
            kill(pid, SIGKILL);
        }
        kill(child.pid, SIGKILL);
        finish(child);
        for (const AddressMessage& message : addressMessages(watch, milliseconds(50))) {
            ++(message.added ? added : removed);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(eventLifetime + 2));
    for (const AddressMessage& message : addressMessages(watch, milliseconds(100))) {
        ++(message.added ? added : removed);
    }
    std::cout << "of 20 killed runs, added: " << added << ", removed: " << removed << "\n";
    EXPECT_EQ(added, removed);
    EXPECT_EQ(addressesNow(), before);
}

// Where the kernel refuses the address (no CAP_NET_ADMIN, or a network
// namespace of another user namespace, as in a container), nothing
// happens, nothing is printed, and the block changes as ever.
TEST_F(AddressEvent, NothingWhereTheKernelRefuses) {
    SY_NEEDS_PROGRAMS("/usr/bin/setpriv", "/usr/bin/unshare");
    startBrowser("firefox-esr");
    struct Case {
        const char* why;
        std::vector<std::string> through;
    };
    for (const Case& row : {Case{"without CAP_NET_ADMIN", {"/usr/bin/setpriv", "--bounding-set=-net_admin", "--"}},
                            Case{"in a user namespace of its own", {"/usr/bin/unshare", "--user", "--map-root-user", "--"}}}) {
        SCOPED_TRACE(row.why);
        RunOptions options;
        options.through = row.through;
        writeFile("/etc/hosts", originalHosts);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"improve"}, {"break", "--minutes", "0"}, {"lose"}}) {
            const std::vector<AddressMessage> messages = messagesOf(args, 0, options);
            EXPECT_TRUE(messages.empty()) << args.front() << ":\n" << describe(messages);
            EXPECT_EQ(readFile("/etc/hosts").find("news.example.com") != std::string::npos, args.front() != "lose");
        }
    }
}
