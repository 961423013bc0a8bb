// Memory of the main AP through churning check cycles: RSS, descriptors and heap after
// start-up and at cycles 1, 1,000 and 10,000, the growth between cycle 1,000 and the last, and
// the peak heap, each beside its target.  Figures only: nothing here fails on a missed target.
// Arguments: [cycles] [seed]; BENCH_QUICK=1 runs 200 cycles.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "soak/counting_alloc.h"
#include "soak/soak_lan.h"

namespace
{
// SIGINT or SIGTERM ends the run after the cycle in hand, so the temporary root goes with it.
volatile sig_atomic_t g_stop = 0;
void stop_soon(int)
{
    g_stop = 1;
}

// The MACs the wire-type history holds: it keeps every MAC ever seen, and every cycle reads it.
int history_entries(const soak_lan &lan)
{
    std::string text = lan.root().read("/tmp/lanroster/history_wire_type");
    int n = 0;
    for (size_t p = text.find("\"mac\""); p != std::string::npos; p = text.find("\"mac\"", p + 1))
        ++n;
    return n;
}

// cycle_peak: the most heap held at any moment of a check cycle so far (0 before the first).
void print_row(const char *when, const soak_figures &f, size_t cycle_peak, int history)
{
    printf("%-15s rss %5ld KiB (target <= 2048)  peak rss %5ld KiB  fds %2d  heap held %7zu B  "
           "heap peak in a cycle %7zu B  history %3d MACs\n",
           when, f.rss_kib, f.rss_peak_kib, f.fds, counted_heap_held(), cycle_peak, history);
    fflush(stdout); // a long run shows its figures as they come
}
} // namespace

int main(int argc, char **argv)
{
    const char *quick = getenv("BENCH_QUICK");
    long cycles = quick && *quick == '1' ? 200 : 10000;
    if (argc > 1)
        cycles = strtol(argv[1], nullptr, 10);
    uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 10) : 17;
    std::string why;
    if (!soak_enter_namespaces(&why)) {
        printf("bench_soak: skipped, %s\n", why.c_str());
        return 0;
    }
    soak_lan lan(seed);
    if (!lan.up(&why)) {
        printf("bench_soak: the LAN could not be made: %s\n", why.c_str());
        return 1;
    }
    g_log_level = 0;
    printf("bench_soak: %ld cycles of the main AP in AP mode with the DHCP hook, seed %llu\n",
           cycles, static_cast<unsigned long long>(seed));
    printf("after start-up: heap peak %zu B\n", counted_heap_peak());
    print_row("after start-up", soak_read_figures(), 0, history_entries(lan));
    size_t cycle_peak = 0;
    soak_figures at_1000;
    long mismatches = 0;
    signal(SIGINT, stop_soon);
    signal(SIGTERM, stop_soon);
    for (long c = 1; c <= cycles && !g_stop; ++c) {
        lan.churn();
        // What the cycle itself holds at its most, on top of what was held before it.
        counted_heap_reset_peak();
        lan.cycle();
        cycle_peak = std::max(cycle_peak, counted_heap_peak());
        if (!lan.mismatch().empty())
            ++mismatches;
        if (c == 1 || c % 1000 == 0 || c == cycles) {
            soak_figures f = soak_read_figures();
            print_row(("cycle " + std::to_string(c)).c_str(), f, cycle_peak, history_entries(lan));
            if (c == 1000)
                at_1000 = f;
            if (c == cycles && cycles > 1000)
                printf("growth cycle 1000 -> %ld: rss %+ld KiB (target <= 16), fds %+d\n", c,
                       f.rss_kib - at_1000.rss_kib, f.fds - at_1000.fds);
        }
    }
    printf("%ld LAN changes, %d clients on the LAN at the end, %ld cycles whose tables differed "
           "from the LAN\n",
           lan.events(), lan.present(), mismatches);
    return 0;
}
