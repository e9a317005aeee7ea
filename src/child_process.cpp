#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fatal.h"
#include "files.h"

namespace {

// The program to run for name: the first "dir/name" along PATH that is not
// a directory and has an execute bit; else the first that is not a
// directory, which then fails to start with the system's reason; else empty.
// Only absolute entries count: an empty or relative one would run whatever
// lies in the current directory, as root.
std::string findInPath(std::string_view name) {
    const char* path = getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    std::string unrunnable;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string candidate(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (candidate.empty() || candidate.front() != '/') {
            continue;
        }
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        struct stat status {};
        if (stat(candidate.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
            continue;
        }
        if ((status.st_mode & 0111) != 0) {
            return candidate;
        }
        if (unrunnable.empty()) {
            unrunnable = candidate;
        }
    }
    return unrunnable;
}

// In the child between fork and exec only async-signal-safe calls are
// made; a failure there is sent up the report pipe as its errno.
[[noreturn]] void failChild(int report, int error) {
    (void)!write(report, &error, sizeof error);
    _exit(127);
}

// Opens the null device at fd, or fails the child.
void nullAt(int fd, int flags, int report) {
    const int null = open("/dev/null", flags | O_CLOEXEC);
    if (null < 0 || dup2(null, fd) < 0) {
        failChild(report, errno);
    }
}

// The child's own set-up, then exec. A process group of its own comes
// first: until then a signal to sy's group (Ctrl-C at the terminal)
// reaches the child too, and stays pending under the blocked mask it
// starts with (defaultSignals discards it).
[[noreturn]] void startChild(const char* path, char* const* arguments, int outputEnd,
                             int report) {
    if (setpgid(0, 0) < 0) {
        failChild(report, errno);
    }
    if (const int error = defaultSignals(); error != 0) {
        failChild(report, error);
    }
    nullAt(STDIN_FILENO, O_RDONLY, report);
    if (outputEnd >= 0) {
        if (dup2(outputEnd, STDOUT_FILENO) < 0) {
            failChild(report, errno);
        }
    } else {
        nullAt(STDOUT_FILENO, O_WRONLY, report);
    }
    nullAt(STDERR_FILENO, O_WRONLY, report);
    execve(path, arguments, environ);
    failChild(report, errno);
}

// Starts path with argv: standard input from the null device, standard
// output into outputEnd (or the null device when it is -1), standard error
// to the null device; every other descriptor of sy is close-on-exec.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv, int outputEnd) {
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) < 0) {
        fatal("pipe2: " + errorText(errno));
    }
    const pid_t child = forkChild(-1, [&] {
        startChild(path.c_str(), arguments.data(), outputEnd, report[1]);
    });
    closeOrDie(report[1]);
    // Nothing arrives when the exec succeeds: the pipe closes with it.
    int error = 0;
    const ssize_t got = read(report[0], &error, sizeof error);
    if (got < 0) {
        fatal("read: " + errorText(errno));
    }
    closeOrDie(report[0]);
    if (got > 0) {
        (void)waitChild(child);
        fatal("fork/exec " + path + ": " + errorText(error));
    }
    return child;
}


}  // namespace

pid_t tryForkBlocked() {
    // Blocked across the fork, so that sy's handlers never run in the child.
    sigset_t all;
    sigset_t before;
    if (sigfillset(&all) < 0 || sigprocmask(SIG_SETMASK, &all, &before) < 0) {
        fatal("sigprocmask: " + errorText(errno));
    }
    const pid_t child = fork();
    if (child == 0) {
        return 0;
    }
    const int forkError = errno;
    if (sigprocmask(SIG_SETMASK, &before, nullptr) < 0) {
        fatal("sigprocmask: " + errorText(errno));
    }
    errno = forkError;
    return child;
}

namespace {

ChildEnd endOf(int status) {
    ChildEnd end;
    if (WIFSIGNALED(status)) {
        end.signaled = true;
        end.code = WTERMSIG(status);
        end.coreDumped = WCOREDUMP(status);
    } else {
        end.code = WEXITSTATUS(status);
    }
    return end;
}

}  // namespace

ChildEnd waitChild(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
        fatal("waitpid: " + errorText(errno));
    }
    return endOf(status);
}

namespace {

timespec monotonicNow() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) < 0) {
        fatal("clock_gettime: " + errorText(errno));
    }
    return now;
}

}  // namespace

timespec deadlineIn(long long milliseconds) {
    timespec deadline = monotonicNow();
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

int millisecondsUntil(const timespec& deadline) {
    const timespec now = monotonicNow();
    const long long left = (deadline.tv_sec - now.tv_sec) * 1000LL +
                           (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<ChildEnd> waitChildUntil(pid_t child, const timespec& deadline) {
    // The process descriptor becomes readable once the child has ended.
    // By syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (ended < 0) {
        fatal("pidfd_open: " + errorText(errno));
    }
    pollfd ready{ended, POLLIN, 0};
    int count = 0;
    while ((count = poll(&ready, 1, millisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (count < 0) {
        fatal("poll: " + errorText(errno));
    }
    closeOrDie(ended);
    if (count == 0) {
        return std::nullopt;
    }
    int status = 0;
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got < 0) {
        fatal("waitpid: " + errorText(errno));
    }
    if (got == 0) {
        return std::nullopt;
    }
    return endOf(status);
}

bool inPath(std::string_view name) {
    return !findInPath(name).empty();
}

std::string endText(const ChildEnd& end) {
    if (!end.signaled) {
        return "exit status " + std::to_string(end.code);
    }
    return "signal: " + signalText(end.code) + (end.coreDumped ? " (core dumped)" : "");
}

ChildEnd runChild(const std::vector<std::string>& argv, std::string* output) {
    const std::string path = findInPath(argv[0]);
    if (path.empty()) {
        fatal("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }
    if (output == nullptr) {
        return waitChild(spawn(path, argv, -1));
    }
    int pipeEnds[2] = {-1, -1};
    if (pipe2(pipeEnds, O_CLOEXEC) < 0) {
        fatal("pipe2: " + errorText(errno));
    }
    const pid_t child = spawn(path, argv, pipeEnds[1]);
    closeOrDie(pipeEnds[1]);
    // Everything the child writes, until it closes its end.
    if (const int error = readToEnd(pipeEnds[0], *output); error != 0) {
        fatal("read " + argv[0] + " output: " + errorText(error));
    }
    closeOrDie(pipeEnds[0]);
    return waitChild(child);
}

int defaultSignals() {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        // EINVAL: one of the C library's own signals, which it keeps.
        if ((sigaction(signal, &ignored, nullptr) < 0 || sigaction(signal, &byDefault, nullptr) < 0) &&
            errno != EINVAL) {
            return errno;
        }
    }
    sigset_t none;
    if (sigemptyset(&none) < 0 || sigprocmask(SIG_SETMASK, &none, nullptr) < 0) {
        return errno;
    }
    return 0;
}
