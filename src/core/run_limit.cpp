#include "core/run_limit.h"

#include <cstring>
#include <ctime>

#include "base/text_copy.h"

namespace
{
int g_limit_ms = kRunLimitMs;
int g_pass_depth = 0;

// A pass meets few distinct tools; when more than this stall, the rest simply cost their limit.
constexpr int kStalledMax = 16;
constexpr size_t kKeyLen = 128;
struct stalled_key {
    char key[kKeyLen];
};
stalled_key g_stalled[kStalledMax];
int g_stalled_count = 0;
} // namespace

int run_limit_ms()
{
    return g_limit_ms;
}

void set_run_limit_ms(int ms)
{
    g_limit_ms = ms > 0 ? ms : kRunLimitMs;
}

int64_t run_limit_now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

run_pass::run_pass()
{
    ++g_pass_depth;
}

run_pass::~run_pass()
{
    if (--g_pass_depth == 0)
        g_stalled_count = 0;
}

bool run_stalled(const char *key)
{
    if (!key)
        return false;
    for (int i = 0; i < g_stalled_count; ++i)
        if (strncmp(g_stalled[i].key, key, kKeyLen - 1) == 0)
            return true;
    return false;
}

void run_mark_stalled(const char *key)
{
    if (!key || g_pass_depth == 0 || run_stalled(key) || g_stalled_count >= kStalledMax)
        return;
    copy_text_bounded(g_stalled[g_stalled_count++].key, key);
}
