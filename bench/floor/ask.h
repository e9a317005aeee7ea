// What every floor program does after its change, as sy does: ask
// systemctl whether each of the two caching services is active.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void ask(char* unit) {
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
    char* argv[] = {"systemctl", "is-active", unit, NULL};
    pid_t pid;
    posix_spawnp(&pid, "systemctl", &actions, NULL, argv, environ);
    close(answer[1]);
    char text[64];
    while (read(answer[0], text, sizeof text) > 0) {
    }
    close(answer[0]);
    waitpid(pid, NULL, 0);
}
