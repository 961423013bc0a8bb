// Parse and lookup cost of a 5,000-line package, with the process's peak memory at the end.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "common/temp_root.h"
#include "uci/uci.h"

namespace
{
// 500 sections of 10 lines: header, 6 options, 2 list items, a blank line.
std::string make_package(int lines)
{
    std::string text;
    int n = 0;
    for (int s = 0; n < lines; s++) {
        text += s % 2 ? "config host\n" : "config interface 'if" + std::to_string(s) + "'\n";
        text += "\toption ipaddr '10.0." + std::to_string(s % 256) + ".1'\n";
        text += "\toption netmask '255.255.255.0'\n";
        text += "\toption proto \"static\"\n";
        text += "\toption desc 'it'\\''s section " + std::to_string(s) + "'\n";
        text += "\toption mtu 1500\n";
        text += "\toption name host" + std::to_string(s) + " # comment\n";
        text += "\tlist dns '8.8.8.8'\n";
        text += "\tlist dns '1.1.1.1'\n";
        text += "\n";
        n += 10;
    }
    return text;
}

const std::string &package_text()
{
    static const std::string text = make_package(5000);
    return text;
}

void BM_ParseBuffer(benchmark::State &state)
{
    const std::string &text = package_text();
    for (auto _ : state) {
        uci_context_ptr ctx(uci_alloc_context());
        uci_package *p = nullptr;
        if (uci_load_buffer(ctx.get(), "net", text.data(), text.size(), &p) != UCI_OK)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["lines"] = 5000;
}
BENCHMARK(BM_ParseBuffer)->Unit(benchmark::kMillisecond);

// The file read plus 100 delta lines from the state directory, as the daemon's reads do.
void BM_LoadFileWithDeltas(benchmark::State &state)
{
    for (auto _ : state) {
        uci_context_ptr ctx(uci_alloc_context());
        uci_set_savedir(ctx.get(), "/var/state");
        uci_package *p = nullptr;
        if (uci_load(ctx.get(), "net", &p) != UCI_OK)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_LoadFileWithDeltas)->Unit(benchmark::kMillisecond);

void BM_ExtendedLookup(benchmark::State &state)
{
    uci_context_ptr ctx(uci_alloc_context());
    const std::string &text = package_text();
    uci_package *p = nullptr;
    uci_load_buffer(ctx.get(), "net", text.data(), text.size(), &p);
    for (auto _ : state) {
        uci_ptr ptr;
        int rc = uci_lookup_ptr(ctx.get(), &ptr, "net.@host[-1].name", true);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_ExtendedLookup)->Unit(benchmark::kMicrosecond);

// The package and a state overlay of 100 values, in the root LANROSTER_ROOT points at.
void fill_root(const temp_root &root)
{
    root.write("/etc/config/net", package_text());
    std::string deltas;
    for (int i = 0; i < 100; i++)
        deltas += "net.if" + std::to_string(i * 2) + ".state='up'\n";
    root.write("/var/state/net", deltas);
}
} // namespace

int main(int argc, char **argv)
{
    temp_root root;
    fill_root(root);
    // The text is built first so the figure below shows what parsing adds on top of it.
    package_text();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long before = ru.ru_maxrss;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    getrusage(RUSAGE_SELF, &ru);
    printf("package: 5000 lines, %zu bytes\n", package_text().size());
    printf("peak RSS: %ld KiB (%ld KiB before the benchmarks)\n", ru.ru_maxrss, before);
    return 0;
}
