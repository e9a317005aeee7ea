// The least work of a crash-safe improve, with no checks and no line
// rules: ask the two services, copy the hosts file into a new file, append
// the block built from the list read in 64 KiB pieces, written in 1 MiB
// pieces, sync the new file and rename it over the old one. The block is
// built as sy builds it: each line feed found by memchr, each entry put in
// with a 16-byte store of its start and 32-byte copies of its line.
//   improve HOSTS LIST
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ask.h"

static char in[65536];
static char out[(1 << 20) + 32];  // with room for the copies' overrun
static size_t used;

static void put(int fd, const char* bytes, size_t size) {
    if (used + size > sizeof out - 32) {
        write(fd, out, used);
        used = 0;
    }
    memcpy(out + used, bytes, size);
    used += size;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const char marker[] = "## MANAGED BY SERENODYNE ##\n";
    const char start[16] = "127.0.0.1\t";
    char fresh[4096];
    snprintf(fresh, sizeof fresh, "%s.new", argv[1]);
    const int hosts = open(argv[1], O_RDONLY);
    const int to = open(fresh, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t got;
    while ((got = read(hosts, out, sizeof out)) > 0) {
        write(to, out, (size_t)got);
    }
    put(to, marker, sizeof marker - 1);
    const int list = open(argv[2], O_RDONLY);
    size_t kept = 0;
    while ((got = read(list, in + kept, sizeof in - kept)) > 0) {
        const size_t end = kept + (size_t)got;
        size_t line = 0;
        for (const char* feed; (feed = memchr(in + line, '\n', end - line)) != NULL;) {
            const size_t size = (size_t)(feed - in) + 1 - line;
            if (10 + size > sizeof out - 32 - used) {
                write(to, out, used);
                used = 0;
            }
            memcpy(out + used, start, 16);
            if ((size + 31) / 32 * 32 <= end - line) {
                for (size_t at = 0; at < size; at += 32) {
                    memcpy(out + used + 10 + at, in + line + at, 32);
                }
            } else {
                memcpy(out + used + 10, in + line, size);
            }
            used += 10 + size;
            line += size;
        }
        memmove(in, in + line, end - line);
        kept = end - line;
    }
    put(to, marker, sizeof marker - 1);
    write(to, out, used);
    fsync(to);
    rename(fresh, argv[1]);
    ask("dnsmasq");
    ask("systemd-resolved");
    return 0;
}
