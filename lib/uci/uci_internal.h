// Shared internals of the UCI library: the context record, the lexer and the element model.
#pragma once

#include <string>
#include <vector>

#include "base/replace_file.h"
#include "uci/uci.h"

struct uci_context {
    std::string confdir = "/etc/config";
    std::string savedir = "/tmp/.uci";
    std::string overridedir = "/var/run/uci"; // empty: no override
    std::vector<std::string> delta_paths;
    bool strict = true;
    bool commit_disabled = false;
    std::vector<std::unique_ptr<uci_package>> packages;
    int err = UCI_OK;
    uci_parse_info parse;
    std::vector<std::string> warnings;
};

namespace uci_detail
{

// Default delta directory; it stays in the search list whatever the save directory is.
constexpr const char *kDefaultSaveDir = "/tmp/.uci";

int fail(uci_context *ctx, int err);
int fail_parse(uci_context *ctx, int line, size_t byte, const char *reason);
std::string parse_error_text(int line, size_t byte, const std::string &reason);

bool valid_name(const std::string &s); // section and option names: [A-Za-z0-9_]+
bool valid_type(const std::string &s); // printable ASCII 33..126, non-empty
bool valid_package_name(const std::string &s);
// A name a package file can be created under: also without '.', which breaks addressing and
// keeps a file out of package listings.
bool valid_new_package_name(const std::string &s);
std::string anonymous_name(unsigned counter, const std::string &type);
// The file package name is read from: the override directory's when there is one, else the
// configuration directory's.
std::string package_path(const uci_context *ctx, const std::string &name);

uci_section *find_section(uci_package *pkg, const std::string &name);
uci_option *find_option(uci_section *s, const std::string &name);
// A new section at the end; an empty name makes it anonymous.
uci_section *new_section(uci_package *pkg, const std::string &type, const std::string &name);
void remove_section(uci_package *pkg, uci_section *s);
bool remove_option(uci_section *s, const std::string &name);
// An empty value removes the option.
void set_option(uci_section *s, const std::string &name, const std::string &value);
void add_list_item(uci_section *s, const std::string &name, const std::string &item);
void del_list_item(uci_section *s, const std::string &name, const std::string &item);
bool move_section(uci_package *pkg, uci_section *s, size_t pos);

// --- lexer ----------------------------------------------------------------------------------
struct token {
    std::string text;
    int line;
    size_t byte;
};

struct lexer {
    const char *buf;
    size_t len;
    size_t pos = 0;
    int line = 1;
    size_t line_start = 0;
    bool ended_line = false;    // the last command ended at a line end (or the end)
    bool joined_at_end = false; // a backslash joined the last line to one not there yet
    lexer(const char *b, size_t n) : buf(b), len(n) {}
};

enum lex_status { LEX_COMMAND, LEX_END, LEX_ERROR };

struct lex_error {
    int line = 0;
    size_t byte = 0;
    size_t abs = 0; // offset of the opening quote in the buffer
    const char *reason = nullptr;
};

// Reads the tokens of one command (up to a line end, a separating ';' or the end).
// LEX_COMMAND may carry no tokens (blank or comment line); after LEX_ERROR tokens holds those
// read before the bad one.
lex_status lex_command(lexer *lx, std::vector<token> *tokens, lex_error *err);
// After a lexer error: resume on the line after the one the error names.
void lex_resync(lexer *lx, const lex_error &err);
// After a rejected command: drop what is left of its line.
void lex_skip_line(lexer *lx);

// --- files ----------------------------------------------------------------------------------
// UCI_OK, UCI_ERR_NOTFOUND (missing or not a regular file) or UCI_ERR_IO.
int read_file(const std::string &path, std::string *out);
// Creates the directory and missing parents.
bool make_dirs(const std::string &dir);
// An exclusive lock on a delta file, held while the record lives.
struct file_lock {
    int fd = -1;
    file_lock() = default;
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;
    ~file_lock() { release(); }
    // False when the file cannot be opened (or created, with create set) and locked.
    bool acquire(const std::string &path, bool create);
    void release();
};
bool append_file(const std::string &path, const std::string &data); // created 0600, locked

// --- parsing and deltas ---------------------------------------------------------------------
// Parses text into pkg.  With split set instead, each "package NAME" line starts (or reopens)
// package NAME in split, and a section before the first such line is an error.
int parse_config(uci_context *ctx, uci_package *pkg, const char *data, size_t len,
                 std::vector<std::unique_ptr<uci_package>> *split = nullptr);
// Reads package name from its configuration file and overlays its deltas, outside the context.
int read_package(uci_context *ctx, const std::string &name, const std::string &path, bool by_path,
                 std::unique_ptr<uci_package> *out);
// The delta file of package pkg in the save directory.
std::string save_path(const uci_context *ctx, const std::string &pkg);
// Applies one line in the delta text form; false when it does not parse.
bool apply_delta_line(uci_package *pkg, const std::string &line);
void apply_deltas(uci_context *ctx, uci_package *pkg);
std::string delta_line(char prefix, const std::string &pkg, const std::string &section,
                       const std::string &option, const std::string *value);
// True when the delta line text changes the section (and option, when given) of pkg.
bool delta_names(const std::string &text, const std::string &pkg, const std::string &section,
                 const std::string &option);
// Directories searched for deltas, in the order their lines apply.
std::vector<std::string> delta_dirs(const uci_context *ctx);

} // namespace uci_detail
