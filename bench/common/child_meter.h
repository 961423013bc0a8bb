// Counts the child processes the code under measure starts and the wall time until each is
// reaped.  The benchmark links with the linker's --wrap for posix_spawnp, waitpid, popen and
// pclose (lr_bench_meter_children in bench/CMakeLists.txt), so the product's own calls are the
// ones counted; nothing in the product knows about it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

struct child_tally {
    long started = 0;    // processes the code started itself (their own children not)
    int64_t wall_ns = 0; // from each start to its reaping, summed
};

// The running totals since the process began.
child_tally child_meter_read();

inline int64_t cpu_now_ns()
{
    // The process's own CPU, user and system: a child's time is never in it.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t wall_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double median_of(std::vector<int64_t> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? static_cast<double>(v[n / 2])
                 : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

inline double percentile_of(std::vector<int64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(k, v.size() - 1)]);
}
