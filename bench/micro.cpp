// Microbenchmarks of the inner loops: the line reader over a list held in
// memory (so that only its own work is timed, not the kernel's), the
// block's entries built from its runs, the block removal over a hosts file holding a block, whole and through a reused
// buffer as lose reads it. Run by bench/micro.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hosts_block.h"
#include "entry_lines.h"
#include "../tests/line_at_a_time.h"
#include "../tests/short_reads.h"
#include "line_reader.h"

namespace {

// Seeded host names of 6 to 24 bytes, as bench/run makes them.
std::string hostList(size_t lines, std::string_view lineEnd) {
    std::mt19937 random(20261221);
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string list;
    for (size_t line = 0; line < lines; ++line) {
        const size_t length = 6 + random() % 19;
        for (size_t at = 0; at < length; ++at) {
            list += alphabet[random() % alphabet.size()];
        }
        list += lineEnd;
    }
    return list;
}

// A source that hands out the list as read(2) hands out a file.
ReadSome memoryRead(const std::string& data, size_t& at) {
    return [&data, &at](char* buffer, size_t size) {
        const size_t n = std::min(size, data.size() - at);
        memcpy(buffer, data.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    };
}

void readerByRuns(benchmark::State& state, std::string_view lineEnd) {
    const std::string list = hostList(static_cast<size_t>(state.range(0)), lineEnd);
    for (auto _ : state) {
        size_t at = 0;
        LineReader reader = lineReader(memoryRead(list, at));
        size_t bytes = 0;
        for (std::string_view lines; nextLines(reader, lines);) {
            bytes += lines.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void LineReaderRuns(benchmark::State& state) {
    readerByRuns(state, "\n");
}
BENCHMARK(LineReaderRuns)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void LineReaderRunsCrlf(benchmark::State& state) {
    readerByRuns(state, "\r\n");
}
BENCHMARK(LineReaderRunsCrlf)->Arg(1000000)->Unit(benchmark::kMillisecond);

void LineReaderLines(benchmark::State& state) {
    const std::string list = hostList(static_cast<size_t>(state.range(0)), "\n");
    for (auto _ : state) {
        size_t at = 0;
        size_t bytes = 0;
        readLines(memoryRead(list, at), [&bytes](std::string_view line) { bytes += line.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(LineReaderLines)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The block built as improve builds it: the runs of the line reader (in
// memory), each line checked and put into an entry, the pieces handed to a
// flush that only counts them. Per line: the time divided by Arg.
void EntryLines(benchmark::State& state) {
    const std::string list = hostList(static_cast<size_t>(state.range(0)), "\n");
    // Named only by a failure, which a list of host names never gives.
    const std::string path = "LIST";
    for (auto _ : state) {
        size_t at = 0;
        LineReader reader = lineReader(memoryRead(list, at));
        size_t bytes = 0;
        const Flush flush = [&bytes](std::string_view piece) { bytes += piece.size(); };
        benchmark::DoNotOptimize(
            blockOfLines(reader, path, flush, [](bool) { return std::string(); }));
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(EntryLines)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The hosts file after improve: a few lines, the block, a line after it.
std::string blockedHosts(size_t lines) {
    std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";
    hosts += markerLine;
    const std::string list = hostList(lines, "\n");
    for (size_t start = 0; start < list.size();) {
        const size_t feed = list.find('\n', start);
        hosts += "127.0.0.1\t";
        hosts.append(list, start, feed + 1 - start);
        start = feed + 1;
    }
    hosts += markerLine;
    hosts += "10.0.0.1\tprinter\n";
    return hosts;
}

void WithoutBlocks(benchmark::State& state) {
    const std::string hosts = blockedHosts(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(withoutBlocks(hosts));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hosts.size()));
}
BENCHMARK(WithoutBlocks)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same removal as lose does it: the hosts file copied through one
// reused buffer of the size lose reads with, the kept bytes counted.
void WithoutBlocksInWindows(benchmark::State& state) {
    const std::string hosts = blockedHosts(static_cast<size_t>(state.range(0)));
    // Each read fills what room the window has.
    const std::vector<size_t> wholeReads = {SIZE_MAX};
    for (auto _ : state) {
        size_t kept = 0;
        const std::optional<size_t> start = withoutBlocksInWindows(
            hostsWindow, shortReads(hosts, wholeReads), [&kept](size_t length) { kept += length; },
            [&kept](std::string_view piece) { kept += piece.size(); });
        benchmark::DoNotOptimize(kept + start.value_or(0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hosts.size()));
}
BENCHMARK(WithoutBlocksInWindows)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
