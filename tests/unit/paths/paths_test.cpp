/*
 * Checks how paths are mapped under the folder named by LANROSTER_ROOT, as a returned string and
 * into a caller's buffer. A root_env at the top of each test body sets the variable and reloads
 * the root, and its destructor puts back the unset state, so no test inherits another's root. Two
 * tables drive the parameterised suites, one of roots and paths, one of buffer sizes; the plain
 * tests cover reloading, null paths and buffers that must not be touched.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Sets LANROSTER_ROOT (null: unset) for one case and restores the unset state afterwards.
class root_env
{
  public:
    explicit root_env(const char *root)
    {
        // An empty string is set as such, not treated as unset, so the table can show that both
        // give no root.
        if (root)
            setenv("LANROSTER_ROOT", root, 1);
        else
            unsetenv("LANROSTER_ROOT");
        path_root_reload();
    }
    // A copy's destructor would unset the variable while the first object's case is still running.
    root_env(const root_env &) = delete;
    root_env &operator=(const root_env &) = delete;
    ~root_env()
    {
        unsetenv("LANROSTER_ROOT");
        path_root_reload();
    }
};

struct map_case {
    const char *root; // null: unset
    const char *in;
    // What path_root() must return: trailing slashes are gone, so "/tmp/r//" reads "/tmp/r", and
    // "/" or "///" leaves an empty text.
    const char *root_seen;
    const char *out;
};

const map_case kMapCases[] = {
    // No root: every path is the platform's own.
    {nullptr, "/dev/log", "", "/dev/log"},
    {"", "/dev/log", "", "/dev/log"},
    {"/", "/dev/log", "", "/dev/log"},
    {"///", "/var/run/ubus.sock", "", "/var/run/ubus.sock"},
    // A root, with and without trailing slashes.
    {"/tmp/r", "/dev/log", "/tmp/r", "/tmp/r/dev/log"},
    {"/tmp/r/", "/dev/log", "/tmp/r", "/tmp/r/dev/log"},
    {"/tmp/r//", "/etc/config", "/tmp/r", "/tmp/r/etc/config"},
    {"/tmp/r", "/", "/tmp/r", "/tmp/r/"},
    // Relative paths are not platform paths.
    {"/tmp/r", "dev/log", "/tmp/r", "dev/log"},
    {"/tmp/r", "", "/tmp/r", ""},
    // Mapping twice is harmless; only a whole folder name counts as the root.
    {"/tmp/r", "/tmp/r/dev/log", "/tmp/r", "/tmp/r/dev/log"},
    {"/tmp/r", "/tmp/r", "/tmp/r", "/tmp/r"},
    {"/tmp/r", "/tmp/rx/a", "/tmp/r", "/tmp/r/tmp/rx/a"},
    {"/tmp/r", "/tmp", "/tmp/r", "/tmp/r/tmp"},
};

class PathMap : public ::testing::TestWithParam<map_case>
{
};

TEST_P(PathMap, MapsUnderTheRoot)
{
    const map_case &c = GetParam();
    root_env env(c.root);
    EXPECT_STREQ(path_root(), c.root_seen);
    EXPECT_EQ(path_of(c.in), c.out);
    char buf[128];
    EXPECT_EQ(path_into(buf, sizeof buf, c.in), buf);
    EXPECT_STREQ(buf, c.out);
    // Maps the result once more: "/tmp/r/dev/log" already lies under the root and must not become
    // "/tmp/r/tmp/r/dev/log".
    EXPECT_EQ(path_of(path_of(c.in).c_str()), c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathMap, ::testing::ValuesIn(kMapCases));

TEST(Paths, ReloadPicksUpAChangedRoot)
{
    root_env env("/tmp/a");
    EXPECT_EQ(path_of("/x"), "/tmp/a/x");
    // Sets the variable directly, because a second root_env would reload at once and hide that the
    // old root is still in use.
    setenv("LANROSTER_ROOT", "/tmp/b", 1);
    EXPECT_EQ(path_of("/x"), "/tmp/a/x") << "read once, until reloaded";
    path_root_reload();
    EXPECT_EQ(path_of("/x"), "/tmp/b/x");
}

TEST(Paths, NullPathGivesEmptyText)
{
    root_env env("/tmp/r");
    EXPECT_EQ(path_of(nullptr), "");
    // Starts with text in it, so the empty result must have been written by path_into.
    char buf[8] = "junk";
    path_into(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
}

struct bound_case {
    // The bound includes the terminator: 15 holds all 14 characters, 14 loses the last one, and 1
    // leaves room for the terminator alone.
    size_t size;
    const char *out;
};

class PathInto : public ::testing::TestWithParam<bound_case>
{
};

// "/tmp/r/dev/log" is 14 characters.
TEST_P(PathInto, CutsAtTheBoundAndAlwaysTerminates)
{
    root_env env("/tmp/r");
    const bound_case &c = GetParam();
    char buf[32];
    memset(buf, 'X', sizeof buf);
    path_into(buf, c.size, "/dev/log");
    EXPECT_STREQ(buf, c.out);
    // Bytes from the bound on must still be the fill. With size 32 there are none and the loop
    // does not run.
    for (size_t i = c.size; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 'X') << "wrote past the bound at " << i;
}

INSTANTIATE_TEST_SUITE_P(Bounds, PathInto,
                         ::testing::Values(bound_case{1, ""}, bound_case{2, "/"},
                                           bound_case{7, "/tmp/r"}, bound_case{14, "/tmp/r/dev/lo"},
                                           bound_case{15, "/tmp/r/dev/log"},
                                           bound_case{32, "/tmp/r/dev/log"}));

TEST(Paths, IntoLeavesAZeroSizedOrNullBufferAlone)
{
    char buf[4] = "abc";
    EXPECT_EQ(path_into(buf, 0, "/dev/log"), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(path_into(nullptr, 16, "/dev/log"), nullptr);
}

} // namespace
