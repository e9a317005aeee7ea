#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fatal.h"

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

void check(int result, const char* call) {
    if (result != 0) {
        fatal(std::string(call) + ": " + errorText(result));
    }
}

// Standard input from the null device, standard output into the pipe's
// write end (or the null device when pipeEnd is -1), standard error to the
// null device. Every other descriptor of the program is close-on-exec.
void setUpStreams(posix_spawn_file_actions_t& actions, int pipeEnd) {
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    if (pipeEnd >= 0) {
        check(posix_spawn_file_actions_adddup2(&actions, pipeEnd, STDOUT_FILENO),
              "posix_spawn_file_actions_adddup2");
    } else {
        check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
              "posix_spawn_file_actions_addopen");
    }
    check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
}

// A process group of its own, every signal at its default, none blocked.
// exec resets caught signals by itself; SETSIGDEF is for the ones sy
// inherited as ignored (nohup, a background job of a script), which exec
// would pass on and which would make the child deaf to them.
void setUpAttributes(posix_spawnattr_t& attributes) {
    check(posix_spawnattr_init(&attributes), "posix_spawnattr_init");
    sigset_t all;
    sigset_t none;
    if (sigfillset(&all) < 0 || sigemptyset(&none) < 0) {
        fatal("sigfillset: " + errorText(errno));
    }
    check(posix_spawnattr_setsigdefault(&attributes, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&attributes, &none), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setpgroup(&attributes, 0), "posix_spawnattr_setpgroup");
    check(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP),
          "posix_spawnattr_setflags");
}

pid_t spawn(const std::string& path, const std::vector<std::string>& argv, int pipeEnd) {
    posix_spawn_file_actions_t actions;
    setUpStreams(actions, pipeEnd);
    posix_spawnattr_t attributes;
    setUpAttributes(attributes);
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);

    pid_t child = 0;
    if (const int error =
            posix_spawn(&child, path.c_str(), &actions, &attributes, arguments.data(), environ)) {
        fatal("fork/exec " + path + ": " + errorText(error));
    }
    check(posix_spawn_file_actions_destroy(&actions), "posix_spawn_file_actions_destroy");
    check(posix_spawnattr_destroy(&attributes), "posix_spawnattr_destroy");
    return child;
}

// Appends everything the child writes to fd until it closes its end.
void readAll(int fd, const std::string& name, std::string& output) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            fatal("read " + name + " output: " + errorText(errno));
        }
        if (got == 0) {
            return;
        }
        output.append(chunk, static_cast<size_t>(got));
    }
}

ChildEnd waitFor(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
        fatal("waitpid: " + errorText(errno));
    }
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

void closeEnd(int fd) {
    if (close(fd) < 0) {
        fatal("close: " + errorText(errno));
    }
}

}  // namespace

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
        return waitFor(spawn(path, argv, -1));
    }
    int pipeEnds[2] = {-1, -1};
    if (pipe2(pipeEnds, O_CLOEXEC) < 0) {
        fatal("pipe2: " + errorText(errno));
    }
    const pid_t child = spawn(path, argv, pipeEnds[1]);
    closeEnd(pipeEnds[1]);
    readAll(pipeEnds[0], argv[0], *output);
    closeEnd(pipeEnds[0]);
    return waitFor(child);
}
