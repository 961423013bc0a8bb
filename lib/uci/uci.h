// UCI configuration: packages of typed sections with options and lists, lookups and deltas.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Result codes; every function that can fail returns one and records it in the context.
enum uci_err {
    UCI_OK = 0,
    UCI_ERR_MEM,
    UCI_ERR_INVAL,
    UCI_ERR_NOTSUPP,
    UCI_ERR_NOTFOUND,
    UCI_ERR_IO,
    UCI_ERR_PARSE,
    UCI_ERR_DUPLICATE,
    UCI_ERR_UNKNOWN,
    UCI_ERR_LAST
};

// Element type numbers, as callers log them ("element type is not option:%d").
enum uci_type {
    UCI_TYPE_UNSPEC = 0,
    UCI_TYPE_PACKAGE = 2,
    UCI_TYPE_SECTION = 3,
    UCI_TYPE_OPTION = 4
};

// Option type numbers ("option type is not string:%d").
enum uci_option_type { UCI_TYPE_STRING = 0, UCI_TYPE_LIST = 1 };

struct uci_context;
struct uci_package;
struct uci_section;

struct uci_option {
    std::string name;
    uci_option_type type = UCI_TYPE_STRING;
    std::string value;              // UCI_TYPE_STRING
    std::vector<std::string> items; // UCI_TYPE_LIST, never empty
    uci_section *section = nullptr;
};

struct uci_section {
    std::string type;
    std::string name; // generated "cfgNNHHHH" for anonymous sections
    bool anonymous = false;
    std::vector<std::unique_ptr<uci_option>> options; // file order
    uci_package *package = nullptr;
};

struct uci_package {
    std::string name;
    std::string path;     // the file it was read from, already under the path root
    bool by_path = false; // loaded as a file path: no deltas, changes go straight to the file
    std::vector<std::unique_ptr<uci_section>> sections; // file order
    unsigned section_counter = 0;     // sections ever created; numbers anonymous names
    std::vector<std::string> applied; // delta lines applied on load, in order
    std::vector<std::string> pending; // delta lines of changes not yet saved
    uci_context *ctx = nullptr;
};

// A parsed "package[.section[.option]][=value]" tuple and what it resolved to.
struct uci_ptr {
    uci_type target = UCI_TYPE_UNSPEC;    // deepest element the tuple names
    uci_type last_type = UCI_TYPE_UNSPEC; // deepest element that exists
    std::string package;
    std::string section; // the real name once resolved (extended forms become cfgNNHHHH)
    std::string option;
    std::string value;
    bool has_value = false;
    uci_package *p = nullptr;
    uci_section *s = nullptr;
    uci_option *o = nullptr;
};

// Where the last parse error was found; line is 1-based, byte the 0-based offset in that line.
struct uci_parse_info {
    bool valid = false;
    int line = 0;
    size_t byte = 0;
    std::string reason;
};

// --- contexts -------------------------------------------------------------------------------
// Defaults: configuration "/etc/config", save directory "/tmp/.uci", strict parsing.  Every
// absolute directory is resolved under the path root when it is used.
uci_context *uci_alloc_context();
void uci_free_context(uci_context *ctx);
struct uci_context_deleter {
    void operator()(uci_context *ctx) const { uci_free_context(ctx); }
};
using uci_context_ptr = std::unique_ptr<uci_context, uci_context_deleter>;

int uci_set_confdir(uci_context *ctx, const char *dir);
int uci_set_savedir(uci_context *ctx, const char *dir);
// Override directory (default "/var/run/uci"): a package file there is read, and written back,
// instead of the one in the configuration directory.  An empty dir turns the override off.
int uci_set_overridedir(uci_context *ctx, const char *dir);
// Extra directories read for deltas (before the default and the save directory); never written.
int uci_add_delta_path(uci_context *ctx, const char *dir);
// Non-strict: a bad line is recorded as a warning and skipped instead of failing the load.
void uci_set_strict(uci_context *ctx, bool strict);
// State mode: commit saves pending changes to the save directory and leaves the configuration
// untouched.
void uci_set_commit_disabled(uci_context *ctx, bool disabled);
const char *uci_get_confdir(const uci_context *ctx);
const char *uci_get_savedir(const uci_context *ctx);
const char *uci_get_overridedir(const uci_context *ctx);

// --- errors ---------------------------------------------------------------------------------
int uci_last_error(const uci_context *ctx);
const uci_parse_info &uci_last_parse_info(const uci_context *ctx);
const char *uci_strerror(int err);
// "PREFIX: Entry not found", or "PREFIX: Parse error (REASON) at line N, byte M"; without a
// prefix the text starts at the error name.
std::string uci_error_text(const uci_context *ctx, const char *prefix);
// Writes uci_error_text and a line end to standard error.
void uci_perror(const uci_context *ctx, const char *prefix);
// Lines skipped by non-strict loads ("Parse error (REASON) at line N, byte M"), oldest first.
const std::vector<std::string> &uci_warnings(const uci_context *ctx);
void uci_clear_warnings(uci_context *ctx);

// --- loading --------------------------------------------------------------------------------
// Loads package NAME from the configuration directory and overlays its deltas.  A NAME that
// starts with "/" or "./" is a file path, read without deltas.  A package already loaded is
// returned as it is.
int uci_load(uci_context *ctx, const char *name, uci_package **out);
// Parses text as package NAME (no file, no deltas): for tools, fuzzing and benchmarks.
int uci_load_buffer(uci_context *ctx, const char *name, const char *data, size_t len,
                    uci_package **out);
void uci_unload(uci_context *ctx, uci_package *pkg);
// The names of the packages (regular files without '.') of the configuration directory and the
// override directory, sorted.
int uci_list_configs(uci_context *ctx, std::vector<std::string> *names);

// --- lookups --------------------------------------------------------------------------------
uci_package *uci_lookup_package(uci_context *ctx, const char *name); // loaded packages only
uci_section *uci_lookup_section(uci_context *ctx, uci_package *pkg, const char *name);
uci_option *uci_lookup_option(uci_context *ctx, uci_section *s, const char *name);
// The value of a single-string option; nullptr when it is missing or a list.
const char *uci_lookup_option_string(uci_context *ctx, uci_section *s, const char *name);
// Parses and resolves a tuple, loading its package when needed.  "@type[i]" and "@[i]" are
// accepted when extended is set.  UCI_OK only when everything named exists; on
// UCI_ERR_NOTFOUND ptr still tells what was found.
int uci_lookup_ptr(uci_context *ctx, uci_ptr *ptr, const char *tuple, bool extended);
// The section index among sections of its type, as "@type[i]" counts.
int uci_section_type_index(const uci_section *s);
// Clears all of dst, then copies at most size - 1 bytes of value; returns the bytes copied.
size_t uci_copy_value(char *dst, size_t size, const char *value);

// --- changes --------------------------------------------------------------------------------
// Each change applies to the loaded package and is queued as a delta line for uci_save.
// ptr comes from uci_lookup_ptr (UCI_ERR_NOTFOUND there is fine where the change creates).
// Section type or option value.  An empty value is never stored: it deletes the section or option
// it names, and succeeds without a change when that does not exist.
int uci_set(uci_context *ctx, uci_ptr *ptr);
int uci_add_list(uci_context *ctx, uci_ptr *ptr); // appends value to a list option
int uci_del_list(uci_context *ctx, uci_ptr *ptr); // removes every item equal to value
int uci_delete(uci_context *ctx, uci_ptr *ptr);   // section, option, or list item number value
int uci_rename(uci_context *ctx, uci_ptr *ptr);   // section or option gets the name value
int uci_reorder(uci_context *ctx, uci_ptr *ptr);  // section moves to position value
int uci_add_section(uci_context *ctx, uci_package *pkg, const char *type, uci_section **out);
// Appends the queued delta lines to the save directory (a package loaded by path is written).
int uci_save(uci_context *ctx, uci_package *pkg);
// Writes the package with its changes to its file (temporary file, rename, mode kept) and
// empties its delta file in the save directory.  The package is read afresh under the delta
// file's lock first, so its sections are rebuilt (earlier section pointers are stale) and
// changes saved meanwhile by others are kept.  In state mode it only saves, as uci_save does.
int uci_commit(uci_context *ctx, uci_package *pkg);
// Drops the save directory's delta lines for the package, section or option of ptr.
int uci_revert(uci_context *ctx, uci_ptr *ptr);
// The changes not committed (every delta line read on load, then those saved or queued since),
// one a line as "uci changes" lists them: "pkg.sec.opt='v'" (set), "pkg.sec.opt+='v'" (list
// addition), "pkg.sec.opt-='v'" (list removal), "pkg.sec='type'" (section added),
// "pkg.sec='new'" (rename), "pkg.sec='n'" (move) and "-pkg.sec[.opt]" (deletion).
std::vector<std::string> uci_changes(const uci_package *pkg);

// --- import ---------------------------------------------------------------------------------
// Reads packages in the file syntax.  With name set the whole text is that package and its
// "package" lines are ignored; without it each "package NAME" line starts package NAME.
// Replace mode writes each package's file (where it is loaded from) and empties its delta file
// in the save directory.  Merge mode (merge set) turns the text into changes of the existing
// package, saved to the save directory: named sections are created or re-typed, anonymous ones
// added, options set and list items appended, as if the text followed the package's file.
// Nothing is written when the text does not parse (strict) or a package to merge into is
// missing.
int uci_import(uci_context *ctx, const char *name, const char *data, size_t len, bool merge);

// --- command input --------------------------------------------------------------------------
// One command of batch input: its words, or the error that dropped its line.
struct uci_command {
    std::vector<std::string> words;
    std::string error; // "Parse error (REASON) at line N, byte M"
};
// True when the text ends inside a quoted value or on a line joined to the next, so input read
// line by line needs more before its last command is whole.
bool uci_command_incomplete(const char *data, size_t len);
// Splits text into commands of words, quoted as in configuration files ('…', "…", backslashes,
// '#' comments, ';' between commands).  Blank and comment lines give no command.  Lines are
// numbered from first_line.
std::vector<uci_command> uci_split_commands(const char *data, size_t len, int first_line);

// --- text forms -----------------------------------------------------------------------------
// The configuration file text; with header set it starts with "package NAME" (export form).
// Anonymous sections are written without a name unless name_anonymous is set.
std::string uci_export_text(const uci_package *pkg, bool header, bool name_anonymous = false);
// value in single quotes, each ' written as '\''.
std::string uci_quote(const std::string &value);
