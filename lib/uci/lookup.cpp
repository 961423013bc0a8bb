// Tuple lookups: "package.section.option[=value]" with the "@type[index]" section forms.
#include <cstdlib>

#include "uci_internal.h"

using namespace uci_detail;

namespace
{
// "@type[index]" or "@[index]"; index may be negative (counted from the end).
bool parse_extended(const std::string &s, std::string *type, long *index)
{
    // The size test passes "@[0]", the shortest valid form. The first '[' ends the type, and since
    // the last character must be ']', the length taken for num below cannot go negative:
    // "@wifi[-1]" gives type "wifi" and num "-1".
    size_t lb = s.find('[');
    if (s.size() < 4 || s[0] != '@' || lb == std::string::npos || s.back() != ']')
        return false;
    *type = s.substr(1, lb - 1);
    // valid_type lets ']' through, so it is excluded here by hand. An empty type is allowed and
    // matches sections of any type in nth_section.
    if (!type->empty() && (!valid_type(*type) || type->find(']') != std::string::npos))
        return false;
    std::string num = s.substr(lb + 1, s.size() - lb - 2);
    // At most nine digits pass, so the largest magnitude is 999999999 and strtol cannot overflow
    // even a 32-bit long. "[]" and "[-]" fail because no digit follows.
    size_t digits = num[0] == '-' ? 1 : 0;
    if (num.size() == digits || num.size() - digits > 9 ||
        num.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    *index = strtol(num.c_str(), nullptr, 10);
    return true;
}

// Counts in file order among the matching sections. With three matches, -1 becomes 2 (the last
// one), while -4 becomes -1 and gives nullptr, as 3 does. The package keeps ownership of the
// result.
uci_section *nth_section(uci_package *pkg, const std::string &type, long index)
{
    std::vector<uci_section *> match;
    for (auto &s : pkg->sections)
        if (type.empty() || s->type == type)
            match.push_back(s.get());
    long n = static_cast<long>(match.size());
    if (index < 0)
        index += n;
    if (index < 0 || index >= n)
        return nullptr;
    return match[static_cast<size_t>(index)];
}
} // namespace

int uci_lookup_ptr(uci_context *ctx, uci_ptr *ptr, const char *tuple, bool extended)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!ptr || !tuple)
        return fail(ctx, UCI_ERR_INVAL);
    try {
        *ptr = uci_ptr();
        std::string t(tuple);
        // The value is cut off before the dots are split, so it may hold both '.' and '=':
        // "a.b.c=x.y=z" gives the value "x.y=z" and leaves "a.b.c".
        size_t eq = t.find('=');
        if (eq != std::string::npos) {
            ptr->has_value = true;
            ptr->value = t.substr(eq + 1);
            t.resize(eq);
        }
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            size_t dot = t.find('.', start);
            parts.push_back(t.substr(start, dot == std::string::npos ? dot : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        if (parts.size() > 3 || !valid_package_name(parts[0]))
            return fail(ctx, UCI_ERR_INVAL);
        ptr->package = parts[0];
        ptr->target = UCI_TYPE_PACKAGE;

        std::string ext_type;
        long ext_index = 0;
        bool is_ext = false;
        if (parts.size() > 1) {
            const std::string &sec = parts[1];
            if (!sec.empty() && sec[0] == '@') {
                if (!extended || !parse_extended(sec, &ext_type, &ext_index))
                    return fail(ctx, UCI_ERR_INVAL);
                is_ext = true;
            } else if (!valid_name(sec)) {
                return fail(ctx, UCI_ERR_INVAL);
            }
            ptr->section = sec;
            ptr->target = UCI_TYPE_SECTION;
        }
        if (parts.size() > 2) {
            if (!valid_name(parts[2]))
                return fail(ctx, UCI_ERR_PARSE);
            ptr->option = parts[2];
            ptr->target = UCI_TYPE_OPTION;
        }

        // The checked name has no '/' and no leading '.', so uci_load cannot take it for a file
        // path.
        uci_package *p = uci_lookup_package(ctx, ptr->package.c_str());
        if (!p) {
            int rc = uci_load(ctx, ptr->package.c_str(), &p);
            if (rc != UCI_OK)
                return rc;
        }
        ptr->p = p;
        // From here last_type and the pointers advance together, one level at a time. If "a.b.c"
        // lacks only c, the caller gets UCI_ERR_NOTFOUND with p and s set, o null and last_type at
        // the section.
        ptr->last_type = UCI_TYPE_PACKAGE;
        if (ptr->target == UCI_TYPE_PACKAGE) {
            ctx->err = UCI_OK;
            return UCI_OK;
        }
        uci_section *s =
            is_ext ? nth_section(p, ext_type, ext_index) : find_section(p, ptr->section);
        if (!s)
            return fail(ctx, UCI_ERR_NOTFOUND);
        ptr->s = s;
        // When the lookup above fails, section still holds the text as given, such as "@wifi[3]".
        ptr->section = s->name;
        ptr->last_type = UCI_TYPE_SECTION;
        if (ptr->target == UCI_TYPE_SECTION) {
            ctx->err = UCI_OK;
            return UCI_OK;
        }
        uci_option *o = find_option(s, ptr->option);
        if (!o)
            return fail(ctx, UCI_ERR_NOTFOUND);
        ptr->o = o;
        ptr->last_type = UCI_TYPE_OPTION;
        ctx->err = UCI_OK;
        return UCI_OK;
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
}
