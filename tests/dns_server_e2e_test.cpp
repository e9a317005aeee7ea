// A real DNS server in front of the hosts file: dnsmasq serves the test's
// /etc/hosts on 127.0.0.1 (in the tests' private network namespace), the
// stand-in systemctl reports it active and really restarts it, and a real
// DNS client asks it. So a block shows in DNS answers only because sy
// restarted the server after changing the file.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "expected_texts.h"
#include "sandbox.h"

namespace {

const char* const dnsmasq = "/usr/sbin/dnsmasq";

class DnsServer : public SyTest {
protected:
    void SetUp() override {
        SyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SY_NEEDS_PROGRAMS(dnsmasq, "/usr/bin/dig");
        // Only the hosts file answers: no configuration, no upstream server,
        // every other name unknown at once. It keeps the test's user and
        // group (a user namespace has no other to change to).
        const std::string start = std::string(dnsmasq) +
                                  " --conf-file=/dev/null --no-resolv --no-poll --local=/#/"
                                  " --user= --group= --listen-address=127.0.0.1 --bind-interfaces"
                                  " --port=53 --pid-file=" + pidFile() +
                                  " < /dev/null > /dev/null 2>&1";
        writeFile(scratch + "/start-dnsmasq", "#!/bin/sh\nexec " + start + "\n", 0755);
        writeFile(scratch + "/stop-dnsmasq",
                  "#!/bin/sh\n"
                  "pid=$(cat " + pidFile() + " 2> /dev/null) || exit 0\n"
                  "kill \"$pid\"\n"
                  "# Gone once a zombie: the port is free then, whoever reaps it.\n"
                  "while state=$(cut -d' ' -f3 /proc/$pid/stat 2> /dev/null) && [ \"$state\" != Z ]; do\n"
                  "  sleep 0.01\n"
                  "done\n",
                  0755);
        stub("systemctl",
             "case \"$*\" in\n"
             "  'is-active dnsmasq') echo active;;\n"
             "  'restart dnsmasq') " + scratch + "/stop-dnsmasq && " + scratch + "/start-dnsmasq;;\n"
             "  *) echo inactive; exit 3;;\n"
             "esac\n");
        ASSERT_EQ(system((scratch + "/start-dnsmasq").c_str()), 0);
    }

    void TearDown() override {
        if (!scratch.empty()) {
            // Best effort: a server that failed to start has nothing to stop.
            (void)!system((scratch + "/stop-dnsmasq").c_str());
        }
        SyTest::TearDown();
    }

    std::string pidFile() const { return scratch + "/dnsmasq.pid"; }

    // The addresses the DNS server gives for a host, one a line.
    static std::string dnsAnswer(const std::string& host) {
        return outputOf("dig +short +time=2 +tries=1 @127.0.0.1 " + host + " A 2>&1");
    }
};

TEST_F(DnsServer, AnswersWhatTheHostsFileHoldsAfterEachCommand) {
    const std::string restart = expected::bothQueries + "systemctl restart dnsmasq\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string calls;   // what the stand-in service manager was asked
        std::string answer;  // for distractor.example afterwards
    } steps[] = {
        {{"lose"}, expected::lost, restart, ""},
        {{"improve"}, expected::improved, restart, "127.0.0.1\n"},
        {{"lose"}, expected::lost, restart, ""},
        {{"improve"}, expected::improved, restart, "127.0.0.1\n"},
        {{"break", "--minutes", "0"}, expected::commencing + expected::lost + expected::improved +
                                          expected::welcome,
         restart + restart, "127.0.0.1\n"},
    };
    EXPECT_EQ(dnsAnswer("distractor.example"), "");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[0]);
        writeFile(log(), "");
        const Outcome result = run(step.args);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(calls(), step.calls);
        EXPECT_EQ(dnsAnswer("distractor.example"), step.answer);
        EXPECT_EQ(dnsAnswer("second.example"), step.answer);
        EXPECT_EQ(dnsAnswer("localhost"), "127.0.0.1\n");
    }
}

}  // namespace
