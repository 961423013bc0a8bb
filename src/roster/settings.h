// A section of the daemon's own UCI package "lanroster", loaded for as long as this lives.
#pragma once

#include "core/uci_loaded.h"
#include "uci/uci.h"

struct lanroster_settings {
    // Loads the package and looks the named section up; package_found and section tell what
    // there was.
    explicit lanroster_settings(const char *section_name);
    lanroster_settings(const lanroster_settings &) = delete;
    lanroster_settings &operator=(const lanroster_settings &) = delete;

    // The option's text in the section, or null.
    const char *option(const char *name) const;

    uci_context_ptr ctx;
    loaded_package loaded{nullptr, nullptr};
    bool package_found = false;
    uci_section *section = nullptr;
};
