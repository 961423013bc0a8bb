#include "roster/settings.h"

lanroster_settings::lanroster_settings(const char *section_name) : ctx(uci_alloc_context())
{
    if (!ctx)
        return;
    loaded.ctx = ctx.get();
    if (uci_load(ctx.get(), "lanroster", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        return;
    }
    package_found = true;
    section = uci_lookup_section(ctx.get(), loaded.pkg, section_name);
}

const char *lanroster_settings::option(const char *name) const
{
    return section ? uci_lookup_option_string(ctx.get(), section, name) : nullptr;
}
