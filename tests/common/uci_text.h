// Configuration text for tests that write UCI packages into a temporary root.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

// "config <type> ['<name>']" and one option line per pair whose value is not nullptr, values in
// double quotes (so a value may hold a single quote, but no double quote or backslash).
inline std::string
uci_section_text(const char *type, const char *name,
                 std::initializer_list<std::pair<const char *, const char *>> options)
{
    std::string s = std::string("\nconfig ") + type;
    if (name)
        s += std::string(" '") + name + "'";
    s += "\n";
    for (const auto &o : options)
        if (o.second)
            s += std::string("\toption ") + o.first + " \"" + o.second + "\"\n";
    return s;
}
