// Real browsers keep pages of a blocked site open, and each must show the
// block. In the tests' network namespace a dnsmasq gives the site's
// addresses (10.23.0.2 and fd23::2, on an interface of their own, as a site
// on the network would be), nginx and Caddy serve the real site there and
// the block's page on 127.0.0.1, and each page reports to a third server
// (127.0.0.3) which site showed it, over which protocol. The browsers run as
// a user of their own where the tests run as root, with the list that
// user's, as a user runs `sudo sy improve`; their profiles, caches and
// temporary files stay in the test's scratch folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dns_server.h"

namespace {

const char* const nginx = "/usr/sbin/nginx";
const char* const caddy = "/usr/bin/caddy";
const char* const openssl = "/usr/bin/openssl";
const char* const certutil = "/usr/bin/certutil";
const char* const chromium = "/usr/bin/chromium";
const char* const firefox = "/usr/bin/firefox-esr";

// Who runs the browsers when the tests run as root.
constexpr uid_t browserUser = 4242;

// A page of the site kept open: its row in the reports, where it is, and
// the protocol the browser must reach it over.
struct Page {
    const char* row;
    const char* url;
    const char* protocol;
};

// The site's page: it reports its row (the URL's query), the protocol it
// came over and which server sent it, then loads itself again over the
// connection the browser keeps.
std::string page(const std::string& site) {
    return "<script>"
           "new Image().src = location.protocol + '//127.0.0.3/report?row=' + location.search.slice(1) +"
           " '&protocol=' + performance.getEntriesByType('navigation')[0].nextHopProtocol + '&site=" +
           site + "&at=' + Date.now();"
           "setTimeout(() => location.reload(), 200);"
           "</script>\n";
}

// A page that stays and keeps one request in flight: /slow, which the real
// site answers only after a second, the block's page at once. It reports
// the answer of each.
const std::string fetchingPage =
    "<script>"
    "const report = (site) => { new Image().src = location.protocol + '//127.0.0.3/report?row=' +"
    " location.search.slice(1) + '&protocol=fetch&site=' + site + '&at=' + Date.now(); };"
    "const pause = () => new Promise((done) => setTimeout(done, 100));"
    "(async () => { for (;;) {"
    " try { report(await (await fetch('/slow', {cache: 'no-store'})).text()); }"
    " catch (error) { report('failed'); }"
    " await pause(); } })();"
    "</script>\n";

// The pages every browser keeps open.
const std::vector<Page> pagesOverTcp = {
    {"keep-alive", "http://news.example.com:8080/?keep-alive", "http/1.1"},
    {"http2", "https://news.example.com:8443/?http2", "h2"},
    {"ipv6", "http://news6.example.com:8080/?ipv6", "http/1.1"},
    {"in-flight", "http://news.example.com:8080/fetch.html?in-flight", "fetch"},
    {"new-connection", "http://news.example.com:8081/?new-connection", "http/1.1"},
};

// Those and one over QUIC.
std::vector<Page> withQuic() {
    std::vector<Page> pages = pagesOverTcp;
    pages.push_back({"quic", "https://news.example.com/?quic", "h3"});
    return pages;
}

// A DNS message's answer to query: for news.example.com its IPv4 address,
// for news6.example.com its IPv6 one, for any other question none. Empty
// when query is no question.
std::string dnsAnswer(const std::string& query) {
    if (query.size() < 17) {
        return {};
    }
    size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
        const auto length = static_cast<unsigned char>(query[at]);
        name += (name.empty() ? "" : ".") + query.substr(at + 1, length);
        at += length + 1;
    }
    if (at + 5 > query.size()) {
        return {};
    }
    const int type = static_cast<unsigned char>(query[at + 1]) << 8 | static_cast<unsigned char>(query[at + 2]);
    std::string data;
    if (type == 1 && name == "news.example.com") {
        data = std::string("\x0a\x17\x00\x02", 4);
    } else if (type == 28 && name == "news6.example.com") {
        data = std::string("\xfd\x23\0\0\0\0\0\0\0\0\0\0\0\0\0\x02", 16);
    }
    std::string answer = query.substr(0, 2) + std::string("\x81\x80\x00\x01\x00", 5) +
                         (data.empty() ? '\0' : '\1') + std::string(4, '\0') + query.substr(12, at + 5 - 12);
    if (!data.empty()) {
        // The question's name, its type, IN, 300 s, the address.
        answer += std::string("\xc0\x0c\x00", 3) + static_cast<char>(type) + std::string("\x00\x01\x00\x00\x01\x2c\x00", 7) +
                  static_cast<char>(data.size()) + data;
    }
    return answer;
}

// Answers DNS queries POSTed over HTTP/1.x on 127.0.0.3:8054 (nginx hands
// it those that come over HTTPS to 8053), one a connection, counting
// those for the site's names, until listener is shut down.
void answerDnsOverHttp(int listener, std::atomic<int>& siteQueries) {
    for (int peer; (peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::string request;
        char buffer[4096];
        size_t headersEnd = std::string::npos;
        size_t length = 0;
        for (ssize_t got; (got = read(peer, buffer, sizeof buffer)) > 0;) {
            request.append(buffer, static_cast<size_t>(got));
            if (headersEnd == std::string::npos && (headersEnd = request.find("\r\n\r\n")) != std::string::npos) {
                const size_t field = request.find("ontent-Length: ");
                length = field < headersEnd ? std::stoul(request.substr(field + 15)) : 0;
            }
            if (headersEnd != std::string::npos && request.size() >= headersEnd + 4 + length) {
                break;
            }
        }
        const std::string query = headersEnd == std::string::npos ? "" : request.substr(headersEnd + 4, length);
        const std::string answer = dnsAnswer(query);
        if (answer.find("news") != std::string::npos) {
            ++siteQueries;
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                                     std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
        (void)!write(peer, response.data(), response.size());
        close(peer);
    }
}

}  // namespace

// The fixture: the site's addresses, DNS, a test CA and a certificate of
// the site's signed by it, nginx for the real site, the block's page and the
// reports; Caddy for the site over QUIC. A browser test starts its browsers
// on the pages.
class Browsers : public WithDnsServer {
protected:
    void SetUp() override {
        WithDnsServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SY_NEEDS_PROGRAMS("/usr/sbin/ip");
        SY_NEEDS_BROWSER(nginx, caddy, openssl, certutil);
        for (const char* command :
             {"ip link add sites type bridge", "ip addr add 10.23.0.2/32 dev sites",
              "ip -6 addr add fd23::2/128 dev sites nodad", "ip link set sites up",
              // Where the real site's /slow waits in vain for its upstream:
              // a neighbour that never answers, and is never found missing.
              "ip route add 10.23.1.9/32 dev sites",
              "ip neigh add 10.23.1.9 lladdr 02:00:00:00:00:09 dev sites nud permanent",
              // Chromium asks for IPv6 addresses only where a route could
              // reach the internet's.
              "ip -6 route add default dev sites"}) {
            ASSERT_EQ(system(command), 0) << command;
        }
        resolveThroughDnsServer();
        dns.log = programLog();
        ASSERT_NO_FATAL_FAILURE(serveDns({"news.example.com,10.23.0.2", "news6.example.com,fd23::2"}));
        user = asRealRoot() ? browserUser : geteuid();
        ASSERT_EQ(mkdir(userHome().c_str(), 0755), 0);
        ASSERT_EQ(chown(userHome().c_str(), user, user), 0);
        writeFile(userHome() + "/.serenodyne_distractors", "news.example.com\nnews6.example.com\n");
        ASSERT_EQ(chown((userHome() + "/.serenodyne_distractors").c_str(), user, user), 0);
        makeCertificates();
        serveSites();
    }

    void TearDown() override {
        for (const pid_t pid : browsers) {
            stopProgram(pid);
        }
        for (const pid_t pid : {caddyReal, caddyBlocked, nginxPid}) {
            stopProgram(pid);
        }
        if (!scratch.empty()) {
            (void)!system("ip link del sites 2> /dev/null");
        }
        WithDnsServer::TearDown();
    }

    // The test CA, and the sites' certificate signed by it.
    void makeCertificates() {
        const std::string at = scratch + "/";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        writeFile(at + "site.ext",
                  "subjectAltName=DNS:news.example.com,DNS:news6.example.com,IP:127.0.0.3\n"
                  "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
        for (const std::string& command :
             {"openssl req -x509" + key + " -days 2 -subj /CN=sy-test-CA -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign -keyout " + at + "ca-key.pem -out " + at + "ca.pem",
              "openssl req" + key + " -subj /CN=news.example.com -keyout " + at + "key.pem -out " + at + "site.csr",
              "openssl x509 -req -in " + at + "site.csr -CA " + at + "ca.pem -CAkey " + at +
                  "ca-key.pem -CAcreateserial -days 2 -extfile " + at + "site.ext -out " + at + "cert.pem"}) {
            ASSERT_EQ(system((command + " > /dev/null 2>&1").c_str()), 0) << command;
        }
    }

    // nginx: on 8080 HTTP/1.1 kept alive, on 8081 a new connection for each
    // load, on 8443 HTTP/2; the real site on its addresses, the block's page
    // on 127.0.0.1, the reports on 127.0.0.3 (logged, as the sites' are).
    // Caddy: HTTPS on 443 over QUIC, the real site and the block's page.
    void serveSites() {
        for (const char* site : {"REAL", "BLOCKED"}) {
            const std::string folder = scratch + "/" + site;
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            writeFile(folder + "/index.html", page(site));
            writeFile(folder + "/fetch.html", fetchingPage);
        }
        const std::string tls =
            " ssl_certificate " + scratch + "/cert.pem; ssl_certificate_key " + scratch + "/key.pem;";
        // A site's servers: kept alive on 8080 and 8443, closing each
        // connection on 8081.
        // The block's HTTP/1.1 on 8080 closes each connection too: where
        // nothing answers on 127.0.0.1, as where a blocked name is meant to
        // go nowhere, no browser keeps a connection there, and a kept one
        // to a local server nothing ends after lose.
        const auto server = [&](const std::vector<std::string>& addresses, const std::string& site,
                                const std::string& slow, bool plainKeptAlive) {
            std::string kept;
            std::string closing;
            for (const std::string& address : addresses) {
                const std::string plain = " listen " + address + ":8080;";
                kept += (plainKeptAlive ? plain : "") + " listen " + address + ":8443 ssl http2;";
                closing += (plainKeptAlive ? "" : plain) + " listen " + address + ":8081;";
            }
            const std::string body = tls + " root " + scratch + "/" + site + "; " + slow + " }\n";
            return "server {" + kept + " keepalive_timeout 600s;" + body + "server {" + closing +
                   " keepalive_timeout 0;" + body;
        };
        std::string config = "daemon off; master_process off; user root root; pid " + scratch +
                             "/nginx.pid; error_log " + scratch + "/nginx-error.log;\nevents {}\nhttp {\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            config += std::string(temp) + "_temp_path " + scratch + "/" + temp + ";\n";
        }
        // The real site's /slow asks an upstream that never answers, and
        // answers itself after a second.
        config += "log_format sites '$server_addr:$server_port $server_protocol $request_uri $status';\n"
                  "access_log " + reports() + " sites;\n"
                  "default_type text/html; add_header Cache-Control no-store; etag off; if_modified_since off;\n"
                  "keepalive_requests 1000000;\n" +
                  server({"10.23.0.2", "[fd23::2]"}, "REAL",
                         "location /slow { proxy_pass http://10.23.1.9; proxy_connect_timeout 1s;"
                         " error_page 504 =200 @late; } location @late { return 200 REAL; }", true) +
                  server({"127.0.0.1"}, "BLOCKED", "location /slow { return 200 BLOCKED; }", false) +
                  "server { listen 127.0.0.3:80; listen 127.0.0.3:443 ssl;" + tls +
                  " location / { return 204; } }\n"
                  // DNS over HTTPS, answered by the test's resolver on 8054.
                  "server { listen 127.0.0.3:8053 ssl http2;" + tls +
                  " location /dns-query { proxy_pass http://127.0.0.3:8054; } }\n}\n";
        writeFile(scratch + "/nginx.conf", config);
        writeFile(reports(), "");
        nginxPid = startProgram({nginx, "-c", scratch + "/nginx.conf", "-e", scratch + "/nginx-error.log"});
        caddyReal = startCaddy("10.23.0.2", "REAL");
        caddyBlocked = startCaddy("127.0.0.1", "BLOCKED");
    }

    pid_t startCaddy(const std::string& address, const std::string& site) {
        const std::string config = scratch + "/Caddyfile-" + site;
        writeFile(config, "{\n admin off\n auto_https off\n storage file_system " + scratch +
                              "/caddy-" + site + "\n servers {\n  protocols h1 h2 h3\n }\n}\n"
                              "https://news.example.com:443 {\n bind " + address + "\n tls " + scratch +
                              "/cert.pem " + scratch + "/key.pem\n root * " + scratch + "/" + site +
                              "\n header Cache-Control no-store\n file_server\n}\n");
        return startProgram({caddy, "run", "--adapter", "caddyfile", "--config", config},
                            {"HOME=" + scratch, "XDG_DATA_HOME=" + scratch + "/caddy-" + site,
                             "XDG_CONFIG_HOME=" + scratch + "/caddy-" + site});
    }

    // Starts a program in a process group of its own, its output into the
    // log shown when the test fails; as the browsers' user when asUser.
    pid_t startProgram(const std::vector<std::string>& words, const std::vector<std::string>& env = {},
                       bool asUser = false) const {
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC"};
        environment.insert(environment.end(), env.begin(), env.end());
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDWR);
            const int log = open(programLog().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(null, STDIN_FILENO);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            close_range(3, ~0U, 0);
            if (asUser && user != geteuid() &&
                (setgroups(0, nullptr) < 0 || setgid(user) < 0 || setuid(user) < 0)) {
                _exit(126);
            }
            std::vector<char*> argv;
            for (const std::string& word : words) {
                argv.push_back(const_cast<char*>(word.c_str()));
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (std::string& entry : environment) {
                envp.push_back(entry.data());
            }
            envp.push_back(nullptr);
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

    // A folder of the browsers' user's, new.
    std::string userFolder(const std::string& name) const {
        const std::string folder = userHome() + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        EXPECT_EQ(chown(folder.c_str(), user, user), 0);
        return folder;
    }

    // A browser's own folder, with its temporary folder, cache and
    // settings.
    std::string browserFolder(const std::string& name) const {
        const std::string own = userFolder(name);
        for (const char* sub : {"/tmp", "/cache", "/config"}) {
            userFolder(name + sub);
        }
        return own;
    }

    // The environment of a browser: the user's home, and the folders of
    // browserFolder.
    std::vector<std::string> browserEnvironment(const std::string& own) const {
        return {"HOME=" + userHome(), "TMPDIR=" + own + "/tmp", "XDG_CACHE_HOME=" + own + "/cache",
                "XDG_CONFIG_HOME=" + own + "/config", "LANG=C.UTF-8"};
    }

    // Runs certutil as the browsers' user, on the NSS database in folder.
    // In a user namespace that user is the test's own, and setpriv could not
    // clear the groups there (setgroups is denied): certutil runs as it is.
    void certutilAs(const std::string& folder, const std::string& words) {
        const std::string as = user == geteuid() ? "" : "setpriv --reuid=" + std::to_string(user) +
                                                            " --regid=" + std::to_string(user) + " --clear-groups ";
        const std::string command = as + certutil + " -d sql:" + folder + " " + words + " > /dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }

    // Waits until every page shows the real site over its protocol.
    void waitForRealSite(const std::vector<Page>& pages, std::chrono::seconds limit) {
        const auto start = std::chrono::steady_clock::now();
        const auto allReal = [&] {
            for (const Page& shown : pages) {
                if (!seen(shown, "REAL", 0)) {
                    return false;
                }
            }
            return true;
        };
        while (!allReal() && std::chrono::steady_clock::now() - start < limit) {
            usleep(50000);
        }
        for (const Page& shown : pages) {
            ASSERT_TRUE(seen(shown, "REAL", 0)) << shown.row << " over " << shown.protocol << "\n"
                                                << readFile(reports()) << readFile(programLog());
        }
    }

    // How the browsers' user runs sy: through sudo, where the tests run as
    // root.
    RunOptions asBrowsersUser() const {
        RunOptions options;
        options.home = userHome();
        if (user != geteuid()) {
            options.env = {"SUDO_UID=" + std::to_string(user), "SUDO_GID=" + std::to_string(user)};
        }
        return options;
    }

    // Runs command (a change of the block, as the browsers' user runs it
    // through sudo) while the pages show the other site: each must show site
    // (BLOCKED or REAL) within limit. Prints how long each took.
    void expectShown(const std::vector<std::string>& command, const std::vector<Page>& pages,
                     const std::string& site, std::chrono::milliseconds limit) {
        const RunOptions options = asBrowsersUser();
        const size_t before = readFile(reports()).size();
        const auto start = std::chrono::steady_clock::now();
        const Outcome result = run(command, options);
        ASSERT_EQ(result.status, 0) << result.err;
        // A page late for the limit is watched for 10 s more, to tell how
        // late.
        const auto watched = limit + std::chrono::seconds(10);
        std::vector<long long> shownAfter(pages.size(), -1);
        for (size_t left = pages.size(); left > 0 && std::chrono::steady_clock::now() - start < watched;) {
            usleep(20000);
            const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
            for (size_t at = 0; at < pages.size(); ++at) {
                if (shownAfter[at] < 0 && seen(pages[at], site, before)) {
                    shownAfter[at] = now;
                    --left;
                }
            }
        }
        for (size_t at = 0; at < pages.size(); ++at) {
            EXPECT_TRUE(shownAfter[at] >= 0 && shownAfter[at] <= limit.count())
                << pages[at].row << ": not " << site << " for " << limit.count() << " ms";
            // A fetch in flight that failed (Chromium's retry to 127.0.0.1,
            // which its Local Network Access check refuses) reports so.
            std::cout << command.front() << ", " << pages[at].row << ": "
                      << (shownAfter[at] < 0 ? "not " + site + " after " + std::to_string(watched.count())
                                             : site + " after " + std::to_string(shownAfter[at]))
                      << " ms" << (seen(pages[at], "failed", before) ? ", a fetch failed meanwhile" : "") << "\n";
        }
    }

    std::string userHome() const { return scratch + "/user"; }
    std::string reports() const { return scratch + "/reports.log"; }
    std::string programLog() const { return scratch + "/programs.log"; }
    // Whether the page reported that site, after the first `from` bytes of
    // the reports.
    bool seen(const Page& shown, const std::string& site, size_t from) const {
        return readFile(reports()).find(std::string("row=") + shown.row + "&protocol=" + shown.protocol +
                                            "&site=" + site + "&",
                                        from) != std::string::npos;
    }

    uid_t user = 0;
    pid_t nginxPid = -1;
    pid_t caddyReal = -1;
    pid_t caddyBlocked = -1;
    std::vector<pid_t> browsers;
};

// A real headless Chromium, one for each page kept open.
class OpenChromium : public Browsers {
protected:
    void SetUp() override {
        Browsers::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SY_NEEDS_BROWSER(chromium);
        // Chromium trusts the CA through the user's NSS database.
        userFolder(".pki");
        const std::string nss = userFolder(".pki/nssdb");
        certutilAs(nss, "-N --empty-password");
        certutilAs(nss, "-A -t C,, -n sy-test-CA -i " + scratch + "/ca.pem");
        for (const Page& shown : pages) {
            const std::string own = browserFolder("chromium-" + std::string(shown.row));
            std::vector<std::string> argv = {chromium, "--headless", "--disable-gpu", "--no-first-run",
                                             "--disable-background-networking", "--disable-component-update",
                                             "--disable-sync", "--user-data-dir=" + own + "/profile"};
            if (std::string(shown.protocol) == "h3") {
                argv.insert(argv.end(), {"--enable-quic", "--origin-to-force-quic-on=news.example.com:443"});
            } else {
                argv.push_back("--disable-quic");
            }
            // Its sandbox needs a user other than root.
            if (user == 0) {
                argv.push_back("--no-sandbox");
            }
            argv.push_back(shown.url);
            browsers.push_back(startProgram(argv, browserEnvironment(own), true));
        }
        waitForRealSite(pages, std::chrono::seconds(30));
    }

    const std::vector<Page> pages = withQuic();
};

TEST_F(OpenChromium, ShowsTheBlockOfImproveAtOnce) {
    expectShown({"improve"}, pages, "BLOCKED", std::chrono::seconds(2));
}

TEST_F(OpenChromium, ShowsTheBlockAtTheEndOfABreakAtOnce) {
    expectShown({"break", "--minutes", "0"}, pages, "BLOCKED", std::chrono::seconds(2));
}

// A real headless Firefox, one for each page kept open. It keeps the
// addresses it looked up for 60 s, and a connection ended before then it
// would open again to the real site: it shows a change of the block once
// sy's address event has made it flush them.
class OpenFirefox : public Browsers {
protected:
    void SetUp() override {
        Browsers::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SY_NEEDS_BROWSER(firefox);
        for (const Page& shown : pages) {
            const std::string own = browserFolder("firefox-" + std::string(shown.row));
            // Firefox makes no request from a profile folder it had to
            // create itself, and loads no page whose certificate it cannot
            // trace to a CA in the profile.
            const std::string profile = userFolder("firefox-" + std::string(shown.row) + "/profile");
            certutilAs(profile, "-N --empty-password");
            certutilAs(profile, "-A -t C,, -n sy-test-CA -i " + scratch + "/ca.pem");
            // HTTP/3 from the first load, and under the test's CA, which
            // Firefox otherwise takes for a middlebox's and keeps to HTTP/2.
            const std::string quic =
                std::string(shown.protocol) == "h3"
                    ? "user_pref(\"network.http.http3.enable\", true);\n"
                      "user_pref(\"network.http.http3.disable_when_third_party_roots_found\", false);\n"
                      "user_pref(\"network.http.http3.alt-svc-mapping-for-testing\", \"news.example.com;h3=:443\");\n"
                    : "user_pref(\"network.http.http3.enable\", false);\n";
            writeFile(profile + "/user.js",
                      quic + resolverPrefs +
                      "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                      "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                      "user_pref(\"app.update.disabledForTesting\", true);\n"
                      "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                      "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                      "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                      "user_pref(\"network.connectivity-service.enabled\", false);\n"
                      "user_pref(\"browser.safebrowsing.update.enabled\", false);\n");
            ASSERT_EQ(chown((profile + "/user.js").c_str(), user, user), 0);
            std::vector<std::string> environment = browserEnvironment(own);
            environment.push_back("MOZ_CRASHREPORTER_DISABLE=1");
            browsers.push_back(startProgram({firefox, "--headless", "--no-remote", "--profile", profile, shown.url},
                                            environment, true));
        }
        waitForRealSite(pages, std::chrono::seconds(60));
        // About a second after its start (later on a busy machine) Firefox
        // hears of the network's addresses itself and flushes its DNS
        // cache once; from then on it keeps what it looked up for a
        // minute, as a browser in use does.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }

    std::vector<Page> pages = withQuic();
    // How it resolves names: through the system's resolver alone.
    std::string resolverPrefs = "user_pref(\"network.trr.mode\", 5);\n";
};

TEST_F(OpenFirefox, ShowsTheBlockOfImproveAtOnce) {
    expectShown({"improve"}, pages, "BLOCKED", std::chrono::seconds(2));
}

TEST_F(OpenFirefox, ShowsTheBlockAtTheEndOfABreakAtOnce) {
    expectShown({"break", "--minutes", "0"}, pages, "BLOCKED", std::chrono::seconds(2));
}

TEST_F(OpenFirefox, ShowsTheSiteAgainAfterLoseAtOnce) {
    expectShown({"improve"}, pages, "BLOCKED", std::chrono::seconds(2));
    // The fetch in flight is left out: the real site answers it a second
    // late.
    std::vector<Page> loaded;
    std::copy_if(pages.begin(), pages.end(), std::back_inserter(loaded),
                 [](const Page& shown) { return std::string(shown.row) != "in-flight"; });
    expectShown({"lose"}, loaded, "REAL", std::chrono::seconds(2));
}

// Firefox with DNS over HTTPS first (TRR mode 2), from a DoH server of the
// test's own that knows only the site's real addresses; names it excludes
// from DoH (a row's) go to the system's resolver, and so to /etc/hosts.
class FirefoxOverDoh : public OpenFirefox {
protected:
    explicit FirefoxOverDoh(const std::string& excluded = "") {
        pages = {pagesOverTcp[0], pagesOverTcp[1], pagesOverTcp[2]};
        resolverPrefs = "user_pref(\"network.trr.mode\", 2);\n"
                        "user_pref(\"network.trr.uri\", \"https://127.0.0.3:8053/dns-query\");\n"
                        "user_pref(\"network.trr.allow-rfc1918\", true);\n"
                        "user_pref(\"network.trr.confirmationNS\", \"skip\");\n"
                        "user_pref(\"network.trr.useGET\", false);\n"
                        "user_pref(\"network.trr.excluded-domains\", \"" + excluded + "\");\n";
    }

    void SetUp() override {
        resolver = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(resolver, 0);
        const int on = 1;
        setsockopt(resolver, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(8054);
        where.sin_addr.s_addr = htonl(0x7f000003);
        ASSERT_EQ(bind(resolver, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0) << strerror(errno);
        ASSERT_EQ(listen(resolver, 64), 0);
        answering = std::thread(answerDnsOverHttp, resolver, std::ref(siteQueries));
        OpenFirefox::SetUp();
    }

    void TearDown() override {
        OpenFirefox::TearDown();
        if (resolver >= 0) {
            shutdown(resolver, SHUT_RDWR);
            answering.join();
            close(resolver);
        }
    }

    int resolver = -1;
    std::thread answering;
    std::atomic<int> siteQueries{0};
};

class FirefoxOverDohExcludingTheSite : public FirefoxOverDoh {
protected:
    FirefoxOverDohExcludingTheSite() : FirefoxOverDoh("news.example.com,news6.example.com") {}
};

// What Firefox asks over DoH no block reaches: the address event's flush
// leaves the answers it got over DoH in place (it keeps them for their TTL,
// here 300 s, and then asks the DoH server again), and it reads /etc/hosts
// for the names to leave out of DoH only as it starts. Past its cache's
// minute every page still shows the real site.
TEST_F(FirefoxOverDoh, SlowShowsNoBlockOfNamesItAsksOverDoh) {
    ASSERT_GT(siteQueries.load(), 0) << "Firefox asked the DoH server for none of the site's names";
    const size_t before = readFile(reports()).size();
    const int asked = siteQueries.load();
    ASSERT_EQ(run({"improve"}, asBrowsersUser()).status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(70));
    const size_t late = readFile(reports()).size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const Page& shown : pages) {
        EXPECT_FALSE(seen(shown, "BLOCKED", before)) << shown.row;
        EXPECT_TRUE(seen(shown, "REAL", late)) << shown.row;
    }
    std::cout << "questions for the site over DoH after the block: " << siteQueries.load() - asked << "\n";
}

// Names left out of DoH (network.trr.excluded-domains, or the
// DNSOverHTTPS policy's ExcludedDomains) go to the system's resolver: the
// block shows as without DoH.
TEST_F(FirefoxOverDohExcludingTheSite, ShowsTheBlockOfImproveAtOnce) {
    expectShown({"improve"}, pages, "BLOCKED", std::chrono::seconds(2));
}
