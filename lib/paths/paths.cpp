/*
 * Maps absolute paths to a place beneath a root taken from the environment. The root is read on
 * first use and cached until a reload, so a later change to the variable goes unnoticed; the
 * bounded form shares the same mapping.
 */
#include "paths.h"

#include <cstdlib>
#include <cstring>

namespace
{
std::string g_root;
bool g_root_read = false;

void read_root()
{
    const char *env = getenv("LANROSTER_ROOT");
    g_root = env ? env : "";
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
    g_root_read = true;
}

bool already_rooted(const char *abs)
{
    // The match must end at a component boundary: with root /tmp/r, /tmp/r/etc is already rooted
    // but /tmp/rx is not.
    size_t n = g_root.size();
    return strncmp(abs, g_root.c_str(), n) == 0 && (abs[n] == '/' || abs[n] == '\0');
}
} // namespace

const char *path_root()
{
    if (!g_root_read)
        read_root();
    return g_root.c_str();
}

void path_root_reload()
{
    read_root();
}

std::string path_of(const char *abs)
{
    path_root();
    if (!abs)
        return std::string();
    if (abs[0] != '/' || g_root.empty() || already_rooted(abs))
        return std::string(abs);
    return g_root + abs;
}

char *path_into(char *dst, size_t size, const char *abs)
{
    if (!dst || size == 0)
        return dst;
    std::string p = path_of(abs);
    size_t n = p.size() < size - 1 ? p.size() : size - 1;
    memcpy(dst, p.data(), n);
    dst[n] = '\0';
    return dst;
}
