// Reading configuration files into packages: commands, validity rules, strict and lenient loads.
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include "paths/paths.h"
#include "uci_internal.h"

using namespace uci_detail;

namespace
{
// at points into the token vector of the command being run, so the error must be reported before
// the next command is read into that vector.
struct command_error {
    const char *reason = nullptr;
    const token *at = nullptr;
};

bool is_kw(const std::string &w, const char *full, const char *abbrev)
{
    return w == full || w == abbrev;
}

// Returns false so that a check can record its error and leave in one statement. The reason is
// kept as a bare pointer and has to outlive the error; callers pass string literals.
bool reject(command_error *e, const char *reason, const token &at)
{
    e->reason = reason;
    e->at = &at;
    return false;
}

// The current section is cleared before any check, so after a rejected header the options below it
// are refused by run_option instead of landing in the section before. A quoted empty name counts
// as no name and makes an anonymous section.
bool run_config(uci_package *pkg, const std::vector<token> &t, bool strict, uci_section **cur,
                command_error *e)
{
    *cur = nullptr;
    if (t.size() < 2)
        return reject(e, "missing section type", t[0]);
    if (t.size() > 3)
        return reject(e, "too many arguments", t[3]);
    const std::string &type = t[1].text;
    if (!valid_type(type))
        return reject(e, "invalid section type", t[1]);
    std::string name = t.size() == 3 ? t[2].text : std::string();
    if (!name.empty() && !valid_name(name))
        return reject(e, "invalid section name", t[2]);
    if (!name.empty()) {
        // A named section that appears again is reopened: its later options are set over the
        // earlier ones and list items are appended. If the type differs, a strict load fails and a
        // lenient one takes the new type.
        uci_section *s = find_section(pkg, name);
        if (s) {
            if (s->type != type) {
                if (strict)
                    return reject(e,
                                  "section of different type overwrites prior section with same "
                                  "name",
                                  t[2]);
                s->type = type;
            }
            *cur = s;
            return true;
        }
    }
    *cur = new_section(pkg, type, name);
    return true;
}

// A missing value is treated as an empty one, so "option x" removes x from the section and "list
// x" does nothing.
bool run_option(const std::vector<token> &t, bool is_list, uci_section *cur, command_error *e)
{
    if (!cur)
        return reject(e, "option/list command found before the first section", t[0]);
    if (t.size() < 2)
        return reject(e, "missing option name", t[0]);
    if (t.size() > 3)
        return reject(e, "too many arguments", t[3]);
    if (!valid_name(t[1].text))
        return reject(e, "invalid option name", t[1]);
    std::string value = t.size() == 3 ? t[2].text : std::string();
    if (is_list)
        add_list_item(cur, t[1].text, value);
    else
        set_option(cur, t[1].text, value);
    return true;
}

// Where parsed commands go: one package, or (split) the package the last "package" line named.
struct parse_target {
    // With split set this stays null until the first "package" line, and run_command refuses
    // sections while it is null.
    uci_package *pkg;
    std::vector<std::unique_ptr<uci_package>> *split;
    uci_context *ctx;
};

bool run_package(parse_target *to, const std::vector<token> &t, uci_section **cur, command_error *e)
{
    if (t.size() > 2)
        return reject(e, "too many arguments", t[2]);
    // The name only matters to imports; a loaded package keeps the name it was asked by.
    if (!to->split)
        return true;
    if (t.size() < 2)
        return reject(e, "missing package name", t[0]);
    const std::string &name = t[1].text;
    if (!valid_new_package_name(name))
        return reject(e, "invalid package name", t[1]);
    *cur = nullptr;
    // A repeated name continues the earlier package, so two "package a" lines fill one package.
    // The current section has been cleared, so an option cannot slip across the package line into
    // the old package.
    for (auto &p : *to->split) {
        if (p->name == name) {
            to->pkg = p.get();
            return true;
        }
    }
    auto pkg = std::make_unique<uci_package>();
    pkg->name = name;
    pkg->ctx = to->ctx;
    to->split->push_back(std::move(pkg));
    to->pkg = to->split->back().get();
    return true;
}

// t must not be empty; parse_config skips commands without words before it calls this. Options
// need no check of the target package, because a null current section already makes run_option
// refuse them.
bool run_command(parse_target *to, const std::vector<token> &t, bool strict, uci_section **cur,
                 command_error *e)
{
    const std::string &kw = t[0].text;
    if (is_kw(kw, "config", "c")) {
        if (!to->pkg)
            return reject(e, "section found before the first package", t[0]);
        return run_config(to->pkg, t, strict, cur, e);
    }
    if (is_kw(kw, "option", "o"))
        return run_option(t, false, *cur, e);
    if (is_kw(kw, "list", "l"))
        return run_option(t, true, *cur, e);
    if (is_kw(kw, "package", "p"))
        return run_package(to, t, cur, e);
    return reject(e, "invalid command", t[0]);
}

// Strict: the first error fails the load.  Lenient: it is kept as a warning and the line goes.
bool report(uci_context *ctx, int line, size_t byte, const char *reason)
{
    if (ctx->strict) {
        fail_parse(ctx, line, byte, reason);
        return false;
    }
    ctx->warnings.push_back(parse_error_text(line, byte, reason));
    return true;
}

// A path that ends in '/' gives an empty name, which valid_package_name then refuses in uci_load.
std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds the package names of dir (regular files without '.'); false when it cannot be read.
bool add_configs(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    // The guard closes the directory on every way out, including an exception from the string or
    // vector work below.
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The dot test also drops the "." and ".." entries.
        if (n.find('.') != std::string::npos || !valid_package_name(n))
            continue;
        // stat follows symbolic links, so a link to a regular file is listed while a dangling one
        // is not.
        struct stat st;
        if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names->push_back(n);
    }
    return true;
}

// A package joins the context here, after its load has fully succeeded, so a failed load leaves
// the list of loaded packages as it was. Details of an earlier parse error are cleared too.
int finish_load(uci_context *ctx, std::unique_ptr<uci_package> pkg, uci_package **out)
{
    ctx->packages.push_back(std::move(pkg));
    if (out)
        *out = ctx->packages.back().get();
    ctx->err = UCI_OK;
    ctx->parse = uci_parse_info();
    return UCI_OK;
}
} // namespace

namespace uci_detail
{
// With split set, pkg is ignored and packages are created as "package" lines name them. After
// UCI_ERR_PARSE the target may hold everything read before the error, so callers have to discard
// it. In lenient mode bad lines end up as warnings and the result is UCI_OK.
int parse_config(uci_context *ctx, uci_package *pkg, const char *data, size_t len,
                 std::vector<std::unique_ptr<uci_package>> *split)
{
    parse_target to{split ? nullptr : pkg, split, ctx};
    lexer lx(data, len);
    std::vector<token> toks;
    uci_section *cur = nullptr;
    for (;;) {
        lex_error le;
        lex_status st = lex_command(&lx, &toks, &le);
        if (st == LEX_END)
            return UCI_OK;
        // The text itself could not be split into words. toks may still hold the words before the
        // error, which is how a broken section header is recognised below.
        if (st == LEX_ERROR) {
            if (!report(ctx, le.line, le.byte, le.reason))
                return UCI_ERR_PARSE;
            lex_resync(&lx, le);
            // Options after a section header that did not load must not land in the one before.
            if (!toks.empty() && is_kw(toks[0].text, "config", "c"))
                cur = nullptr;
            continue;
        }
        if (toks.empty())
            continue;
        command_error ce;
        if (run_command(&to, toks, ctx->strict, &cur, &ce))
            continue;
        // ce.at still points into toks here, and the next lex_command call reuses that vector.
        if (!report(ctx, ce.at->line, ce.at->byte, ce.reason))
            return UCI_ERR_PARSE;
        lex_skip_line(&lx);
    }
}

// The choice is made afresh on each call, so an override file that appears or goes away changes
// the result. Anything but a regular file there is passed over, and the returned configuration
// path need not exist.
std::string package_path(const uci_context *ctx, const std::string &name)
{
    if (!ctx->overridedir.empty()) {
        std::string over = path_of(ctx->overridedir.c_str()) + "/" + name;
        struct stat st;
        if (stat(over.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return over;
    }
    return path_of(ctx->confdir.c_str()) + "/" + name;
}

// Builds the package without adding it to the context, and sets out on success alone. Deltas go on
// after the file is parsed because they change what it defined. A parse_config error is returned
// as it is, since report has already recorded it with its position.
int read_package(uci_context *ctx, const std::string &name, const std::string &path, bool by_path,
                 std::unique_ptr<uci_package> *out)
{
    std::string text;
    int rc = read_file(path, &text);
    if (rc != UCI_OK)
        return fail(ctx, rc);
    auto pkg = std::make_unique<uci_package>();
    pkg->name = name;
    pkg->path = path;
    pkg->by_path = by_path;
    pkg->ctx = ctx;
    rc = parse_config(ctx, pkg.get(), text.data(), text.size());
    if (rc != UCI_OK)
        return rc;
    if (!by_path)
        apply_deltas(ctx, pkg.get());
    *out = std::move(pkg);
    return UCI_OK;
}
} // namespace uci_detail

// by_path stays false, so a later uci_load of the same name returns this package without reading a
// file. Null data is accepted when len is 0 and gives an empty package.
int uci_load_buffer(uci_context *ctx, const char *name, const char *data, size_t len,
                    uci_package **out)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (out)
        *out = nullptr;
    if (!name || !valid_package_name(name) || (!data && len))
        return fail(ctx, UCI_ERR_INVAL);
    try {
        auto pkg = std::make_unique<uci_package>();
        pkg->name = name;
        pkg->ctx = ctx;
        int rc = parse_config(ctx, pkg.get(), data ? data : "", len);
        if (rc != UCI_OK)
            return rc;
        return finish_load(ctx, std::move(pkg), out);
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
}

int uci_load(uci_context *ctx, const char *name, uci_package **out)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (out)
        *out = nullptr;
    if (!name || !*name)
        return fail(ctx, UCI_ERR_INVAL);
    try {
        std::string n(name);
        // "/x" and "./x" are paths. "a/b" is taken as a plain name and refused because of its
        // slash.
        bool by_path = n[0] == '/' || n.compare(0, 2, "./") == 0;
        std::string path, pkgname;
        if (by_path) {
            path = path_of(name);
            pkgname = base_name(path);
        } else {
            pkgname = n;
        }
        if (!valid_package_name(pkgname))
            return fail(ctx, UCI_ERR_INVAL);
        if (!by_path)
            path = package_path(ctx, pkgname);
        // A package loaded by name matches on the name alone, so changing the configuration
        // directory does not reload it. Packages loaded by path must match on the full path too:
        // "/tmp/a" and "/mnt/a" share the name "a" but are kept apart.
        for (auto &p : ctx->packages) {
            if (p->name == pkgname && p->by_path == by_path && (!by_path || p->path == path)) {
                if (out)
                    *out = p.get();
                ctx->err = UCI_OK;
                return UCI_OK;
            }
        }
        std::unique_ptr<uci_package> pkg;
        int rc = read_package(ctx, pkgname, path, by_path, &pkg);
        if (rc != UCI_OK)
            return rc;
        return finish_load(ctx, std::move(pkg), out);
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
}

// Frees the package with all its sections and options, so pointers into it, including those in a
// uci_ptr, become stale. A package this context does not hold is left alone.
void uci_unload(uci_context *ctx, uci_package *pkg)
{
    if (!ctx || !pkg)
        return;
    auto &v = ctx->packages;
    v.erase(std::remove_if(v.begin(), v.end(), [pkg](const auto &p) { return p.get() == pkg; }),
            v.end());
}

// Packages loaded by path are passed over, so a file that merely shares the name cannot stand in
// for the configured package.
uci_package *uci_lookup_package(uci_context *ctx, const char *name)
{
    if (!ctx || !name)
        return nullptr;
    for (auto &p : ctx->packages)
        if (!p->by_path && p->name == name)
            return p.get();
    return nullptr;
}

// names is emptied first, so it holds no old entries even when the configuration directory cannot
// be read and the call fails.
int uci_list_configs(uci_context *ctx, std::vector<std::string> *names)
{
    if (!ctx || !names)
        return UCI_ERR_INVAL;
    names->clear();
    if (!add_configs(path_of(ctx->confdir.c_str()), names))
        return fail(ctx, UCI_ERR_NOTFOUND);
    // The override directory is often absent; its packages count only when it is there.
    if (!ctx->overridedir.empty())
        add_configs(path_of(ctx->overridedir.c_str()), names);
    // unique drops just neighbouring duplicates, so the sort has to come first. A package present
    // in both directories is then listed once.
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    ctx->err = UCI_OK;
    return UCI_OK;
}
