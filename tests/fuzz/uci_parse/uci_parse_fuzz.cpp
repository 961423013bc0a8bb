// Fuzzes the configuration parser: strict and lenient loads, the written form reading back to
// itself, and tuple lookups taken from the input's first line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "uci/uci.h"

namespace
{
std::string round_trip(const std::string &text, bool *ok)
{
    uci_context_ptr ctx(uci_alloc_context());
    uci_package *p = nullptr;
    *ok = uci_load_buffer(ctx.get(), "f", text.data(), text.size(), &p) == UCI_OK;
    return *ok ? uci_export_text(p, false) : std::string();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    for (bool strict : {true, false}) {
        uci_context_ptr ctx(uci_alloc_context());
        uci_set_strict(ctx.get(), strict);
        uci_package *p = nullptr;
        if (uci_load_buffer(ctx.get(), "f", text, size, &p) != UCI_OK) {
            // Only the strict mode may fail, and only with a parse error.
            if (!strict || uci_last_error(ctx.get()) != UCI_ERR_PARSE)
                abort();
            (void)uci_error_text(ctx.get(), "uci");
            continue;
        }
        std::string written = uci_export_text(p, true);
        bool ok = false;
        std::string once = round_trip(uci_export_text(p, false), &ok);
        if (!ok)
            abort();
        bool ok2 = false;
        if (round_trip(once, &ok2) != once || !ok2)
            abort();

        std::string first(text, size);
        first = first.substr(0, first.find('\n'));
        uci_ptr ptr;
        std::string tuple = "f." + first;
        if (uci_lookup_ptr(ctx.get(), &ptr, tuple.c_str(), true) == UCI_OK && ptr.p != p)
            abort();
        for (auto &s : p->sections)
            (void)uci_lookup_option_string(ctx.get(), s.get(), "name");
    }
    return 0;
}
