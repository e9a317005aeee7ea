// End-to-end tests run the real sy binary. The test process enters a
// private mount and network namespace at start (the network only loopback),
// and runs the tests in a PID namespace of their own, which ends with the
// process CTest started, killed or not, and takes along every process a
// test left: run by an ordinary user, inside a user namespace of its own
// whose root is that user (and no other uid is mapped); run by real root,
// without one. Each test mounts an overlay over /etc whose
// upper layer holds the test's own /etc/hosts (so the machine's is never
// touched), a home with the distractor list, and stand-in systemctl and
// resolvectl scripts first on PATH that log how they were called. Below
// those overlays /etc is read-only and /run a tmpfs of the namespace's, so
// that a sy that outlives its test's teardown cannot reach the machine's;
// /tmp, where each test's scratch folder is, is a tmpfs of the namespace's.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

// Enters the private namespaces; called once from main, before any thread
// starts. Returns false with a reason when this machine cannot (then the
// end-to-end tests skip, except under CI).
bool enterSandbox(std::string& reason);

// True when the tests run as real root, outside any user namespace: only then
// can a test run a process as a second real user.
bool asRealRoot();
// True under CI (CI=true), where no test may skip.
bool underCi();

// Starts a test that only real root can run, for the reason given. Inside a
// user namespace only its root exists, so the test skips there, and fails
// under CI instead.
#define SY_NEEDS_REAL_ROOT(why)                                         \
    do {                                                                \
        if (!asRealRoot()) {                                            \
            if (underCi()) {                                            \
                FAIL() << "needs root: " why " (CI)";                   \
            }                                                           \
            GTEST_SKIP() << "needs root: " why;                         \
        }                                                               \
    } while (0)

// Starts a test that runs a process as a second real user (RunOptions::uid: a
// user holding a lock, a caller through sudo).
#define SY_NEEDS_SECOND_USER() SY_NEEDS_REAL_ROOT("runs a second real user")

// Skips the test with its reason (fails it under CI) unless each of the
// programs named (full paths) can be run; the group of scripts/install-deps
// named installs them.
#define SY_NEEDS_PROGRAMS_OF(group, ...)                                                   \
    do {                                                                                   \
        for (const char* program_ : {__VA_ARGS__}) {                                       \
            if (access(program_, X_OK) != 0) {                                             \
                if (underCi()) {                                                           \
                    FAIL() << "no " << program_;                                           \
                }                                                                          \
                GTEST_SKIP() << "needs " << program_ << ": scripts/install-deps " group;   \
            }                                                                              \
        }                                                                                  \
    } while (0)
// Those of the `test` group, and those of the real-browser tests.
#define SY_NEEDS_PROGRAMS(...) SY_NEEDS_PROGRAMS_OF("test", __VA_ARGS__)
#define SY_NEEDS_BROWSER(...) SY_NEEDS_PROGRAMS_OF("browser", __VA_ARGS__)

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// How long a test waits for sy to end, or for a text from it: far beyond
// any run's time, so that only a hang reaches it.
constexpr std::chrono::seconds waitLimit{30};

struct RunOptions {
    std::chrono::seconds limit = waitLimit;  // sy is killed when it runs longer
    bool unsetHome = false;
    std::optional<std::string> home;  // HOME instead of the sandbox's own
    std::string path;        // PATH instead of the stand-ins' directory first
    std::string tz = "UTC";  // "-" leaves TZ unset
    uid_t uid = 0;           // run as this user and group when not 0 (SY_NEEDS_SECOND_USER)
    // Run as root but without any capability, so that file modes alone
    // decide, as they do for an ordinary user (see SyTest::withoutRights).
    bool powerless = false;
    bool ownGroup = false;   // a process group of its own, as a terminal job
    int stdoutFd = -1;       // standard output instead of a pipe
    int stderrFd = -1;       // standard error instead of a pipe (Outcome::err stays empty)
    int stdinFd = -1;        // standard input instead of /dev/null
    // A pseudo-terminal's device: standard input and output, and the
    // controlling terminal of a session of sy's own, whose foreground job
    // sy is (so that the terminal's Ctrl-C and Ctrl-\ reach it).
    int terminal = -1;
    std::vector<std::string> env;  // further NAME=VALUE entries
    std::vector<int> closed;       // of 0, 1 and 2: closed when sy starts
    std::vector<std::string> through;  // a program and its words that run sy, as sudo
};

struct Started {
    pid_t pid = -1;
    int out = -1;  // -1 when RunOptions::stdoutFd was given
    int err = -1;  // -1 when RunOptions::stderrFd was given
    std::chrono::steady_clock::time_point deadline;  // from RunOptions::limit
};

// The two ways sy ends. A failure: status 1 and standard error exactly one
// line, "YYYY/MM/DD HH:MM:SS " and the text. Success: status 0 and nothing
// on standard error. A mismatch is reported at the caller's line.
void expectFatal(const Outcome& result, const std::string& text,
                 std::source_location where = std::source_location::current());
void expectClean(const Outcome& result, std::source_location where = std::source_location::current());

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
bool exists(const std::string& path);
// What a shell command writes to standard output (of its standard error,
// only what it redirects there).
std::string outputOf(const std::string& command);

// Reads fd until text has appeared in what was read (with empty text: to
// the end), and returns all that was read; throws when that takes longer
// than limit.
std::string readUntil(int fd, const std::string& text, std::string seen = {},
                      std::chrono::seconds limit = waitLimit);

class SyTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs sy with args and waits for it. finish kills a child that is still
    // running at its deadline, and throws.
    Outcome run(const std::vector<std::string>& args, const RunOptions& options = {});
    Started start(const std::vector<std::string>& args, const RunOptions& options = {});
    static Outcome finish(Started& child);

    // Replaces a stand-in with a shell script of this body.
    void stub(const std::string& name, const std::string& body);
    // The calls the stand-ins logged, one per line.
    std::string calls() const;
    // Takes away the right to change /etc/hosts (its mode and that of /etc
    // lose every write bit) and returns the options that run sy powerless,
    // so that it meets the file as a user without rights does.
    static RunOptions withoutRights();

    void writeList(const std::string& contents) { writeFile(list(), contents); }
    std::string list() const { return home() + "/.serenodyne_distractors"; }
    std::string home() const { return scratch + "/home"; }
    std::string bin() const { return scratch + "/bin"; }
    std::string log() const { return scratch + "/calls"; }

    // Files of the test's own /etc beside its hosts file (name, contents),
    // set before SyTest::SetUp puts them in place.
    std::vector<std::pair<std::string, std::string>> ownEtc;
    std::string scratch;  // a tmpfs of the test's own
    int etcMounts = 0;    // mounts stacked on /etc by the test
    int runMounts = 0;    // mounts on /run: the test's own tmpfs and above
};

// The processes of sy's in this test's network namespace (the other tests
// run sy too, each in a namespace of its own).
std::vector<pid_t> processesOfSy();

// Mounts over /etc on top of the test's overlay; the fixture removes it.
void mountOverEtc(int& etcMounts, const std::string& source, const char* type, const std::string& data);

extern const std::string syBinary;
extern const std::string originalHosts;
