// The open connections to blocked sites end once the block is in place. In
// the tests' network namespace a real dnsmasq gives the sites' addresses
// (127.0.0.2 and fd00::2 stand in for them) and the test holds TCP
// connections to them and to other local addresses; sy must end exactly the
// ones to the listed names' addresses, and never let the lookups change or
// hold up the block.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

const char* const dnsmasq = "/usr/sbin/dnsmasq";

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

}  // namespace

// The fixture: a DNS server that answers only for its records, the machine's
// resolver pointed at it, and the sites' addresses on the loopback device.
class ConnectionEnding : public SyTest {
protected:
    void SetUp() override {
        SyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SY_NEEDS_PROGRAMS(dnsmasq, "/usr/sbin/ip");
        for (const char* address : {"fd00::2", "fd00::3"}) {
            ASSERT_EQ(system(("ip -6 addr replace " + std::string(address) + "/128 dev lo nodad").c_str()), 0);
        }
        // The machine's resolv.conf may be a symlink into the /run the test replaced.
        unlink("/etc/resolv.conf");
        writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    }

    void TearDown() override {
        if (dnsPid > 0) {
            kill(dnsPid, SIGTERM);
            waitpid(dnsPid, nullptr, 0);
        }
        SyTest::TearDown();
    }

    // Serves these records ("name,address,...") and nothing else.
    void serveDns(const std::vector<std::string>& records) {
        std::string command = std::string("exec ") + dnsmasq +
                              " --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll"
                              " --local=/#/ --user= --group= --listen-address=127.0.0.1"
                              " --bind-interfaces --port=53 --pid-file=";
        for (const std::string& record : records) {
            command += " --host-record=" + record;
        }
        dnsPid = fork();
        ASSERT_GE(dnsPid, 0);
        if (dnsPid == 0) {
            execl("/bin/sh", "sh", "-c", (command + " > /dev/null 2>&1").c_str(), nullptr);
            _exit(127);
        }
        // Ready once it answers.
        for (int tries = 0; tries < 200; ++tries) {
            if (outputOf("getent ahosts " + records.front().substr(0, records.front().find(','))) != "") {
                return;
            }
            usleep(10000);
        }
        FAIL() << "dnsmasq does not answer";
    }

    pid_t dnsPid = -1;
};

TEST_F(ConnectionEnding, EndsOnlyTheConnectionsToTheListedNamesAddresses) {
    serveDns({"site4.example,127.0.0.2", "site6.example,fd00::2", "earlier.example,127.0.0.4",
              "other.example,127.0.0.3"});
    // mine.example is the hosts file's own; earlier.example is blocked by an
    // earlier block, so its real address (127.0.0.4) is no longer its
    // address.
    const std::string hosts = originalHosts + "127.0.0.5\tmine.example\n" +
                              expected::blockOf({"earlier.example"});
    writeFile("/etc/hosts", hosts);
    writeList("SITE4.example\nsite6.example\nearlier.example\nmine.example\nunknown.example\n");
    const struct {
        const char* address;
        bool ends;
    } cases[] = {
        {"127.0.0.2", true},   // site4.example, asked in capitals
        {"fd00::2", true},     // site6.example, over IPv6
        {"127.0.0.5", true},   // mine.example, from the hosts file
        {"127.0.0.1", false},  // what the block maps to, and localhost
        {"127.0.0.4", false},  // earlier.example's address in DNS
        {"127.0.0.3", false},  // another site
        {"fd00::3", false},
        {"::1", false},
    };
    std::vector<Connection> connections;
    for (const auto& test : cases) {
        connections.push_back(connectTo(test.address));
    }
    const Outcome result = run({"improve"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected::improved);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile("/etc/hosts"),
              hosts + expected::blockOf({"SITE4.example", "site6.example", "earlier.example", "mine.example",
                                         "unknown.example"}));
    for (size_t at = 0; at < connections.size(); ++at) {
        EXPECT_EQ(stillOpen(connections[at]), !cases[at].ends) << cases[at].address;
        closeConnection(connections[at]);
    }
}

// A list line that is an address is never looked up (the resolver answers
// it as itself, so the block does not cover it): no connection to it ends.
TEST_F(ConnectionEnding, EndsNoneForANameThatIsAnAddress) {
    serveDns({"site4.example,127.0.0.2"});
    writeList("127.0.0.2\nfd00::2\n::ffff:127.0.0.3\n");
    std::vector<Connection> connections;
    for (const char* address : {"127.0.0.2", "fd00::2", "127.0.0.3"}) {
        connections.push_back(connectTo(address));
    }
    const Outcome result = run({"improve"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected::improved);
    for (Connection& connection : connections) {
        EXPECT_TRUE(stillOpen(connection)) << connection.address;
        closeConnection(connection);
    }
}

// A list of a user's ends that user's connections alone, never another
// user's (root's here, its server's end included); root's own list ends
// any user's.
TEST_F(ConnectionEnding, EndsOnlyTheConnectionsOfTheListsUser) {
    SY_NEEDS_SECOND_USER();
    constexpr uid_t user = 4242;
    serveDns({"site4.example,127.0.0.2"});
    for (const bool usersList : {true, false}) {
        SCOPED_TRACE(usersList ? "the user's list" : "root's list");
        writeFile("/etc/hosts", originalHosts);
        writeList("site4.example\n");
        ASSERT_EQ(chown(list().c_str(), usersList ? user : 0, usersList ? user : 0), 0);
        // The sockets a process of the user's opens are the user's.
        ASSERT_EQ(seteuid(user), 0);
        Connection users = connectTo("127.0.0.2");
        ASSERT_EQ(seteuid(0), 0);
        Connection roots = connectTo("127.0.0.2");
        const Outcome result = run({"improve"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expected::improved);
        EXPECT_FALSE(stillOpen(users));
        EXPECT_EQ(stillOpen(roots), usersList);
        // The server's end of root's connection, as it would see a client.
        char byte = 0;
        EXPECT_EQ(recv(roots.server, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN, usersList);
        closeConnection(users);
        closeConnection(roots);
    }
}

TEST_F(ConnectionEnding, TheEndOfABreakEndsThemToo) {
    serveDns({"site4.example,127.0.0.2"});
    writeList("site4.example\n");
    ASSERT_EQ(run({"improve"}).status, 0);
    // A connection opened during the break, when the site was reachable.
    Connection site = connectTo("127.0.0.2");
    Connection other = connectTo("127.0.0.3");
    const Outcome result = run({"break", "--minutes", "0"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile("/etc/hosts"), originalHosts + expected::blockOf({"site4.example"}));
    EXPECT_FALSE(stillOpen(site));
    EXPECT_TRUE(stillOpen(other));
    closeConnection(site);
    closeConnection(other);
}

// Only the list's first 1,000 names are looked up.
TEST_F(ConnectionEnding, LooksUpTheFirstThousandNames) {
    serveDns({"site4.example,127.0.0.2"});
    for (const int before : {999, 1000}) {
        SCOPED_TRACE(before);
        std::string list;
        for (int name = 0; name < before; ++name) {
            list += "n" + std::to_string(name) + ".example\n";
        }
        writeList(list + "site4.example\n");
        writeFile("/etc/hosts", originalHosts);
        Connection site = connectTo("127.0.0.2");
        EXPECT_EQ(run({"improve"}).status, 0);
        EXPECT_EQ(stillOpen(site), before == 1000);
        closeConnection(site);
    }
}

// What the lookups may never do: change the block or the output, or hold
// the block up past their bound, whatever DNS does or the kernel allows.
TEST_F(ConnectionEnding, LeavesBlockAndOutputAsTheyAreWithinTheBound) {
    // A DNS server that takes every question and never answers: each lookup
    // would wait out the resolver's timeouts (5 s, twice).
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    sockaddr_storage where = socketAddress("127.0.0.9", 53, size);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&where), size), 0) << strerror(errno);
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
    serveDns({"site4.example,127.0.0.2"});
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile("/etc/hosts", originalHosts);
        writeFile("/etc/resolv.conf", test.resolver);
        writeList(test.list);
        Connection site = connectTo("127.0.0.2");
        RunOptions options;
        options.through = test.through;
        const auto start = std::chrono::steady_clock::now();
        const Outcome result = run({"improve"}, options);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expected::improved);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(readFile("/etc/hosts") ==
                    originalHosts + (test.block ? *test.block : expected::blockOf({"site4.example"})));
        // The bound is one second; the resolver alone would wait ten.
        EXPECT_LT(took, std::chrono::milliseconds(3000));
        if (!test.through.empty()) {
            EXPECT_TRUE(stillOpen(site));
        }
        closeConnection(site);
    }
    close(silent);
}

namespace {

// A site's page: it reports which server sent it to the report server, then
// loads itself again, over the connection the browser keeps open.
std::string page(const std::string& site) {
    return "<script>"
           "new Image().src = location.protocol + '//127.0.0.3/report?page=' + location.protocol +"
           " '&site=" + site + "&at=' + Date.now();"
           "setTimeout(() => location.reload(), 200);"
           "</script>";
}

}  // namespace

// A real headless Chromium keeps news.example.com open, one page over
// HTTP/1.1 keep-alive and one over HTTP/2, served by nginx: the real site on
// 127.0.0.2, the block's answer on 127.0.0.1, the report server on
// 127.0.0.3.
class OpenBrowser : public ConnectionEnding {
protected:
    void SetUp() override {
        ConnectionEnding::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SY_NEEDS_BROWSER(chromium, nginx, "/usr/bin/openssl");
        serveDns({"news.example.com,127.0.0.2"});
        writeList("news.example.com\n");
        ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj /CN=news.example.com -addext subjectAltName=DNS:news.example.com"
                          " -keyout " + scratch + "/key.pem -out " + scratch + "/cert.pem > /dev/null 2>&1")
                             .c_str()),
                  0);
        const std::string tls = " ssl_certificate " + scratch + "/cert.pem; ssl_certificate_key " + scratch +
                                "/key.pem;";
        // Not on the default ports, so that Chromium does not try the plain
        // HTTP page over HTTPS.
        const auto server = [&](const std::string& address, const std::string& body) {
            return "server { listen " + address + ":8080; listen " + address + ":8443 ssl http2;" + tls +
                   " location / { return 200 \"" + body + "\"; } }\n";
        };
        std::string config = "daemon off; master_process off; user root root; pid " + scratch +
                             "/nginx.pid; error_log " + scratch + "/nginx-error.log;\nevents {}\nhttp {\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            config += std::string(temp) + "_temp_path " + scratch + "/" + temp + ";\n";
        }
        config += "log_format sites '$server_addr $server_protocol $request_uri';\n"
                  "access_log " + reports() + " sites;\n"
                  "default_type text/html; add_header Cache-Control no-store; etag off;\n"
                  "keepalive_timeout 600s; keepalive_requests 1000000;\n" +
                  server("127.0.0.2", page("REAL")) + server("127.0.0.1", page("BLOCKED")) +
                  server("127.0.0.3", "") + "server { listen 127.0.0.3:80; listen 127.0.0.3:443 ssl;" + tls +
                  " location / { return 204; } }\n}\n";
        writeFile(scratch + "/nginx.conf", config);
        writeFile(reports(), "");
        nginxPid = startProgram({nginx, "-c", scratch + "/nginx.conf", "-e", scratch + "/nginx-error.log"});
        for (const char* url : {"http://news.example.com:8080/", "https://news.example.com:8443/"}) {
            const std::string profile = scratch + "/profile" + std::to_string(browsers.size());
            std::vector<std::string> argv = {chromium, "--headless", "--disable-gpu", "--disable-quic",
                                             "--no-first-run", "--disable-background-networking",
                                             "--disable-component-update", "--disable-sync",
                                             "--ignore-certificate-errors", "--user-data-dir=" + profile};
            if (geteuid() == 0) {
                argv.push_back("--no-sandbox");
            }
            argv.push_back(url);
            browsers.push_back(startProgram(argv));
        }
        // Both pages shown by the real site, over the protocols meant.
        for (int tries = 0; tries < 600 && !(seen("page=http:&site=REAL") && seen("page=https:&site=REAL"));
             ++tries) {
            usleep(50000);
        }
        ASSERT_TRUE(seen("page=http:&site=REAL") && seen("page=https:&site=REAL"))
            << readFile(reports()) << readFile(programLog());
        ASSERT_NE(readFile(reports()).find("127.0.0.2 HTTP/2.0 /\n"), std::string::npos) << readFile(reports());
    }

    void TearDown() override {
        for (const pid_t pid : browsers) {
            stopProgram(pid);
        }
        stopProgram(nginxPid);
        ConnectionEnding::TearDown();
    }

    // Starts a program in a process group of its own, its output into the
    // log shown when the test fails, its temporary files (Chromium's
    // org.chromium.Chromium.* folders) in the test's tmpfs rather than /tmp.
    pid_t startProgram(const std::vector<std::string>& words) const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("TMPDIR=")) {
                environment.emplace_back(*entry);
            }
        }
        environment.push_back("TMPDIR=" + scratch);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDWR);
            const int log = open(programLog().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(null, STDIN_FILENO);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            std::vector<char*> argv;
            for (const std::string& word : words) {
                argv.push_back(const_cast<char*>(word.c_str()));
            }
            argv.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        return pid;
    }

    static void stopProgram(pid_t pid) {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void expectBlockShown(const std::vector<std::string>& command);

    std::string reports() const { return scratch + "/reports.log"; }
    std::string programLog() const { return scratch + "/programs.log"; }
    bool seen(const std::string& report) const { return readFile(reports()).find(report) != std::string::npos; }

    static constexpr const char* chromium = "/usr/bin/chromium";
    static constexpr const char* nginx = "/usr/sbin/nginx";
    pid_t nginxPid = -1;
    std::vector<pid_t> browsers;
};

// Runs command (a block) while both pages show the real site: both must show
// the block within 2 s, while connections to other local addresses stay.
void OpenBrowser::expectBlockShown(const std::vector<std::string>& command) {
    Connection other = connectTo("127.0.0.3");
    Connection local = connectTo("127.0.0.1");
    const size_t before = readFile(reports()).size();
    const auto start = std::chrono::steady_clock::now();
    const Outcome result = run(command);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto blockedOn = [&](const std::string& pageProtocol) {
        return readFile(reports()).find("page=" + pageProtocol + "&site=BLOCKED", before) != std::string::npos;
    };
    while (!(blockedOn("http:") && blockedOn("https:")) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        usleep(20000);
    }
    EXPECT_TRUE(blockedOn("http:")) << "HTTP/1.1 keep-alive";
    EXPECT_TRUE(blockedOn("https:")) << "HTTP/2";
    std::cout << command.front() << ": the block shown on both pages after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    EXPECT_TRUE(stillOpen(other));
    EXPECT_TRUE(stillOpen(local));
    closeConnection(other);
    closeConnection(local);
}

TEST_F(OpenBrowser, ShowsTheBlockOfImproveAtOnce) {
    expectBlockShown({"improve"});
}

TEST_F(OpenBrowser, ShowsTheBlockAtTheEndOfABreakAtOnce) {
    expectBlockShown({"break", "--minutes", "0"});
}
