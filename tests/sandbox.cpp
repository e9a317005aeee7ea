#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

const std::string originalHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";

namespace {

bool privateMounts = false;

void require(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + strerror(errno));
    }
}

}  // namespace

bool enterPrivateMounts(std::string& reason) {
    if (geteuid() != 0) {
        reason = "the end-to-end tests need root for a private mount namespace";
        return false;
    }
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        reason = std::string("no private mount namespace: ") + strerror(errno);
        return false;
    }
    privateMounts = true;
    return true;
}

std::string readFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0, "open " + path);
    std::string contents;
    char chunk[65536];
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
    for (size_t at = 0; at < contents.size();) {
        const ssize_t wrote = write(fd, contents.data() + at, contents.size() - at);
        require(wrote > 0, "write " + path);
        at += static_cast<size_t>(wrote);
    }
    require(fchmod(fd, mode) == 0, "chmod " + path);
    close(fd);
}

bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::string readUntil(int fd, const std::string& text, std::string seen) {
    char chunk[4096];
    while (text.empty() || seen.find(text) == std::string::npos) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        seen.append(chunk, static_cast<size_t>(got));
    }
    return seen;
}

void mountOverEtc(int& etcMounts, const std::string& source, const char* type, const std::string& data) {
    require(mount(source.c_str(), "/etc", type, 0, data.c_str()) == 0, "mount over /etc");
    ++etcMounts;
}

void SyTest::SetUp() {
    if (!privateMounts) {
        if (const char* ci = getenv("CI"); ci != nullptr && std::string(ci) == "true") {
            FAIL() << "the end-to-end tests must run under CI";
        }
        GTEST_SKIP() << "no private mount namespace (not root?)";
    }
    char dir[] = "/tmp/sy-e2e-XXXXXX";
    require(mkdtemp(dir) != nullptr, "mkdtemp");
    scratch = dir;
    require(mount("sy-e2e", scratch.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs");
    for (const char* sub : {"/upper", "/work", "/home", "/bin"}) {
        require(mkdir((scratch + sub).c_str(), 0755) == 0, "mkdir");
    }
    mountOverEtc(etcMounts, "overlay", "overlay",
                 "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work");
    writeFile("/etc/hosts", originalHosts);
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
    for (; etcMounts > 0; --etcMounts) {
        umount2("/etc", MNT_DETACH);
    }
    if (!scratch.empty()) {
        umount2(scratch.c_str(), MNT_DETACH);
        rmdir(scratch.c_str());
    }
}

void SyTest::stub(const std::string& name, const std::string& body) {
    writeFile(bin() + "/" + name,
              "#!/bin/sh\necho \"" + name + " $*\" >> " + log() + "\n" + body, 0755);
}

std::string SyTest::calls() const {
    return readFile(log());
}

Started SyTest::start(const std::vector<std::string>& args, const RunOptions& options) {
    int out[2] = {-1, -1};
    int err[2];
    require(options.stdoutFd >= 0 || pipe2(out, O_CLOEXEC) == 0, "pipe");
    require(pipe2(err, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> env = {
        "PATH=" + (options.path.empty() ? bin() + ":/usr/bin:/bin" : options.path)};
    if (!options.unsetHome) {
        env.push_back("HOME=" + options.home.value_or(home()));
    }
    if (options.tz != "-") {
        env.push_back("TZ=" + options.tz);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words = args;
    words.insert(words.begin(), "sy");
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
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        // Nothing of the test runner's own reaches sy.
        close_range(3, ~0U, 0);
        if (options.uid != 0) {
            if (setgroups(0, nullptr) < 0 || setgid(options.uid) < 0 || setuid(options.uid) < 0) {
                _exit(126);
            }
        }
        execve(syBinary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    Started child{pid, out[0], err[0]};
    if (options.stdoutFd < 0) {
        close(out[1]);
    }
    close(err[1]);
    return child;
}

Outcome SyTest::finish(Started& child) {
    Outcome result;
    if (child.out >= 0) {
        result.out = readUntil(child.out, "");
        close(child.out);
    }
    result.err = readUntil(child.err, "");
    close(child.err);
    int status = 0;
    require(waitpid(child.pid, &status, 0) == child.pid, "waitpid");
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Outcome SyTest::run(const std::vector<std::string>& args, const RunOptions& options) {
    Started child = start(args, options);
    return finish(child);
}
