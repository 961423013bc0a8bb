// Delta files: the search order, reading and applying change lines, and their text form.
#include <cstdlib>

#include "paths/paths.h"
#include "uci_internal.h"

namespace uci_detail
{
namespace
{
// One change line in parts. Prefix 0 is a plain assignment, and has_value tells an empty value
// ("a.b=") from no value at all ("a.b").
struct delta {
    char prefix = 0;
    std::string section, option, value;
    bool has_value = false;
};

// Takes text whose quotes are already removed: "|net.lan.dns=x" for package net gives prefix '|',
// section lan, option dns, value x. On false, d may be partly filled and must not be used.
bool parse_delta(const std::string &text, const std::string &pkg, delta *d)
{
    size_t i = 0;
    if (!text.empty() && std::string("+-@^|~").find(text[0]) != std::string::npos)
        d->prefix = text[i++];
    // Only the first '=' separates, so a value may itself contain '=' or dots.
    size_t eq = text.find('=', i);
    std::string name = text.substr(i, eq == std::string::npos ? std::string::npos : eq - i);
    d->has_value = eq != std::string::npos;
    if (d->has_value)
        d->value = text.substr(eq + 1);

    size_t dot1 = name.find('.');
    if (dot1 == std::string::npos || name.compare(0, dot1, pkg) != 0 || dot1 != pkg.size())
        return false;
    size_t dot2 = name.find('.', dot1 + 1);
    d->section =
        name.substr(dot1 + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot1 - 1);
    if (dot2 != std::string::npos)
        d->option = name.substr(dot2 + 1);
    if (!valid_name(d->section) || (dot2 != std::string::npos && !valid_name(d->option)))
        return false;

    bool opt = !d->option.empty();
    // The prefix decides which shapes are legal: '+' and '^' act on sections, '|' and '~' on
    // options, all with a value. A '-' may carry a value only for an option, where it is an item
    // number.
    switch (d->prefix) {
    case 0:
        return d->has_value;
    case '+':
    case '^':
        return !opt && d->has_value;
    case '-':
        return !d->has_value || opt;
    case '@':
        return d->has_value;
    case '|':
    case '~':
        return opt && d->has_value;
    default:
        return false;
    }
}

// One line in the delta text form (quoted as the writer quotes it) into its parts.
bool read_delta_line(const std::string &pkg, const std::string &line, delta *d)
{
    // Exactly one word must come out of the lexer, so a blank line or one with an unquoted space
    // in its value is refused.
    lexer lx(line.data(), line.size());
    std::vector<token> toks;
    lex_error le;
    return lex_command(&lx, &toks, &le) == LEX_COMMAND && toks.size() == 1 &&
           parse_delta(toks[0].text, pkg, d);
}

// The form "uci changes" lists: the operation moves from the prefix to the '=' ("+=", "-="),
// and only deletions keep a leading '-'.  An item-number delete lists as the deletion it is.
std::string change_text(const std::string &pkg, const delta &d)
{
    std::string out = d.prefix == '-' ? "-" : "";
    out += pkg + "." + d.section;
    if (!d.option.empty())
        out += "." + d.option;
    if (d.prefix == '-')
        return out;
    // '+', '@' and '^' have no sign of their own here and list as a plain '='.
    out += d.prefix == '|' ? "+=" : d.prefix == '~' ? "-=" : "=";
    return out + uci_quote(d.value);
}

bool parse_count(const std::string &s, size_t *out)
{
    // The digit test refuses the signs and spaces strtoul would take, and nine digits (at most
    // 999999999) fit a 32-bit unsigned long.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = static_cast<size_t>(strtoul(s.c_str(), nullptr, 10));
    return true;
}

// Carries out one parsed change. One that does not fit the package, such as an option of a missing
// section, is dropped without any report to the caller.
void apply(uci_package *pkg, const delta &d)
{
    uci_section *s = find_section(pkg, d.section);
    bool opt = !d.option.empty();
    switch (d.prefix) {
    case 0:
        // Setting an option does not create its section; only the type assignment below does.
        if (opt) {
            if (s)
                set_option(s, d.option, d.value);
        } else if (valid_type(d.value)) {
            if (s)
                s->type = d.value;
            else
                new_section(pkg, d.value, d.section);
        }
        return;
    case '+':
        if (!valid_type(d.value))
            return;
        // An existing section is just retyped and keeps its anonymous flag; only a section created
        // here is marked anonymous.
        if (s) {
            s->type = d.value;
        } else {
            s = new_section(pkg, d.value, d.section);
            s->anonymous = true;
        }
        return;
    case '-':
        if (!s)
            return;
        if (!opt) {
            remove_section(pkg, s);
        } else if (!d.has_value) {
            remove_option(s, d.option);
        } else {
            uci_option *o = find_option(s, d.option);
            size_t n;
            // The value is a zero-based item number: in a list of three, 2 removes the last item
            // and 3 is ignored.
            if (o && o->type == UCI_TYPE_LIST && parse_count(d.value, &n) && n < o->items.size()) {
                o->items.erase(o->items.begin() + static_cast<std::ptrdiff_t>(n));
                // An option leaves with its last item, so this delete leaves no empty list behind.
                if (o->items.empty())
                    remove_option(s, d.option);
            }
        }
        return;
    case '@':
        if (!s || !valid_name(d.value))
            return;
        if (!opt) {
            // Renaming onto a name already in use is ignored, otherwise two sections would answer
            // to it.
            if (find_section(pkg, d.value))
                return;
            s->name = d.value;
            s->anonymous = false;
        } else if (uci_option *o = find_option(s, d.option)) {
            // The renamed option replaces one that already has the new name. Without this test,
            // renaming an option to its own name would delete it.
            if (d.value != d.option)
                remove_option(s, d.value);
            // Looked up again because the removal may have moved the options, leaving the earlier
            // pointer stale.
            o = find_option(s, d.option);
            o->name = d.value;
        }
        return;
    case '^': {
        size_t n;
        if (s && parse_count(d.value, &n))
            move_section(pkg, s, n);
        return;
    }
    case '|':
        if (s)
            add_list_item(s, d.option, d.value);
        return;
    case '~':
        if (s)
            del_list_item(s, d.option, d.value);
        return;
    default:
        return;
    }
}
} // namespace

std::vector<std::string> delta_dirs(const uci_context *ctx)
{
    // Later directories are applied over earlier ones. Paths are mapped before they are compared,
    // so a directory given with and without the root counts as one.
    std::vector<std::string> dirs;
    for (auto &d : ctx->delta_paths)
        dirs.push_back(path_of(d.c_str()));
    dirs.push_back(path_of(kDefaultSaveDir));
    dirs.push_back(path_of(ctx->savedir.c_str()));
    // A directory named twice is read once, at its last place, so the save directory stays
    // last and no change applies twice.
    std::vector<std::string> out;
    // Keeps the last of equal entries: A, B, A becomes B, A.
    for (size_t i = 0; i < dirs.size(); i++) {
        bool later = false;
        for (size_t j = i + 1; j < dirs.size(); j++)
            later = later || dirs[j] == dirs[i];
        if (!later)
            out.push_back(dirs[i]);
    }
    return out;
}

// Writes the form read_delta_line reads back. A null value leaves out the '=', while an empty
// string keeps it.
std::string delta_line(char prefix, const std::string &pkg, const std::string &section,
                       const std::string &option, const std::string *value)
{
    std::string line;
    if (prefix)
        line += prefix;
    line += pkg + "." + section;
    if (!option.empty())
        line += "." + option;
    if (value)
        line += "=" + uci_quote(*value);
    return line;
}

void apply_deltas(uci_context *ctx, uci_package *pkg)
{
    for (const std::string &dir : delta_dirs(ctx)) {
        std::string text;
        // A directory without a readable file for this package simply contributes no changes.
        if (read_file(dir + "/" + pkg->name, &text) != UCI_OK)
            continue;
        lexer lx(text.data(), text.size());
        std::vector<token> toks;
        for (;;) {
            lex_error le;
            lex_status st = lex_command(&lx, &toks, &le);
            if (st == LEX_END)
                break;
            if (st == LEX_ERROR) {
                // Reading goes on after a quoting error, so the changes applied so far stay and
                // later ones can still follow.
                lex_resync(&lx, le);
                continue;
            }
            delta d;
            if (toks.size() != 1 || !parse_delta(toks[0].text, pkg->name, &d))
                continue;
            apply(pkg, d);
            // Recorded even when apply found nothing to change, and quoted afresh so that
            // uci_changes can parse the line again.
            pkg->applied.push_back(delta_line(d.prefix, pkg->name, d.section, d.option,
                                              d.has_value ? &d.value : nullptr));
        }
    }
}

// True means the line was understood, not that the package changed, since apply may have dropped
// it.
bool apply_delta_line(uci_package *pkg, const std::string &line)
{
    delta d;
    if (!read_delta_line(pkg->name, line, &d))
        return false;
    apply(pkg, d);
    return true;
}

// Expects unquoted text, as parse_delta does. An empty option matches any change to the section,
// those to its options included.
bool delta_names(const std::string &text, const std::string &pkg, const std::string &section,
                 const std::string &option)
{
    delta d;
    if (!parse_delta(text, pkg, &d) || d.section != section)
        return false;
    return option.empty() || d.option == option;
}

} // namespace uci_detail

std::vector<std::string> uci_changes(const uci_package *pkg)
{
    std::vector<std::string> out;
    if (!pkg)
        return out;
    // Applied changes are listed before pending ones, each group in its stored order; a line that
    // does not parse is left out.
    for (const auto *lines : {&pkg->applied, &pkg->pending}) {
        for (const std::string &line : *lines) {
            uci_detail::delta d;
            if (uci_detail::read_delta_line(pkg->name, line, &d))
                out.push_back(uci_detail::change_text(pkg->name, d));
        }
    }
    return out;
}
