// Command-line reading shared by the simulator's responders.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lrs
{

// A name given as "hex:<pairs>" is those bytes, so that a device whose name is in a code page
// or is no text at all can be played from a command line; any other name is itself.  False for
// a "hex:" form that is not an even count of hexadecimal digits.
inline bool name_bytes(const std::string &given, std::string *out)
{
    if (given.compare(0, 4, "hex:") != 0) {
        *out = given;
        return true;
    }
    const std::string hex = given.substr(4);
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (*end != 0 || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

// "--key value" pairs and "--flag"s; false (after a message) on an unknown key, a missing value
// or a name whose "hex:" form is broken.
struct Args {
    std::string name, interface, workgroup = "LRSIM";
    bool claim_all = false; // lrs-mdns-responder: answer for every address, not just its own
    bool read(int argc, char **argv, const char *usage)
    {
        for (int i = 1; i < argc; i++) {
            std::string *slot = nullptr;
            if (std::strcmp(argv[i], "--claim-all") == 0) {
                claim_all = true;
                continue;
            }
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
        if (name.empty() || interface.empty() || !name_bytes(name, &name)) {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
        return true;
    }
};

} // namespace lrs
