// The least work of a crash-safe lose, with no checks: ask the two
// services, read the hosts file once through a 1 MiB buffer, finding the
// markers in it (one that a piece's end cuts is kept for the next piece),
// write what lies outside the blocks into a new file, sync it and rename it
// over the old one.
//   lose HOSTS
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ask.h"

static char in[1 << 20];

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const char marker[] = "## MANAGED BY SERENODYNE ##\n";
    const size_t length = sizeof marker - 1;
    char fresh[4096];
    snprintf(fresh, sizeof fresh, "%s.new", argv[1]);
    const int hosts = open(argv[1], O_RDONLY);
    const int to = open(fresh, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int inBlock = 0;
    size_t held = 0;
    ssize_t got;
    do {
        got = read(hosts, in + held, sizeof in - held);
        const size_t end = held + (size_t)(got > 0 ? got : 0);
        size_t at = 0;
        for (const char* found; (found = memmem(in + at, end - at, marker, length)) != NULL;) {
            const size_t start = (size_t)(found - in);
            if (!inBlock) {
                write(to, in + at, start - at);
            }
            inBlock = !inBlock;
            at = start + length;
        }
        // Up to a marker line's length less one may start a marker.
        size_t decided = end;
        if (got > 0) {
            decided -= end - at < length - 1 ? end - at : length - 1;
        }
        if (!inBlock) {
            write(to, in + at, decided - at);
        }
        memmove(in, in + decided, end - decided);
        held = end - decided;
    } while (got > 0);
    fsync(to);
    rename(fresh, argv[1]);
    ask("dnsmasq");
    ask("systemd-resolved");
    return 0;
}
