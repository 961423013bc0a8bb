#include "core/settings.h"

#include "core/uci_loaded.h"

bool lanroster_section(const char *section,
                       std::initializer_list<std::pair<const char *, std::string *>> options)
{
    for (const auto &o : options)
        o.second->clear();
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx)
        return false;
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), "lanroster", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        return false;
    }
    uci_section *s = uci_lookup_section(ctx.get(), loaded.pkg, section);
    if (!s)
        return true;
    for (const auto &o : options) {
        const char *text = uci_lookup_option_string(ctx.get(), s, o.first);
        if (text)
            o.second->assign(text);
    }
    return true;
}
