// A real DNS server in front of the hosts file: dnsmasq serves the test's
// /etc/hosts on 127.0.0.1 (in the tests' private network namespace), the
// stand-in systemctl reports it active and really restarts it, and a real
// DNS client asks it. So a block shows in DNS answers only because sy
// restarted the server after changing the file.
#include <gtest/gtest.h>

#include <string>

#include "dns_server.h"
#include "expected_texts.h"

namespace {

class DnsServer : public WithDnsServer {
protected:
    void SetUp() override {
        WithDnsServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Only the hosts file answers.
        dns.hostsFile = "/etc/hosts";
        dns.pidFile = scratch + "/dnsmasq.pid";
        stub("systemctl",
             "case \"$*\" in\n"
             "  'is-active dnsmasq') echo active;;\n"
             "  'restart dnsmasq')\n" + dnsmasqRestart(dns) + ";;\n"
             "  *) echo inactive; exit 3;;\n"
             "esac\n");
        startDnsmasq(dns, "localhost");
    }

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
