// Importing packages written in the file syntax: replacing their files, or merging as changes.
#include <cerrno>
#include <unistd.h>

#include "uci_internal.h"

using namespace uci_detail;

namespace
{
using package_list = std::vector<std::unique_ptr<uci_package>>;

// The text as one named package, or as the packages its "package" lines name.
int parse_import(uci_context *ctx, const char *name, const char *data, size_t len,
                 package_list *out)
{
    if (!name) {
        int rc = parse_config(ctx, nullptr, data, len, out);
        if (rc != UCI_OK)
            return rc;
        // Without a name and without a package line there is nothing to import into.
        return out->empty() ? fail(ctx, UCI_ERR_INVAL) : UCI_OK;
    }
    if (!valid_new_package_name(name))
        return fail(ctx, UCI_ERR_INVAL);
    auto pkg = std::make_unique<uci_package>();
    pkg->name = name;
    pkg->ctx = ctx;
    int rc = parse_config(ctx, pkg.get(), data, len);
    if (rc != UCI_OK)
        return rc;
    out->push_back(std::move(pkg));
    return UCI_OK;
}

// Writes the package's file and empties its delta file, holding that file's lock as commit does
// so a change saved meanwhile is not half applied to the new content.
int replace_package(uci_context *ctx, const uci_package *pkg)
{
    if (uci_package *old = uci_lookup_package(ctx, pkg->name.c_str()))
        uci_unload(ctx, old);
    file_lock lock;
    bool locked = lock.acquire(save_path(ctx, pkg->name), false);
    if (!locked && errno != ENOENT)
        return fail(ctx, UCI_ERR_IO);
    if (!replace_file(package_path(ctx, pkg->name), uci_export_text(pkg, false), 0644))
        return fail(ctx, UCI_ERR_IO);
    if (locked && ftruncate(lock.fd, 0) < 0)
        return fail(ctx, UCI_ERR_IO);
    return UCI_OK;
}

int merge_options(uci_context *ctx, const uci_section *from, const uci_ptr &sec)
{
    for (auto &o : from->options) {
        uci_ptr ptr = sec;
        ptr.target = UCI_TYPE_OPTION;
        ptr.option = o->name;
        ptr.has_value = true;
        ptr.o = find_option(sec.s, o->name);
        if (o->type == UCI_TYPE_STRING) {
            ptr.value = o->value;
            int rc = uci_set(ctx, &ptr);
            if (rc != UCI_OK)
                return rc;
            continue;
        }
        for (const std::string &item : o->items) {
            ptr.value = item;
            int rc = uci_add_list(ctx, &ptr);
            if (rc != UCI_OK)
                return rc;
        }
    }
    return UCI_OK;
}

int merge_package(uci_context *ctx, uci_package *into, const uci_package *from)
{
    for (auto &s : from->sections) {
        uci_ptr sec;
        sec.package = into->name;
        sec.p = into;
        sec.last_type = UCI_TYPE_SECTION;
        int rc;
        if (s->anonymous) {
            rc = uci_add_section(ctx, into, s->type.c_str(), &sec.s);
            if (rc != UCI_OK)
                return rc;
            sec.section = sec.s->name;
        } else {
            sec.section = s->name;
            sec.s = find_section(into, s->name);
            if (!sec.s || sec.s->type != s->type) {
                sec.target = UCI_TYPE_SECTION;
                sec.value = s->type;
                sec.has_value = true;
                rc = uci_set(ctx, &sec);
                if (rc != UCI_OK)
                    return rc;
            }
        }
        rc = merge_options(ctx, s.get(), sec);
        if (rc != UCI_OK)
            return rc;
    }
    return uci_save(ctx, into);
}
} // namespace

int uci_import(uci_context *ctx, const char *name, const char *data, size_t len, bool merge)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!data && len)
        return fail(ctx, UCI_ERR_INVAL);
    try {
        package_list pkgs;
        int rc = parse_import(ctx, name, data ? data : "", len, &pkgs);
        if (rc != UCI_OK)
            return rc;
        if (!merge) {
            for (auto &p : pkgs)
                if ((rc = replace_package(ctx, p.get())) != UCI_OK)
                    return rc;
            ctx->err = UCI_OK;
            return UCI_OK;
        }
        // Every package to merge into must load before any of them changes.
        std::vector<uci_package *> into;
        for (auto &p : pkgs) {
            uci_package *target;
            if ((rc = uci_load(ctx, p->name.c_str(), &target)) != UCI_OK)
                return rc;
            into.push_back(target);
        }
        for (size_t i = 0; i < pkgs.size(); i++)
            if ((rc = merge_package(ctx, into[i], pkgs[i].get())) != UCI_OK)
                return rc;
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}
