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

std::string findInPath(std::string_view name, const char* path) {
    if (path == nullptr) {
        return {};
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string candidate(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (candidate.empty()) {
            candidate = ".";
        }
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
            (status.st_mode & 0111) != 0) {
            return candidate;
        }
    }
    return {};
}

std::string endText(const ChildEnd& end) {
    if (!end.signaled) {
        return "exit status " + std::to_string(end.code);
    }
    return "signal: " + signalText(end.code) + (end.coreDumped ? " (core dumped)" : "");
}

namespace {

void check(int result, const char* what) {
    if (result != 0) {
        fatal(std::string(what) + ": " + errorText(result));
    }
}

}  // namespace

ChildEnd runChild(const std::vector<std::string>& argv, std::string* output) {
    const std::string path = findInPath(argv[0], getenv("PATH"));
    if (path.empty()) {
        fatal("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }

    int pipeEnds[2] = {-1, -1};
    if (output != nullptr && pipe2(pipeEnds, O_CLOEXEC) < 0) {
        fatal("pipe: " + errorText(errno));
    }
    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "posix_spawn");
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn");
    if (output != nullptr) {
        check(posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO),
              "posix_spawn");
    } else {
        check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
              "posix_spawn");
    }
    check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
          "posix_spawn");

    // The break catches SIGINT; a child starts with every signal at its
    // default and none blocked, so that Ctrl-C still ends it.
    posix_spawnattr_t attributes;
    check(posix_spawnattr_init(&attributes), "posix_spawn");
    sigset_t all;
    sigset_t none;
    if (sigfillset(&all) < 0 || sigemptyset(&none) < 0) {
        fatal("posix_spawn: " + errorText(errno));
    }
    check(posix_spawnattr_setsigdefault(&attributes, &all), "posix_spawn");
    check(posix_spawnattr_setsigmask(&attributes, &none), "posix_spawn");
    check(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
          "posix_spawn");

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
    check(posix_spawn_file_actions_destroy(&actions), "posix_spawn");
    check(posix_spawnattr_destroy(&attributes), "posix_spawn");

    if (output != nullptr) {
        if (close(pipeEnds[1]) < 0) {
            fatal("close: " + errorText(errno));
        }
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
            if (got < 0) {
                fatal("read " + argv[0] + " output: " + errorText(errno));
            }
            if (got == 0) {
                break;
            }
            output->append(chunk, static_cast<size_t>(got));
        }
        if (close(pipeEnds[0]) < 0) {
            fatal("close: " + errorText(errno));
        }
    }

    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
        fatal("wait: " + errorText(errno));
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
