#include "dns_cache.h"

#include <string>

#include "child_process.h"
#include "fatal.h"

bool reportsActive(const ChildEnd& end, std::string_view output) {
    return !end.signaled && end.code == 0 && (output == "active" || output == "active\n");
}

namespace {

// A query that cannot run, or that a signal ends, is a failure; an inactive
// or unknown unit is only "not active".
bool serviceActive(const std::string& unit) {
    std::string output;
    const ChildEnd end = runChild({"systemctl", "is-active", unit}, &output);
    if (end.signaled) {
        fatal(endText(end));
    }
    return reportsActive(end, output);
}

void runAction(const std::vector<std::string>& argv) {
    const ChildEnd end = runChild(argv, nullptr);
    if (end.signaled || end.code != 0) {
        fatal(endText(end));
    }
}

}  // namespace

void resetDnsCache() {
    // Without a service manager (containers, systems without systemd)
    // neither caching service can be running, and nothing needs a reset.
    const bool manager = inPath("systemctl");
    const bool usingDnsmasq = manager && serviceActive("dnsmasq");
    const bool usingResolved = manager && serviceActive("systemd-resolved");
    if (usingDnsmasq) {
        runAction({"systemctl", "restart", "dnsmasq"});
    }
    if (usingResolved) {
        runAction({"resolvectl", "flush-caches"});
    }
}
