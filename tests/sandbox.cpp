#include "sandbox.h"

#include "ending_rendezvous.h"

#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

const std::string originalHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";

namespace {

// Set by enterSandbox; while it is false, SetUp mounts nothing and skips the test, or fails it
// under CI.
bool privateMounts = false;
bool realRoot = false;
std::string sandboxMissing;  // why privateMounts is false

// The message takes its reason from errno, so ok should come straight from the call being checked.
void require(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + strerror(errno));
    }
}

// Writes one of the /proc/self files that set up a user namespace.
bool writeProc(const char* name, const std::string& text) {
    const int fd = open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The kernel accepts an id map in one write only, so a short write is a failure and is not
    // continued.
    const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && wrote;
}

// Makes this process the root of a new user namespace that maps only its
// own uid and gid. Every other uid (real root's among them) stays unmapped:
// files they own are files without rights, whatever their mode.
bool enterUserNamespace(std::string& reason) {
    // Both ids are read before unshare, because in the new namespace they show as the overflow id
    // until a map exists. For uid 1000 the map line becomes "0 1000 1": uid 0 inside is 1000
    // outside, for a range of one.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // With the flags combined, the kernel creates the user namespace first, so the other two
    // belong to it and this process may mount in them.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) < 0) {
        reason = std::string("no user namespace (") + strerror(errno) +
                 "); run the tests as root: sudo make check BUILD=build-root";
        return false;
    }
    // An unprivileged map of the gid needs setgroups denied first.
    if (!writeProc("/proc/self/setgroups", "deny") ||
        !writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        reason = std::string("cannot map the user namespace: ") + strerror(errno);
        return false;
    }
    return true;
}

// In the child before exec: drops every capability for good, so that sy,
// though its uid is 0, has only the rights the file modes give.
void dropCapabilities() {
    // NOROOT stops execve from giving uid 0 its capabilities back, and the locked bits keep that
    // from being undone.
    const int secure = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                       SECBIT_NO_SETUID_FIXUP_LOCKED;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    // The securebits come first, since setting them needs a capability that capset then removes.
    if (prctl(PR_SET_SECUREBITS, secure) < 0 || syscall(SYS_capset, &header, none) < 0) {
        // _exit leaves out the exit handlers and stream buffers that the forked child inherited
        // from the test runner.
        _exit(126);
    }
}

// Brings up the loopback interface of a new network namespace, the only one
// it has: servers a test starts there reach nothing beyond 127.0.0.1.
bool loopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return up;
}

// Below every test's own overlay, /etc is a read-only view of the
// machine's, and /run a tmpfs of the namespace's. A sy that a failed test
// left running outlives its overlay: it must then find a hosts file it
// cannot change, not the machine's. A remount in a user namespace must keep
// the flags the mount has, so they are carried over.
bool guardMachineFiles() {
    struct statvfs etc {};
    if (statvfs("/etc", &etc) < 0 || mount("/etc", "/etc", nullptr, MS_BIND | MS_REC, nullptr) < 0) {
        return false;
    }
    unsigned long kept = 0;
    for (const auto& [from, to] : {std::pair{ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV},
                                  {ST_NOEXEC, MS_NOEXEC}, {ST_NOATIME, MS_NOATIME},
                                  {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}}) {
        if ((etc.f_flag & from) != 0) {
            kept |= to;
        }
    }
    return mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) == 0 &&
           mount("sy-base-run", "/run", "tmpfs", 0, "mode=0755") == 0;
}

// Ends the process as a child's status says it ended: the same exit status,
// or 128 + the signal.
[[noreturn]] void endAs(int status) {
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Waits for child and ends as it ended; the tests' process does this and
// nothing else once it has started the PID namespace's first process.
[[noreturn]] void waitAndEndAs(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(125);
        }
    }
    endAs(status);
}

// Everything a test starts ends with the tests however they end (a kill
// -9 at CTest's time limit included): the tests run in a PID namespace of
// their own, whose first process is killed with the process CTest started
// (its death signal), and whose end takes every other process in it with
// it, a server the test left, a daemon, a browser's renderers, sy's ending
// process. That first process only reaps: the orphans a test leaves come
// to it, not to the tests, whose waits stay their own, and none of them
// stays a zombie that a look through /proc would take for a process still
// running. Only the tests' process returns; the /proc mounted for it
// shows the processes of the namespace, with the ids it knows them by.
// Where /proc cannot be mounted, reason says why.
void enterPidNamespace(std::string& reason) {
    if (unshare(CLONE_NEWPID) < 0) {
        reason = std::string("no PID namespace: ") + strerror(errno);
        return;
    }
    // Open in the tests' process until it ends: its end reads as a hang-up
    // (a parent outside the namespace has no id inside it to compare).
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) < 0) {
        reason = std::string("cannot start the PID namespace: ") + strerror(errno);
        return;
    }
    const pid_t first = fork();
    if (first < 0) {
        reason = std::string("cannot start the PID namespace: ") + strerror(errno);
        return;
    }
    if (first > 0) {
        close(alive[0]);
        waitAndEndAs(first);
    }
    close(alive[1]);
    pollfd parent{alive[0], POLLIN, 0};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || poll(&parent, 1, 0) != 0) {
        _exit(125);
    }
    close(alive[0]);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        reason = std::string("cannot mount /proc of the tests' PID namespace: ") + strerror(errno);
    }
    const pid_t tests = fork();
    if (tests < 0) {
        _exit(125);
    }
    if (tests == 0) {
        return;
    }
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == tests) {
            endAs(status);
        }
        if (ended < 0 && errno != EINTR) {
            _exit(125);
        }
    }
}

// The folder right below /tmp that path lies in, such as "/tmp/clone" for
// "/tmp/clone/build/sy"; empty when path is not below /tmp.
std::string folderBelowTmp(const std::string& path) {
    if (path.rfind("/tmp/", 0) != 0 || path.size() == 5) {
        return {};
    }
    return path.substr(0, path.find('/', 5));
}

// Mounts a tmpfs of the namespace's over /tmp. A build or source tree that
// lies in the machine's /tmp (a clone made with mktemp -d) is bound back
// into it, so that the tests still reach sy, the shims and their scripts.
bool mountOwnTmp() {
    char exe[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    char* cwd = getcwd(nullptr, 0);
    std::vector<std::string> kept;
    for (const std::string& path : {std::string(SY_BINARY), std::string(exe, length > 0 ? length : 0),
                                    std::string(cwd != nullptr ? cwd : "")}) {
        const std::string folder = folderBelowTmp(path);
        if (!folder.empty() && std::find(kept.begin(), kept.end(), folder) == kept.end()) {
            kept.push_back(folder);
        }
    }
    free(cwd);
    const int machineTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (machineTmp < 0 || mount("sy-tmp", "/tmp", "tmpfs", 0, "mode=1777") < 0) {
        return false;
    }
    bool bound = true;
    for (const std::string& folder : kept) {
        const std::string from = "/proc/self/fd/" + std::to_string(machineTmp) + folder.substr(4);
        bound = bound && mkdir(folder.c_str(), 0755) == 0 &&
                mount(from.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    close(machineTmp);
    return bound;
}

bool enterNamespaces(std::string& reason) {
    if (!realRoot && !enterUserNamespace(reason)) {
        return false;
    }
    if ((realRoot && unshare(CLONE_NEWNS | CLONE_NEWNET) < 0) ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        reason = std::string("no private mount and network namespace: ") + strerror(errno);
        return false;
    }
    if (!loopbackUp()) {
        reason = std::string("no loopback interface: ") + strerror(errno);
        return false;
    }
    if (!guardMachineFiles()) {
        reason = std::string("cannot make /etc read-only below the tests: ") + strerror(errno);
        return false;
    }
    // The tests' folders go into a /tmp of the namespace's: a run killed
    // half-way leaves nothing in the machine's.
    if (!mountOwnTmp()) {
        reason = std::string("cannot mount a /tmp of the tests' own: ") + strerror(errno);
        return false;
    }
    enterPidNamespace(reason);
    return reason.empty();
}

}  // namespace

bool enterSandbox(std::string& reason) {
    // Must be read before the namespaces are entered: afterwards the effective uid is 0 in both
    // cases.
    realRoot = geteuid() == 0;
    privateMounts = enterNamespaces(reason);
    sandboxMissing = reason;
    return privateMounts;
}

bool asRealRoot() {
    return privateMounts && realRoot;
}

bool underCi() {
    const char* ci = getenv("CI");
    // Only the exact word counts, so CI=1 is treated as a local run.
    return ci != nullptr && std::string(ci) == "true";
}

namespace {

// Whether err is one report line: "YYYY/MM/DD HH:MM:SS " then text.
bool isReport(const std::string& err, const std::string& text) {
    // A '0' in the shape stands for any digit and every other character for itself; ranges are not
    // checked, so hour 99 would pass.
    constexpr std::string_view shape = "0000/00/00 00:00:00 ";
    // The exact length rules out further lines and keeps the index below inside err: with a
    // 20-character prefix, a text of 5 characters needs 26, newline included.
    if (err.size() != shape.size() + text.size() + 1 || !err.ends_with(text + "\n")) {
        return false;
    }
    for (size_t at = 0; at < shape.size(); ++at) {
        const bool digit = err[at] >= '0' && err[at] <= '9';
        if (shape[at] == '0' ? !digit : err[at] != shape[at]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void expectFatal(const Outcome& result, const std::string& text, std::source_location where) {
    // The trace makes a failure name the place given by where as well as the line in this helper.
    const testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "expectFatal");
    EXPECT_TRUE(isReport(result.err, text)) << "standard error: [" << result.err << "]\nexpected: ["
                                            << "YYYY/MM/DD HH:MM:SS " << text << "\n]";
    EXPECT_EQ(result.status, 1);
}

void expectClean(const Outcome& result, std::source_location where) {
    const testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "expectClean");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

std::string readFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0, "open " + path);
    std::string contents;
    char chunk[65536];
    // Reads to end of file without asking for the size first, because files under /proc report a
    // size of zero.
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        require(got >= 0, "read " + path);
        if (got == 0) {
            break;
        }
        contents.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return contents;
}

void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    require(fd >= 0, "open " + path);
    // A write may be partial, so each round continues at the first unwritten byte. Empty contents
    // skip the loop and leave a truncated file.
    for (size_t at = 0; at < contents.size();) {
        const ssize_t wrote = write(fd, contents.data() + at, contents.size() - at);
        require(wrote > 0, "write " + path);
        at += static_cast<size_t>(wrote);
    }
    // open applies its mode only to a file it creates, and reduces it by the umask; this sets the
    // exact mode in both cases.
    require(fchmod(fd, mode) == 0, "chmod " + path);
    close(fd);
}

// Returns standard output only; the command's exit status is dropped.
std::string outputOf(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    require(pipe != nullptr, "popen " + command);
    std::string output;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    pclose(pipe);
    return output;
}

bool exists(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

namespace {

// readUntil up to a point in time.
std::string readBefore(int fd, const std::string& text, std::string seen,
                       std::chrono::steady_clock::time_point deadline) {
    char chunk[4096];
    // An empty text never counts as found, so the loop then runs to end of file.
    while (text.empty() || seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // A negative timeout would make poll wait without limit, so a deadline already past
        // becomes 0, which still picks up data that is ready.
        const int polled = poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        // The time left is computed anew after a signal, so interruptions do not extend the
        // deadline.
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        require(polled >= 0, "poll");
        if (polled == 0) {
            throw std::runtime_error("waited in vain for " +
                                     (text.empty() ? "the end" : "\"" + text + "\"") +
                                     "; read so far: \"" + seen + "\"");
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // End of file and a read error both end the wait without an exception, so the result may
        // lack the text.
        if (got <= 0) {
            break;
        }
        seen.append(chunk, static_cast<size_t>(got));
    }
    return seen;
}

}  // namespace

// Bytes that arrive in the same read after text are returned too, so a caller joins this result
// with what finish reads later.
std::string readUntil(int fd, const std::string& text, std::string seen, std::chrono::seconds limit) {
    return readBefore(fd, text, std::move(seen), std::chrono::steady_clock::now() + limit);
}

void mountOverEtc(int& etcMounts, const std::string& source, const char* type, const std::string& data) {
    require(mount(source.c_str(), "/etc", type, 0, data.c_str()) == 0,
            std::string("mount a ") + type + " over the test's /etc");
    ++etcMounts;
}

namespace {

// Copies the tree at from into to, as far as it can be read: what this
// namespace may not read (a file of an unmapped owner's, mode 0600) is left
// out, as the test's sy and tools need none of it.
void copyReadable(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::create_directories(to, ignored);
    for (fs::recursive_directory_iterator entry(from, fs::directory_options::skip_permission_denied,
                                                ignored);
         entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
        const fs::path target = to / fs::relative(entry->path(), from, ignored);
        if (entry->is_symlink(ignored)) {
            fs::copy_symlink(entry->path(), target, ignored);
        } else if (entry->is_directory(ignored)) {
            fs::create_directory(target, ignored);
        } else if (entry->is_regular_file(ignored)) {
            fs::copy_file(entry->path(), target, ignored);
        }
    }
}

// The test's own /etc: an overlay whose upper layer, filled before the
// mount, holds the test's files over the machine's. Where overlayfs refuses
// one more layer (it stacks two deep, and / or /etc may be an overlay
// already, as in a container), a copy of the machine's /etc on the test's
// tmpfs with the same files over it, bound onto /etc.
void mountOwnEtc(int& etcMounts, const std::string& scratch) {
    const std::string layers =
        "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    if (mount("overlay", "/etc", "overlay", 0, layers.c_str()) == 0) {
        ++etcMounts;
        return;
    }
    require(errno == EINVAL, "mount an overlay over /etc");
    const std::string copy = scratch + "/etc-copy";
    copyReadable("/etc", copy);
    for (const auto& entry : std::filesystem::directory_iterator(scratch + "/upper")) {
        const std::string name = entry.path().filename();
        unlink((copy + "/" + name).c_str());
        writeFile(copy + "/" + name, readFile(entry.path()));
    }
    require(mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0,
            "mount a copy of /etc where overlayfs refused one more layer over it");
    ++etcMounts;
}

}  // namespace

void SyTest::SetUp() {
    if (!privateMounts) {
        if (underCi()) {
            FAIL() << "the end-to-end tests must run under CI: " << sandboxMissing;
        }
        GTEST_SKIP() << sandboxMissing;
    }
    char dir[] = "/tmp/sy-e2e-XXXXXX";
    require(mkdtemp(dir) != nullptr, "mkdtemp");
    scratch = dir;
    require(mount("sy-e2e", scratch.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs");
    for (const char* sub : {"/upper", "/work", "/home", "/bin"}) {
        require(mkdir((scratch + sub).c_str(), 0755) == 0, "mkdir");
    }
    // The test's own hosts file goes into the upper layer before the mount:
    // the machine's, below it, may belong to a uid this namespace lacks.
    writeFile(scratch + "/upper/hosts", originalHosts);
    for (const auto& [name, contents] : ownEtc) {
        writeFile(scratch + "/upper/" + name, contents);
    }
    mountOwnEtc(etcMounts, scratch);
    // sy's lock lives under /run: each test gets a /run of its own.
    require(mount("sy-run", "/run", "tmpfs", 0, "mode=0755") == 0, "mount tmpfs on /run");
    ++runMounts;
    writeFile(log(), "");
    writeList("distractor.example\nsecond.example\n");
    // Both services inactive, as where systemd runs without them; the
    // actions print to show that nothing of a child reaches the user.
    stub("systemctl",
         "case \"$1\" in is-active) echo inactive; echo noise >&2; exit 3;; esac\n"
         "echo noise; echo noise >&2\n");
    stub("resolvectl", "echo noise; echo noise >&2\n");
}

void SyTest::TearDown() {
    // The connection ending of the test's last block would otherwise go on
    // for a minute after it.
    stopEndings();
    for (; etcMounts > 0; --etcMounts) {
        umount2("/etc", MNT_DETACH);
    }
    for (; runMounts > 0; --runMounts) {
        umount2("/run", MNT_DETACH);
    }
    if (!scratch.empty()) {
        umount2(scratch.c_str(), MNT_DETACH);
        rmdir(scratch.c_str());
    }
}

// The script logs its name and arguments before body runs, so a call is recorded even if body
// exits early. Running "systemctl is-active x" appends that same line.
void SyTest::stub(const std::string& name, const std::string& body) {
    writeFile(bin() + "/" + name,
              "#!/bin/sh\necho \"" + name + " $*\" >> " + log() + "\n" + body, 0755);
}

std::string SyTest::calls() const {
    return readFile(log());
}

RunOptions SyTest::withoutRights() {
    require(chmod("/etc", 0555) == 0, "chmod /etc");
    require(chmod("/etc/hosts", 0444) == 0, "chmod /etc/hosts");
    RunOptions options;
    // The modes above bind root only once its capabilities are gone.
    options.powerless = true;
    return options;
}

Started SyTest::start(const std::vector<std::string>& args, const RunOptions& options) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    require(options.stdoutFd >= 0 || pipe2(out, O_CLOEXEC) == 0, "pipe");
    require(options.stderrFd >= 0 || pipe2(err, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> env = {
        "PATH=" + (options.path.empty() ? bin() + ":/usr/bin:/bin" : options.path)};
    if (!options.unsetHome) {
        env.push_back("HOME=" + options.home.value_or(home()));
    }
    if (options.tz != "-") {
        env.push_back("TZ=" + options.tz);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words = args;
    words.insert(words.begin(), options.through.empty() ? "sy" : syBinary);
    words.insert(words.begin(), options.through.begin(), options.through.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    require(pid >= 0, "fork");
    if (pid == 0) {
        if (options.ownGroup) {
            setpgid(0, 0);
        }
        dup2(options.stdoutFd >= 0 ? options.stdoutFd : out[1], STDOUT_FILENO);
        dup2(options.stderrFd >= 0 ? options.stderrFd : err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(options.stdinFd >= 0 ? options.stdinFd : null, STDIN_FILENO);
        if (options.terminal >= 0) {
            setsid();
            ioctl(options.terminal, TIOCSCTTY, 0);
            dup2(options.terminal, STDIN_FILENO);
            dup2(options.terminal, STDOUT_FILENO);
        }
        // Nothing of the test runner's own reaches sy.
        close_range(3, ~0U, 0);
        for (const int fd : options.closed) {
            close(fd);
        }
        if (options.uid != 0) {
            if (setgroups(0, nullptr) < 0 || setgid(options.uid) < 0 || setuid(options.uid) < 0) {
                _exit(126);
            }
        }
        if (options.powerless) {
            dropCapabilities();
        }
        execve(options.through.empty() ? syBinary.c_str() : argv[0], argv.data(), envp.data());
        _exit(127);
    }
    Started child{pid, out[0], err[0], std::chrono::steady_clock::now() + options.limit};
    if (options.stdoutFd < 0) {
        close(out[1]);
    }
    if (options.stderrFd < 0) {
        close(err[1]);
    }
    return child;
}

Outcome SyTest::finish(Started& child) {
    Outcome result;
    try {
        if (child.out >= 0) {
            result.out = readBefore(child.out, "", {}, child.deadline);
        }
        if (child.err >= 0) {
            result.err = readBefore(child.err, "", {}, child.deadline);
        }
    } catch (const std::runtime_error& late) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        if (child.out >= 0) {
            close(child.out);
        }
        if (child.err >= 0) {
            close(child.err);
        }
        throw std::runtime_error(std::string("sy did not end in time: ") + late.what());
    }
    if (child.out >= 0) {
        close(child.out);
    }
    if (child.err >= 0) {
        close(child.err);
    }
    int status = 0;
    require(waitpid(child.pid, &status, 0) == child.pid, "waitpid");
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Blocks until sy ends; a test that acts while sy runs calls start and finish itself.
Outcome SyTest::run(const std::vector<std::string>& args, const RunOptions& options) {
    Started child = start(args, options);
    return finish(child);
}

// The processes of sy's in this test's network namespace (the other tests
// run sy too, each in a namespace of its own).
std::vector<pid_t> processesOfSy() {
    std::vector<pid_t> found;
    struct stat ownNet {};
    if (stat("/proc/self/ns/net", &ownNet) < 0) {
        return found;
    }
    char exe[4096];
    DIR* proc = opendir("/proc");
    for (const dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        struct stat net {};
        const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
        if (length <= 0 || stat(("/proc/" + pid + "/ns/net").c_str(), &net) < 0 || net.st_ino != ownNet.st_ino) {
            continue;
        }
        // A zombie or a process gone meanwhile has no exe.
        const std::string path(exe, static_cast<size_t>(length));
        if (path == syBinary || path == syBinary + " (deleted)") {
            found.push_back(std::stoi(pid));
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}
