// Changes to loaded packages: set, lists, delete, rename, reorder, add; save, commit, revert.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/paths.h"
#include "uci_internal.h"

using namespace uci_detail;

namespace
{
// Adds one change to the package's pending list, which uci_save later writes out. The line takes
// its names from the strings in ptr, not from ptr->s or ptr->o, so it can still be built once
// those objects are gone. With with_option false the option name stays empty and the line is about
// the section itself.
void queue(uci_ptr *ptr, char prefix, bool with_option, const std::string *value)
{
    ptr->p->pending.push_back(delta_line(prefix, ptr->p->name, ptr->section,
                                         with_option ? ptr->option : std::string(), value));
}

// Accepts one to nine decimal digits only, so strtoul cannot overflow or meet a sign or a space.
// "007" gives 7, while "", "-1" and "1234567890" return false and leave *out untouched.
bool parse_count(const std::string &s, size_t *out)
{
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = static_cast<size_t>(strtoul(s.c_str(), nullptr, 10));
    return true;
}

// Common checks: a loaded package, the value when one is needed, and the section for option
// changes.
int check(uci_context *ctx, uci_ptr *ptr, bool need_value)
{
    // fail needs a context, so a null one is answered with the bare code.
    if (!ctx)
        return UCI_ERR_INVAL;
    // has_value tells a missing value from an empty one. An empty string passes here, and each
    // caller decides what it means.
    if (!ptr || !ptr->p || (need_value && !ptr->has_value))
        return fail(ctx, UCI_ERR_INVAL);
    return UCI_OK;
}

// Deletes the whole section or option ptr names (delete, and set with an empty value).
int remove_target(uci_context *ctx, uci_ptr *ptr)
{
    try {
        switch (ptr->target) {
        case UCI_TYPE_SECTION:
            if (!ptr->s)
                return fail(ctx, UCI_ERR_NOTFOUND);
            remove_section(ptr->p, ptr->s);
            // Both pointers would refer to a removed section, so they are cleared. The names in
            // ptr stay, and the '-' line is built from them.
            ptr->s = nullptr;
            ptr->o = nullptr;
            queue(ptr, '-', false, nullptr);
            break;
        case UCI_TYPE_OPTION:
            if (!ptr->o)
                return fail(ctx, UCI_ERR_NOTFOUND);
            remove_option(ptr->s, ptr->option);
            ptr->o = nullptr;
            queue(ptr, '-', true, nullptr);
            break;
        case UCI_TYPE_UNSPEC:
        case UCI_TYPE_PACKAGE:
            return fail(ctx, UCI_ERR_INVAL);
        }
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}
} // namespace

namespace uci_detail
{
// Path of the package's delta file. Commit, revert and import lock the file under this name;
// uci_save builds the same path by hand because it must create the directory first.
std::string save_path(const uci_context *ctx, const std::string &pkg)
{
    return path_of(ctx->savedir.c_str()) + "/" + pkg;
}
} // namespace uci_detail

// Changes the package in memory and then queues the matching delta line. Nothing reaches the disk
// until uci_save or uci_commit, and a request refused by the checks queues nothing.
int uci_set(uci_context *ctx, uci_ptr *ptr)
{
    int rc = check(ctx, ptr, true);
    if (rc != UCI_OK)
        return rc;
    // An empty value means delete. If the target does not exist the work is already done, so this
    // succeeds and queues nothing, whereas uci_delete answers UCI_ERR_NOTFOUND for the same
    // target.
    if (ptr->value.empty()) {
        if (ptr->target != UCI_TYPE_SECTION && ptr->target != UCI_TYPE_OPTION)
            return fail(ctx, UCI_ERR_INVAL);
        bool there = ptr->target == UCI_TYPE_SECTION ? ptr->s != nullptr : ptr->o != nullptr;
        ctx->err = UCI_OK;
        return there ? remove_target(ctx, ptr) : UCI_OK;
    }
    try {
        switch (ptr->target) {
        case UCI_TYPE_SECTION:
            if (!valid_type(ptr->value))
                return fail(ctx, UCI_ERR_INVAL);
            // An existing section only gets a new type and keeps its options; a missing one is
            // created under the name in ptr->section.
            if (ptr->s) {
                ptr->s->type = ptr->value;
            } else {
                // Only a valid name can be given to a new section. Any other text could at best
                // have referred to an existing one, so the answer is not found.
                if (!valid_name(ptr->section))
                    return fail(ctx, UCI_ERR_NOTFOUND);
                ptr->s = new_section(ptr->p, ptr->value, ptr->section);
            }
            queue(ptr, 0, false, &ptr->value);
            break;
        case UCI_TYPE_OPTION:
            // Setting an option never creates its section; the caller has to set the section
            // first.
            if (!ptr->s)
                return fail(ctx, UCI_ERR_NOTFOUND);
            set_option(ptr->s, ptr->option, ptr->value);
            // The option may have just been created, so the pointer is looked up again for callers
            // that go on using ptr.
            ptr->o = find_option(ptr->s, ptr->option);
            queue(ptr, 0, true, &ptr->value);
            break;
        case UCI_TYPE_UNSPEC:
        case UCI_TYPE_PACKAGE:
            return fail(ctx, UCI_ERR_INVAL);
        }
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}

// Adds one item to an option, which need not exist yet: ptr->o is not checked beforehand and is
// looked up afterwards. An empty item is refused here, unlike in uci_set, where an empty value
// deletes.
int uci_add_list(uci_context *ctx, uci_ptr *ptr)
{
    int rc = check(ctx, ptr, true);
    if (rc != UCI_OK)
        return rc;
    if (ptr->target != UCI_TYPE_OPTION || ptr->value.empty())
        return fail(ctx, UCI_ERR_INVAL);
    if (!ptr->s)
        return fail(ctx, UCI_ERR_NOTFOUND);
    try {
        add_list_item(ptr->s, ptr->option, ptr->value);
        ptr->o = find_option(ptr->s, ptr->option);
        queue(ptr, '|', true, &ptr->value);
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}

int uci_del_list(uci_context *ctx, uci_ptr *ptr)
{
    int rc = check(ctx, ptr, true);
    if (rc != UCI_OK)
        return rc;
    if (ptr->target != UCI_TYPE_OPTION)
        return fail(ctx, UCI_ERR_INVAL);
    if (!ptr->s)
        return fail(ctx, UCI_ERR_NOTFOUND);
    // Cleared before the early return below, so both ways to succeed leave the same error state.
    ctx->err = UCI_OK;
    // Removing from a list that is not there is already done.
    if (!ptr->o)
        return UCI_OK;
    try {
        del_list_item(ptr->s, ptr->option, ptr->value);
        // The removal may take the option with it, so the old pointer cannot be kept. The '~' line
        // is queued without asking whether an item matched.
        ptr->o = find_option(ptr->s, ptr->option);
        queue(ptr, '~', true, &ptr->value);
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    return UCI_OK;
}

// Without a value the whole section or option goes. For an option, a value is the zero-based index
// of one list item to remove, not the item's text.
int uci_delete(uci_context *ctx, uci_ptr *ptr)
{
    int rc = check(ctx, ptr, false);
    if (rc != UCI_OK)
        return rc;
    // A value given with a section target is ignored, and the section is removed whole.
    if (ptr->target != UCI_TYPE_OPTION || !ptr->has_value)
        return remove_target(ctx, ptr);
    if (!ptr->o)
        return fail(ctx, UCI_ERR_NOTFOUND);
    size_t n;
    if (!parse_count(ptr->value, &n))
        return fail(ctx, UCI_ERR_INVAL);
    // With three items, "0" to "2" are accepted and "3" is not found. A string option has no items
    // to count, so any index into it is not found as well.
    if (ptr->o->type != UCI_TYPE_LIST || n >= ptr->o->items.size())
        return fail(ctx, UCI_ERR_NOTFOUND);
    try {
        auto &items = ptr->o->items;
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(n));
        // A list that loses its last item is removed altogether. Export writes one line per item,
        // so an empty list could not be stored in the file.
        if (items.empty()) {
            remove_option(ptr->s, ptr->option);
            ptr->o = nullptr;
        }
        queue(ptr, '-', true, &ptr->value);
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}

// Renames a section or an option and updates ptr to the new name, so the caller can go on using
// it.
int uci_rename(uci_context *ctx, uci_ptr *ptr)
{
    int rc = check(ctx, ptr, true);
    if (rc != UCI_OK)
        return rc;
    if (!valid_name(ptr->value))
        return fail(ctx, UCI_ERR_INVAL);
    try {
        switch (ptr->target) {
        case UCI_TYPE_SECTION: {
            if (!ptr->s)
                return fail(ctx, UCI_ERR_NOTFOUND);
            uci_section *other = find_section(ptr->p, ptr->value);
            // Section names must stay unique within the package. Renaming a section to its own
            // name finds the section itself and is allowed.
            if (other && other != ptr->s)
                return fail(ctx, UCI_ERR_DUPLICATE);
            // Queued before the names change, because the line must identify the section by its
            // old name and carry the new one as its value.
            queue(ptr, '@', false, &ptr->value);
            ptr->s->name = ptr->value;
            // A section that was given a name is no longer anonymous, so export writes that name
            // from now on.
            ptr->s->anonymous = false;
            ptr->section = ptr->value;
            break;
        }
        case UCI_TYPE_OPTION:
            if (!ptr->o)
                return fail(ctx, UCI_ERR_NOTFOUND);
            queue(ptr, '@', true, &ptr->value);
            // An option already using the new name is replaced: renaming a to b drops the old b.
            // The test keeps a rename to the same name from deleting the very option being
            // renamed.
            if (ptr->value != ptr->option)
                remove_option(ptr->s, ptr->value);
            ptr->o->name = ptr->value;
            ptr->option = ptr->value;
            break;
        case UCI_TYPE_UNSPEC:
        case UCI_TYPE_PACKAGE:
            return fail(ctx, UCI_ERR_INVAL);
        }
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}

int uci_reorder(uci_context *ctx, uci_ptr *ptr)
{
    int rc = check(ctx, ptr, true);
    if (rc != UCI_OK)
        return rc;
    size_t n;
    // The position is parsed before the section is looked at, so a malformed number is an invalid
    // argument even when the section is missing.
    if (ptr->target != UCI_TYPE_SECTION || !parse_count(ptr->value, &n))
        return fail(ctx, UCI_ERR_INVAL);
    if (!ptr->s)
        return fail(ctx, UCI_ERR_NOTFOUND);
    try {
        move_section(ptr->p, ptr->s, n);
        queue(ptr, '^', false, &ptr->value);
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}

// Adds a section without a given name. It queues its own '+' line, as there is no uci_ptr to hand
// to queue.
int uci_add_section(uci_context *ctx, uci_package *pkg, const char *type, uci_section **out)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    // Cleared first, so a caller that passed out sees null after any later failure.
    if (out)
        *out = nullptr;
    if (!pkg || !type || !valid_type(type))
        return fail(ctx, UCI_ERR_INVAL);
    try {
        // With an empty name passed in, the section's name is read back from s->name. The delta
        // line carries it so that later lines can refer to this section.
        uci_section *s = new_section(pkg, type, std::string());
        std::string t(type);
        pkg->pending.push_back(delta_line('+', pkg->name, s->name, std::string(), &t));
        if (out)
            *out = s;
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    ctx->err = UCI_OK;
    return UCI_OK;
}

// Writes the pending changes. A by_path package has its own file rewritten in full; any other has
// its lines appended to the delta file, and its configuration file stays as it is until commit.
int uci_save(uci_context *ctx, uci_package *pkg)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!pkg)
        return fail(ctx, UCI_ERR_INVAL);
    ctx->err = UCI_OK;
    if (pkg->pending.empty())
        return UCI_OK;
    try {
        if (pkg->by_path) {
            if (!replace_file(pkg->path, uci_export_text(pkg, false), 0644))
                return fail(ctx, UCI_ERR_IO);
            // Cleared only after the write succeeded, so a failed save keeps the changes for
            // another try.
            pkg->pending.clear();
            return UCI_OK;
        }
        std::string dir = path_of(ctx->savedir.c_str());
        if (!make_dirs(dir))
            return fail(ctx, UCI_ERR_IO);
        // The lines are joined first so that one append under one lock writes them all, with no
        // other writer's lines in between.
        std::string text;
        for (auto &line : pkg->pending)
            text += line + "\n";
        if (!append_file(dir + "/" + pkg->name, text))
            return fail(ctx, UCI_ERR_IO);
        // Saved lines move to applied, which is how uci_commit knows there is something to bake in
        // when pending is empty.
        pkg->applied.insert(pkg->applied.end(), pkg->pending.begin(), pkg->pending.end());
        pkg->pending.clear();
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    return UCI_OK;
}

int uci_commit(uci_context *ctx, uci_package *pkg)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!pkg)
        return fail(ctx, UCI_ERR_INVAL);
    ctx->err = UCI_OK;
    // State mode leaves the configuration alone, but changes not yet saved still reach the
    // save directory rather than vanish behind a success.
    if (ctx->commit_disabled)
        return uci_save(ctx, pkg);
    if (pkg->by_path)
        return uci_save(ctx, pkg);
    // Nothing to bake in: leave the file as its author wrote it.
    if (pkg->applied.empty() && pkg->pending.empty())
        return UCI_OK;
    try {
        // Holding the delta file's lock, read the package afresh so changes saved since it was
        // loaded are baked in too, not lost when the delta file is emptied.
        std::string sp = save_path(ctx, pkg->name);
        file_lock lock;
        // The file is not created just to be locked. ENOENT means no changes were saved, and
        // commit goes on without a lock; any other failure stops it.
        bool locked = lock.acquire(sp, false);
        if (!locked && errno != ENOENT)
            return fail(ctx, UCI_ERR_IO);
        std::unique_ptr<uci_package> fresh;
        int rc = read_package(ctx, pkg->name, pkg->path, false, &fresh);
        if (rc != UCI_OK)
            return rc;
        // Unsaved changes go on last, in the order they were made, so they win over what was saved
        // before.
        for (const std::string &line : pkg->pending)
            apply_delta_line(fresh.get(), line);
        if (!replace_file(pkg->path, uci_export_text(fresh.get(), false), 0644))
            return fail(ctx, UCI_ERR_IO);
        // Emptied only once the new configuration is in place, so a failure in between leaves the
        // changes in both files rather than in neither. Truncating keeps the inode, so those
        // waiting for the lock still hold the right file.
        if (locked && ftruncate(lock.fd, 0) < 0)
            return fail(ctx, UCI_ERR_IO);
        // The caller's package object stays and takes over the fresh sections. Section and option
        // pointers obtained before the commit are no longer valid.
        pkg->sections = std::move(fresh->sections);
        // The sections still point back to fresh, which is destroyed at the end of this block.
        for (auto &s : pkg->sections)
            s->package = pkg;
        pkg->section_counter = fresh->section_counter;
        pkg->applied.clear();
        pkg->pending.clear();
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    return UCI_OK;
}

// Drops saved changes for a package, section or option by editing the delta file.
int uci_revert(uci_context *ctx, uci_ptr *ptr)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!ptr || !valid_package_name(ptr->package) || ptr->target == UCI_TYPE_UNSPEC)
        return fail(ctx, UCI_ERR_INVAL);
    try {
        std::string path = save_path(ctx, ptr->package);
        // The loaded copy already contains the changes being dropped, so it is unloaded, not
        // patched, and its unsaved changes go with it. The pointers in ptr would dangle and are
        // cleared below.
        if (uci_package *p = uci_lookup_package(ctx, ptr->package.c_str()))
            uci_unload(ctx, p);
        ptr->p = nullptr;
        ptr->s = nullptr;
        ptr->o = nullptr;
        ctx->err = UCI_OK;
        // For a whole package the delta file is simply removed; one that is not there counts as
        // success.
        if (ptr->target == UCI_TYPE_PACKAGE) {
            if (unlink(path.c_str()) < 0 && errno != ENOENT)
                return fail(ctx, UCI_ERR_IO);
            return UCI_OK;
        }
        file_lock lock;
        if (!lock.acquire(path, false))
            return errno == ENOENT ? UCI_OK : fail(ctx, UCI_ERR_IO);
        std::string text;
        int rc = read_file(path, &text);
        if (rc == UCI_ERR_NOTFOUND)
            return UCI_OK;
        if (rc != UCI_OK)
            return fail(ctx, rc);
        // Keep every other line as it was written, including ones this reader cannot parse.
        std::string kept;
        lexer lx(text.data(), text.size());
        std::vector<token> toks;
        std::string opt = ptr->target == UCI_TYPE_OPTION ? ptr->option : std::string();
        for (;;) {
            // Remembered so the command's exact text, quotes and comments included, can be copied
            // instead of rebuilt from tokens.
            size_t start = lx.pos;
            lex_error le;
            lex_status st = lex_command(&lx, &toks, &le);
            if (st == LEX_END)
                break;
            if (st == LEX_ERROR) {
                // Moves on to the next line; the unreadable text from start up to there is then
                // kept like any other.
                lex_resync(&lx, le);
            } else if (toks.size() == 1 &&
                       delta_names(toks[0].text, ptr->package, ptr->section, opt)) {
                continue;
            }
            // The range includes the separator, which is stripped and replaced by one newline. For
            // example 'x';'y' on one line is kept as two lines, 'x' and 'y'.
            std::string raw = text.substr(start, lx.pos - start);
            while (!raw.empty() && (raw.back() == '\n' || raw.back() == ';'))
                raw.pop_back();
            if (raw.find_first_not_of(" \t\r") != std::string::npos)
                kept += raw + "\n";
        }
        if (kept == text)
            return UCI_OK;
        if (!replace_file(path, kept, 0600))
            return fail(ctx, UCI_ERR_IO);
    } catch (const std::bad_alloc &) {
        return fail(ctx, UCI_ERR_MEM);
    }
    return UCI_OK;
}
