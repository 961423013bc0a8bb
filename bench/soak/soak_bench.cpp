// Memory of the main AP through churning check cycles: RSS, descriptors and heap after
// start-up and at cycles 1, 1,000 and 10,000, the growth between cycle 1,000 and the last, and
// the peak heap, each beside its target.  Figures only: nothing here fails on a missed target.
// Arguments: [cycles] [seed]; BENCH_QUICK=1 runs 200 cycles.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "soak/counting_alloc.h"
#include "soak/soak_lan.h"

namespace
{
void print_row(const char *when, const soak_figures &f)
{
    printf("%-22s rss %6ld KiB (target <= 2048)  peak rss %6ld KiB  fds %3d  heap held %8zu B"
           "  heap peak %8zu B\n",
           when, f.rss_kib, f.rss_peak_kib, f.fds, counted_heap_held(), counted_heap_peak());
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
    print_row("after start-up", soak_read_figures());
    soak_figures at_1000;
    long mismatches = 0;
    for (long c = 1; c <= cycles; ++c) {
        lan.churn();
        lan.cycle();
        if (!lan.mismatch().empty())
            ++mismatches;
        if (c == 1 || c == 1000 || c == cycles) {
            soak_figures f = soak_read_figures();
            print_row(("cycle " + std::to_string(c)).c_str(), f);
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
