// The least work of a crash-safe improve, with no checks and no line
// rules: ask the two services, copy the hosts file into a new file, append
// the block built from the list read in 64 KiB pieces, written in 1 MiB
// pieces, sync the new file and rename it over the old one. The block is
// built as sy builds it: the line feeds of 64 bytes found at once, each
// entry put in with a 16-byte store of its start and 32-byte copies of its
// line.
//   improve HOSTS LIST
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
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

// Bit i set when bytes[i] is a line feed, of size bytes (64 at most).
static uint64_t feedMask(const char* bytes, size_t size) {
    uint64_t mask = 0;
    if (size < 64) {
        for (size_t at = 0; at < size; ++at) {
            mask |= (uint64_t)(bytes[at] == '\n') << at;
        }
        return mask;
    }
    for (size_t at = 0; at < 64; at += 8) {
        uint64_t word;
        memcpy(&word, bytes + at, sizeof word);
        const uint64_t low = 0x7f7f7f7f7f7f7f7f;
        const uint64_t other = word ^ 0x0a0a0a0a0a0a0a0a;
        const uint64_t tops = ~(((other & low) + low) | other) & ~low;
        mask |= (((tops >> 7) * 0x0102040810204080) >> 56) << at;
    }
    return mask;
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
        for (size_t block = 0; block < end; block += 64) {
            for (uint64_t feeds = feedMask(in + block, end - block); feeds != 0; feeds &= feeds - 1) {
                const size_t feed = block + (size_t)__builtin_ctzll(feeds);
                const size_t size = feed + 1 - line;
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
                line = feed + 1;
            }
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
