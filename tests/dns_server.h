// A real DNS server for end-to-end tests: a dnsmasq of the test's own on
// 127.0.0.1 port 53 of the tests' network namespace. It has no upstream
// server (every name it does not hold is unknown at once), reads no
// configuration and keeps the test's user and group (a user namespace has
// no other to change to).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox.h"

struct Dnsmasq {
    // "NAME,ADDRESS[,ADDRESS...]": the names it answers for.
    std::vector<std::string> records;
    // A hosts file whose names it answers for too, read when it starts (and
    // only then: a restart shows a change).
    std::string hostsFile;
    // Where it writes its pid; through it a restart finds the server to stop.
    std::string pidFile;
    std::string log = "/dev/null";  // its standard output and error
    pid_t pid = -1;                 // the test's child that runs it
};

// Starts the server as a child of the test, in a process group of its own,
// and waits until it answers for the name `known` (a test failure
// otherwise).
void startDnsmasq(Dnsmasq& server, const std::string& known);

// Shell commands that stop the server whose pid is in the pid file (and
// wait until it is gone), then start a new one as a daemon, as a service
// manager's restart does; they end once the new server is set up.
std::string dnsmasqRestart(const Dnsmasq& server);

// Stops the server, the test's child or one a restart started, and reaps
// the child.
void stopDnsmasq(Dnsmasq& server);

// A fixture with a DNS server: the test starts it with serveDns, and it
// stops with the test.
class WithDnsServer : public SyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts dns, with these records, waiting for the first one's name.
    void serveDns(const std::vector<std::string>& records);
    // Points the resolver of every program (/etc/resolv.conf) at it.
    static void resolveThroughDnsServer();

    Dnsmasq dns;
};
