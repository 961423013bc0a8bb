// The daemon's own settings: options of the UCI package "lanroster", read at start.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

// Fills each (option, value) of the named section with the option's text, or leaves it empty
// when the section or the option is not there.  False (nothing filled) when the package itself
// cannot be loaded: a node without it keeps every default.
bool lanroster_section(const char *section,
                       std::initializer_list<std::pair<const char *, std::string *>> options);
