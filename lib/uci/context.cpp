// UCI contexts: directories, flags and the error state callers print.
#include <cstdio>
#include <cstring>

#include "uci_internal.h"

using namespace uci_detail;

namespace
{
// Indexed directly by error code, so the order here must follow the UCI_ERR codes.
const char *const kErrorNames[UCI_ERR_LAST] = {
    "Success",   "Out of memory", "Invalid argument", "Method not supported", "Entry not found",
    "I/O error", "Parse error",   "Duplicate entry",  "Unknown error",
};

// Shared by the confdir and savedir setters. A null or empty directory is refused and the old one
// stays.
int set_dir(uci_context *ctx, std::string *field, const char *dir)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!dir || !*dir)
        return fail(ctx, UCI_ERR_INVAL);
    *field = dir;
    ctx->err = UCI_OK;
    return UCI_OK;
}
} // namespace

namespace uci_detail
{
// Hands err back so a caller can record and return in one statement; with a null ctx only the code
// is returned.
int fail(uci_context *ctx, int err)
{
    // Line details belong to the load that set them; a later error keeping them would print
    // another file's position.
    if (ctx) {
        ctx->err = err;
        ctx->parse = uci_parse_info();
    }
    return err;
}

// Unlike fail, this needs a non-null ctx. Setting valid is what lets uci_error_text print the
// position.
int fail_parse(uci_context *ctx, int line, size_t byte, const char *reason)
{
    ctx->err = UCI_ERR_PARSE;
    ctx->parse.valid = true;
    ctx->parse.line = line;
    ctx->parse.byte = byte;
    ctx->parse.reason = reason ? reason : "unknown";
    return UCI_ERR_PARSE;
}

std::string parse_error_text(int line, size_t byte, const std::string &reason)
{
    // The reason stays out of the fixed buffer, so its length cannot cut the text; the rest needs
    // at most 10 + 11 + 7 + 20 = 48 characters with a 32-bit int and a 64-bit size_t.
    char tail[64];
    snprintf(tail, sizeof tail, ") at line %d, byte %zu", line, byte);
    return "Parse error (" + reason + tail;
}
} // namespace uci_detail

uci_context *uci_alloc_context()
{
    // Anything thrown by the allocation or the constructor becomes a null result, which callers
    // must test for.
    try {
        return new uci_context();
    } catch (...) {
        return nullptr;
    }
}

void uci_free_context(uci_context *ctx)
{
    delete ctx;
}

int uci_set_confdir(uci_context *ctx, const char *dir)
{
    return set_dir(ctx, &ctx->confdir, dir);
}

int uci_set_savedir(uci_context *ctx, const char *dir)
{
    return set_dir(ctx, &ctx->savedir, dir);
}

int uci_set_overridedir(uci_context *ctx, const char *dir)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    // Only null is refused: an empty string is accepted here, unlike for confdir and savedir.
    if (!dir)
        return fail(ctx, UCI_ERR_INVAL);
    ctx->overridedir = dir;
    ctx->err = UCI_OK;
    return UCI_OK;
}

int uci_add_delta_path(uci_context *ctx, const char *dir)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!dir || !*dir)
        return fail(ctx, UCI_ERR_INVAL);
    // Appended in call order, which is the order delta_dirs later reads them in.
    ctx->delta_paths.emplace_back(dir);
    return UCI_OK;
}

void uci_set_strict(uci_context *ctx, bool strict)
{
    ctx->strict = strict;
}

void uci_set_commit_disabled(uci_context *ctx, bool disabled)
{
    ctx->commit_disabled = disabled;
}

const char *uci_get_confdir(const uci_context *ctx)
{
    return ctx->confdir.c_str();
}

const char *uci_get_savedir(const uci_context *ctx)
{
    return ctx->savedir.c_str();
}

const char *uci_get_overridedir(const uci_context *ctx)
{
    return ctx->overridedir.c_str();
}

int uci_last_error(const uci_context *ctx)
{
    // A null context reads as an invalid argument, which lets uci_error_text and uci_perror work
    // without one.
    return ctx ? ctx->err : UCI_ERR_INVAL;
}

const uci_parse_info &uci_last_parse_info(const uci_context *ctx)
{
    return ctx->parse;
}

const char *uci_strerror(int err)
{
    if (err < 0 || err >= UCI_ERR_LAST)
        return kErrorNames[UCI_ERR_UNKNOWN];
    return kErrorNames[err];
}

std::string uci_error_text(const uci_context *ctx, const char *prefix)
{
    std::string text = prefix ? std::string(prefix) + ": " : std::string();
    int err = uci_last_error(ctx);
    if (err == UCI_ERR_PARSE && ctx && ctx->parse.valid)
        text += parse_error_text(ctx->parse.line, ctx->parse.byte, ctx->parse.reason);
    else
        text += uci_strerror(err);
    return text;
}

void uci_perror(const uci_context *ctx, const char *prefix)
{
    std::string text = uci_error_text(ctx, prefix);
    fprintf(stderr, "%s\n", text.c_str());
}

const std::vector<std::string> &uci_warnings(const uci_context *ctx)
{
    return ctx->warnings;
}

void uci_clear_warnings(uci_context *ctx)
{
    ctx->warnings.clear();
}

size_t uci_copy_value(char *dst, size_t size, const char *value)
{
    if (!dst || size == 0)
        return 0;
    // Clearing the whole buffer also supplies the terminator, since at most size - 1 bytes are
    // copied: size 4 and "abcdef" give "abc" and a result of 3.
    memset(dst, 0, size);
    if (!value)
        return 0;
    size_t n = strnlen(value, size - 1);
    memcpy(dst, value, n);
    return n;
}
