// The figures a benchmark hands to scripts/bench.sh: one line each, "FIGURE|<what>|<value>|
// <floor>|<target>" and "NOTE|<what>|<text>".  Google Benchmark runs a benchmark's body more
// than once while it settles the iteration count, so the last call for a name wins and
// figures_flush() prints them once at the end.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

inline std::vector<std::pair<std::string, std::string>> &figure_lines()
{
    static std::vector<std::pair<std::string, std::string>> lines;
    return lines;
}

inline void figure_put(const std::string &key, const std::string &line)
{
    for (auto &kv : figure_lines())
        if (kv.first == key) {
            kv.second = line;
            return;
        }
    figure_lines().emplace_back(key, line);
}

// floor < 0: the figure has no floor of its own.
inline void figure_print(const char *name, const char *what, double value, const char *unit,
                         double floor, const char *target)
{
    char line[512];
    if (floor >= 0)
        snprintf(line, sizeof line, "FIGURE|%s: %s|%.3f %s|%.3f %s|%s", name, what, value, unit,
                 floor, unit, target);
    else
        snprintf(line, sizeof line, "FIGURE|%s: %s|%.3f %s|-|%s", name, what, value, unit, target);
    figure_put(std::string("F") + name + what, line);
}

inline void figure_note(const char *name, const char *fmt, ...)
{
    char text[384];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    figure_put(std::string("N") + name, std::string("NOTE|") + name + "|" + text);
}

inline void figures_flush()
{
    for (const auto &kv : figure_lines())
        printf("%s\n", kv.second.c_str());
    fflush(stdout);
}

// A benchmark's minimum time: the given seconds, or a few iterations' worth when BENCH_QUICK is
// set (CI runs every benchmark once that way so that they keep working, and times nothing).
inline double bench_min_time(double seconds)
{
    const char *quick = getenv("BENCH_QUICK");
    return quick && *quick && strcmp(quick, "0") != 0 ? 0.01 : seconds;
}
