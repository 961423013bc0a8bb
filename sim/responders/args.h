// Command-line reading shared by the simulator's responders.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace lrs
{

// "--key value" pairs; false (after a message) on an unknown key or a missing value.
struct Args {
    std::string name, interface, workgroup = "LRSIM";
    bool read(int argc, char **argv, const char *usage)
    {
        for (int i = 1; i < argc; i++) {
            std::string *slot = nullptr;
            if (std::strcmp(argv[i], "--name") == 0)
                slot = &name;
            else if (std::strcmp(argv[i], "--interface") == 0)
                slot = &interface;
            else if (std::strcmp(argv[i], "--workgroup") == 0)
                slot = &workgroup;
            if (slot == nullptr || i + 1 >= argc) {
                std::fprintf(stderr, "usage: %s\n", usage);
                return false;
            }
            *slot = argv[++i];
        }
        if (name.empty() || interface.empty()) {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
        return true;
    }
};

} // namespace lrs
