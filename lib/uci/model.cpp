// The element model: name rules, anonymous names, sections, options and lists.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "uci_internal.h"

namespace uci_detail
{

// The explicit ASCII ranges make the result independent of the locale. An empty name fails, so
// callers for which a name is optional test for that first.
bool valid_name(const std::string &s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

// Wider than valid_name: every printable ASCII character except the blank passes, including
// quotes, dots and brackets. Control characters and bytes above 126 fail.
bool valid_type(const std::string &s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c < 33 || c > 126)
            return false;
    return true;
}

// Printable without blanks, as the loader accepts; '/' and a leading '.' would leave the
// configuration directory or reach hidden temporary files.
bool valid_package_name(const std::string &s)
{
    if (!valid_type(s) || s[0] == '.')
        return false;
    return s.find('/') == std::string::npos;
}

// A dot is refused because uci_lookup_ptr splits tuples at dots and the configuration listing
// skips file names that contain one.
bool valid_new_package_name(const std::string &s)
{
    return valid_package_name(s) && s.find('.') == std::string::npos;
}

// The name depends on just the counter and the type, so parsing the same text again yields the
// same names. For counter 1 and type "a", h is 5381 * 33 + 97 = 177670, whose low 16 bits are
// b606, giving "cfg01b606". The counter has at least two hex digits and grows wider from 256 on.
std::string anonymous_name(unsigned counter, const std::string &type)
{
    uint32_t h = 5381;
    for (unsigned char c : type)
        h = ((h << 5) + h + c) & 0x7FFFFFFF;
    char buf[32];
    snprintf(buf, sizeof buf, "cfg%02x%04x", counter, h % 65536);
    return buf;
}

uci_section *find_section(uci_package *pkg, const std::string &name)
{
    for (auto &s : pkg->sections)
        if (s->name == name)
            return s.get();
    return nullptr;
}

uci_option *find_option(uci_section *s, const std::string &name)
{
    for (auto &o : s->options)
        if (o->name == name)
            return o.get();
    return nullptr;
}

// The counter also advances for named sections, so an anonymous section created third is numbered
// 03 whatever came before it. Duplicate names are not checked here; a caller that wants to reuse a
// section calls find_section first. The returned pointer survives growth of the vector, which
// holds pointers and not the sections themselves.
uci_section *new_section(uci_package *pkg, const std::string &type, const std::string &name)
{
    auto s = std::make_unique<uci_section>();
    pkg->section_counter++;
    s->type = type;
    s->anonymous = name.empty();
    s->name = name.empty() ? anonymous_name(pkg->section_counter, type) : name;
    s->package = pkg;
    pkg->sections.push_back(std::move(s));
    return pkg->sections.back().get();
}

// Destroys the section together with its options, so s and pointers to its options are dangling
// afterwards. The section counter stays as it is, which keeps later anonymous names from reusing a
// number.
void remove_section(uci_package *pkg, uci_section *s)
{
    auto &v = pkg->sections;
    v.erase(std::remove_if(v.begin(), v.end(), [s](const auto &p) { return p.get() == s; }),
            v.end());
}

bool remove_option(uci_section *s, const std::string &name)
{
    auto &v = s->options;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto &o) { return o->name == name; });
    if (it == v.end())
        return false;
    v.erase(it);
    return true;
}

// An existing option keeps its place in the file order. An empty value removes the option, so an
// option set to '' in a file is the same as one that is absent.
void set_option(uci_section *s, const std::string &name, const std::string &value)
{
    if (value.empty()) {
        remove_option(s, name);
        return;
    }
    uci_option *o = find_option(s, name);
    if (!o) {
        s->options.push_back(std::make_unique<uci_option>());
        o = s->options.back().get();
        o->name = name;
        o->section = s;
    }
    // All three fields are written because the option may have been a list until now.
    o->type = UCI_TYPE_STRING;
    o->value = value;
    o->items.clear();
}

// Adding "b" to the string option "a" turns it into the list "a", "b". Equal items are kept, and
// an empty item changes nothing, so no empty list is created for it.
void add_list_item(uci_section *s, const std::string &name, const std::string &item)
{
    if (item.empty())
        return;
    uci_option *o = find_option(s, name);
    if (!o) {
        s->options.push_back(std::make_unique<uci_option>());
        o = s->options.back().get();
        o->name = name;
        o->section = s;
        o->type = UCI_TYPE_LIST;
    } else if (o->type == UCI_TYPE_STRING) {
        o->type = UCI_TYPE_LIST;
        o->items.assign(1, o->value);
        o->value.clear();
    }
    o->items.push_back(item);
}

// A string option is left alone even when its value equals item.
void del_list_item(uci_section *s, const std::string &name, const std::string &item)
{
    uci_option *o = find_option(s, name);
    if (!o || o->type != UCI_TYPE_LIST)
        return;
    auto &v = o->items;
    v.erase(std::remove(v.begin(), v.end(), item), v.end());
    // An empty list has no text form; it would vanish at the next load anyway.
    if (v.empty())
        remove_option(s, name);
}

// pos counts positions after the section has been taken out: moving A to 2 in A B C D gives B C A
// D. A position past the end means last.
bool move_section(uci_package *pkg, uci_section *s, size_t pos)
{
    auto &v = pkg->sections;
    auto it = std::find_if(v.begin(), v.end(), [s](const auto &p) { return p.get() == s; });
    if (it == v.end())
        return false;
    // Taking ownership before the erase keeps the section alive, so pointers to it and its options
    // stay valid across the move.
    std::unique_ptr<uci_section> keep = std::move(*it);
    v.erase(it);
    if (pos > v.size())
        pos = v.size();
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(pos), std::move(keep));
    return true;
}

} // namespace uci_detail

uci_section *uci_lookup_section(uci_context *, uci_package *pkg, const char *name)
{
    if (!pkg || !name)
        return nullptr;
    return uci_detail::find_section(pkg, name);
}

uci_option *uci_lookup_option(uci_context *, uci_section *s, const char *name)
{
    if (!s || !name)
        return nullptr;
    return uci_detail::find_option(s, name);
}

// The pointer refers to the option's own string and is good until that option is changed or
// removed.
const char *uci_lookup_option_string(uci_context *ctx, uci_section *s, const char *name)
{
    uci_option *o = uci_lookup_option(ctx, s, name);
    if (!o || o->type != UCI_TYPE_STRING)
        return nullptr;
    return o->value.c_str();
}

// Counts the sections of the same type that stand before s: in types a, b, a the third section has
// index 1. The result is -1 when s is no longer in its package.
int uci_section_type_index(const uci_section *s)
{
    int i = 0;
    for (auto &p : s->package->sections) {
        if (p.get() == s)
            return i;
        if (p->type == s->type)
            i++;
    }
    return -1;
}

std::string uci_quote(const std::string &value)
{
    std::string out = "'";
    for (char c : value) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' is
        // added and a new quote is opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
