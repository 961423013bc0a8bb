// The configuration file text written by commit and shown by export.
#include "uci_internal.h"

namespace
{
// Types are written bare; one holding a character the reader treats specially is quoted so the
// file reads back as written.
std::string type_text(const std::string &type)
{
    if (type.find_first_of("'\"\\#;") == std::string::npos)
        return type;
    return uci_quote(type);
}
} // namespace

std::string uci_export_text(const uci_package *pkg, bool header, bool name_anonymous)
{
    std::string out;
    if (header)
        out += "package " + pkg->name + "\n";
    for (auto &s : pkg->sections) {
        out += "\nconfig " + type_text(s->type);
        if (!s->anonymous || name_anonymous)
            out += " " + uci_quote(s->name);
        out += "\n";
        for (auto &o : s->options) {
            if (o->type == UCI_TYPE_STRING) {
                out += "\toption " + o->name + " " + uci_quote(o->value) + "\n";
                continue;
            }
            for (auto &item : o->items)
                out += "\tlist " + o->name + " " + uci_quote(item) + "\n";
        }
    }
    out += "\n";
    return out;
}
