#include "dns_server.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

const char* const dnsmasq = "/usr/sbin/dnsmasq";

// Its command line: in the foreground, or as a daemon that returns once set up.
std::string commandOf(const Dnsmasq& server, bool foreground) {
    std::string command = std::string(dnsmasq) + (foreground ? " --keep-in-foreground" : "") +
                          " --conf-file=/dev/null --no-resolv --no-poll --local=/#/ --no-hosts"
                          " --user= --group= --listen-address=127.0.0.1 --bind-interfaces --port=53"
                          " --pid-file=" + server.pidFile;
    if (!server.hostsFile.empty()) {
        command += " --addn-hosts=" + server.hostsFile;
    }
    for (const std::string& record : server.records) {
        command += " --host-record=" + record;
    }
    return command + " < /dev/null >> " + server.log + " 2>&1";
}

// Stops the server the pid file names; done once it is gone (a zombie
// holds no port, whoever reaps it).
std::string stopCommandOf(const Dnsmasq& server) {
    return "if pid=$(cat " + server.pidFile + " 2> /dev/null); then\n"
           "  kill \"$pid\"\n"
           "  while state=$(cut -d' ' -f3 /proc/$pid/stat 2> /dev/null) && [ \"$state\" != Z ]; do\n"
           "    sleep 0.01\n"
           "  done\n"
           "fi\n";
}

// Whether it answers that the name is its own.
bool answers(const std::string& name) {
    return outputOf("dig +time=1 +tries=1 @127.0.0.1 " + name + " 2>&1").find("status: NOERROR") !=
           std::string::npos;
}

}  // namespace

void startDnsmasq(Dnsmasq& server, const std::string& known) {
    const std::string command = "exec " + commandOf(server, true);
    server.pid = fork();
    ASSERT_GE(server.pid, 0);
    if (server.pid == 0) {
        setpgid(0, 0);
        close_range(3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    // In the parent too, so that a stop that comes first still finds the group.
    setpgid(server.pid, server.pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answers(known)) {
        if (std::chrono::steady_clock::now() > deadline) {
            FAIL() << "dnsmasq does not answer for " << known;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string dnsmasqRestart(const Dnsmasq& server) {
    return stopCommandOf(server) + commandOf(server, false) + "\n";
}

void stopDnsmasq(Dnsmasq& server) {
    if (!server.pidFile.empty()) {
        // Best effort: a server that failed to start has nothing to stop.
        (void)!system(stopCommandOf(server).c_str());
    }
    if (server.pid > 0) {
        kill(-server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
    }
}

void WithDnsServer::SetUp() {
    SyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    SY_NEEDS_PROGRAMS(dnsmasq, "/usr/bin/dig");
}

void WithDnsServer::TearDown() {
    stopDnsmasq(dns);
    SyTest::TearDown();
}

void WithDnsServer::serveDns(const std::vector<std::string>& records) {
    dns.records = records;
    startDnsmasq(dns, records.front().substr(0, records.front().find(',')));
}

void WithDnsServer::resolveThroughDnsServer() {
    // The machine's resolv.conf may be a symlink into the /run the test replaced.
    unlink("/etc/resolv.conf");
    writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
}
