// A user of the temporary root, run by temp_root_test in a child with the environment a case
// gives: by default a GoogleTest case, with --plain a program without GoogleTest.  It notes in
// $LR_PROBE_DIR how far it got and how LANROSTER_ROOT was left.
#include "common/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{

void note(const char *name, const std::string &text)
{
    const char *dir = getenv("LR_PROBE_DIR");
    if (dir)
        std::ofstream(std::string(dir) + "/" + name) << text;
}

std::string root_var()
{
    const char *v = getenv("LANROSTER_ROOT");
    return v ? "set:" + std::string(v) : "unset";
}

// What a test does with its root: a file at a platform path.
void use_a_root()
{
    temp_root root;
    note("made", root.dir());
    const char *tag = getenv("LR_PROBE_TAG");
    std::string file = "/etc/config/" + std::string(tag ? tag : "probe");
    root.write(file, "written\n");
    note("wrote", root.path(file));
}

class Probe : public ::testing::Test
{
  protected:
    void TearDown() override { note("env_after", root_var()); }
};

TEST_F(Probe, UsesARoot)
{
    use_a_root();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--plain") == 0) {
        use_a_root();
        note("env_after", root_var());
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
