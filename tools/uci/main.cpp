// The uci command-line tool: reads and changes configuration packages the way scripts call it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/owned.h"
#include "paths/paths.h"
#include "uci/uci.h"

namespace
{
// Turns one command line into calls on the uci library. main fills a cli record and the library
// context from the options, then run picks a handler by the command word. Most handlers resolve
// their argument to a tuple or a package, act on it, and return the exit status: 0 for success, 1
// for failure, kUsageExit for a misused command line. Failures inside the library are recorded in
// the context, which error prints. A batch feeds its lines back through run with the same cli and
// context, so options carry over from one command to the next.
constexpr int kUsageExit = 255;

// The text pointers refer to argv or to literals and are not owned. Handlers take the record as
// const, apart from the batch path, which sets in_batch.
struct cli {
    const char *prog = "uci";
    bool quiet = false;
    // On by default, which gives the @type[index] form; -X clears it.
    bool show_extended = true;
    bool export_names = false; // -n
    bool merge = false;        // -m
    bool state_mode = false;   // -P
    // Makes run answer an unknown command with one line instead of the full usage text.
    bool in_batch = false;
    const char *input = nullptr; // -f: batch and import input instead of standard input
    std::string delim = " ";
    // Borrowed: main holds the owning pointer for as long as commands run.
    uci_context *ctx = nullptr;
};

// Returns the status instead of exiting, so a misused command inside a batch does not end the
// batch. The text is printed even with -q.
int usage(const cli &c)
{
    fprintf(stderr,
            "Usage: %s [<options>] <command> [<arguments>]\n"
            "\n"
            "Commands:\n"
            "\tbatch\n"
            "\texport     [<config>]\n"
            "\timport     [<config>]\n"
            "\tchanges    [<config>]\n"
            "\tcommit     [<config>]\n"
            "\tadd        <config> <section type>\n"
            "\tadd_list   <config>.<section>.<option>=<item>\n"
            "\tdel_list   <config>.<section>.<option>=<item>\n"
            "\tshow       [<config>[.<section>[.<option>]]]\n"
            "\tget        <config>.<section>[.<option>]\n"
            "\tset        <config>.<section>[.<option>]=<value>\n"
            "\tdelete     <config>.<section>[.<option>[=<item number>]]\n"
            "\trename     <config>.<section>[.<option>]=<new name>\n"
            "\trevert     <config>[.<section>[.<option>]]\n"
            "\treorder    <config>.<section>=<position>\n"
            "\n"
            "Options:\n"
            "\t-c <dir>   configuration directory (default /etc/config)\n"
            "\t-C <dir>   a package file in <dir> is used instead of the configuration\n"
            "\t           directory's (default /var/run/uci, '' for none)\n"
            "\t-d <str>   separator of list items printed by get and show (default ' ')\n"
            "\t-f <file>  read batch or import input from <file> instead of standard input\n"
            "\t-m         import: merge into the existing package as pending changes\n"
            "\t-n         export: write the generated names of unnamed sections\n"
            "\t-N         export: leave unnamed sections unnamed (default)\n"
            "\t-p <dir>   also read changes from <dir> (repeatable)\n"
            "\t-P <dir>   keep changes in <dir>; commit leaves the configuration alone\n"
            "\t-q         no error messages\n"
            "\t-s         strict parsing (default)\n"
            "\t-S         lenient parsing: report and skip bad lines\n"
            "\t-t <dir>   keep changes in <dir> (default /tmp/.uci)\n"
            "\t-X         show: anonymous sections by their generated names\n"
            "\n",
            c.prog);
    return kUsageExit;
}

// The list is cleared even when quiet. Otherwise the warnings of one batch command would be
// printed again by the next.
void flush_warnings(const cli &c)
{
    if (!c.quiet)
        for (const std::string &w : uci_warnings(c.ctx))
            fprintf(stderr, "%s\n", w.c_str());
    uci_clear_warnings(c.ctx);
}

// Call it directly after the failing library call: uci_perror reports what the context holds, and
// another call could replace that. Warnings come out first, so the failure itself is the last
// line.
int error(const cli &c)
{
    flush_warnings(c);
    if (!c.quiet)
        uci_perror(c.ctx, c.prog);
    return 1;
}

// Looks for whitespace only. get uses it for list items, where a blank inside an item could be
// taken for the separator.
bool needs_quotes(const std::string &item)
{
    return item.find_first_of(" \t\r\n") != std::string::npos;
}

// Builds the right-hand side of a show line. A list becomes its items, quoted one by one, with the
// delimiter outside the quotes; an empty list gives an empty string.
std::string option_text(const cli &c, const uci_option *o)
{
    if (o->type == UCI_TYPE_STRING)
        return uci_quote(o->value);
    std::string out;
    for (size_t i = 0; i < o->items.size(); i++) {
        if (i)
            out += c.delim;
        out += uci_quote(o->items[i]);
    }
    return out;
}

// The caller chooses the section's displayed name, since a whole-package listing and a
// single-section one label anonymous sections differently.
void show_section(const cli &c, const uci_section *s, const std::string &shown)
{
    std::string head = s->package->name + "." + shown;
    printf("%s=%s\n", head.c_str(), s->type.c_str());
    for (auto &o : s->options)
        printf("%s.%s=%s\n", head.c_str(), o->name.c_str(), option_text(c, o.get()).c_str());
}

void show_package(const cli &c, const uci_package *p)
{
    for (auto &s : p->sections) {
        std::string shown = s->name;
        // Only the label changes, the section keeps its name. An anonymous section of type rule
        // with index 0 is listed as @rule[0].
        if (s->anonymous && c.show_extended)
            shown = "@" + s->type + "[" + std::to_string(uci_section_type_index(s.get())) + "]";
        show_section(c, s.get(), shown);
    }
}

// The packages a command without an argument works on.
bool all_packages(const cli &c, std::vector<uci_package *> *out)
{
    // Stops at the first package that fails to load and leaves the warnings to the caller's
    // error(). After false, out may hold the packages loaded so far and is not to be used.
    std::vector<std::string> names;
    if (uci_list_configs(c.ctx, &names) != UCI_OK)
        return false;
    for (const std::string &n : names) {
        uci_package *p;
        if (uci_load(c.ctx, n.c_str(), &p) != UCI_OK)
            return false;
        out->push_back(p);
    }
    flush_warnings(c);
    return true;
}

// A package argument: a bare name, as a tuple names it.
bool one_package(const cli &c, const char *name, uci_package **out)
{
    uci_ptr ptr;
    int rc = uci_lookup_ptr(c.ctx, &ptr, name, false);
    flush_warnings(c);
    // The lookup also accepts longer tuples, so net.lan (a section) and net=x (a value) are
    // refused here. The lookup itself succeeded, so a failure has to be recorded for the caller's
    // error() to print.
    if (rc == UCI_OK && (ptr.target != UCI_TYPE_PACKAGE || ptr.has_value)) {
        uci_lookup_ptr(c.ctx, &ptr, "", false); // records the invalid argument
        return false;
    }
    *out = ptr.p;
    // The pointer is stored even when the lookup failed, so it is meaningful only after true.
    return rc == UCI_OK;
}

int cmd_get(const cli &c, const char *arg)
{
    uci_ptr ptr;
    if (uci_lookup_ptr(c.ctx, &ptr, arg, true) != UCI_OK)
        return error(c);
    flush_warnings(c);
    switch (ptr.target) {
    case UCI_TYPE_SECTION:
        printf("%s\n", ptr.s->type.c_str());
        break;
    case UCI_TYPE_OPTION:
        if (ptr.o->type == UCI_TYPE_STRING) {
            // Written raw by length, without the quoting that show applies, so a script gets the
            // plain value.
            fwrite(ptr.o->value.data(), 1, ptr.o->value.size(), stdout);
        } else {
            std::string out;
            for (size_t i = 0; i < ptr.o->items.size(); i++) {
                const std::string &item = ptr.o->items[i];
                if (i)
                    out += c.delim;
                // Items a and "b c" print as a 'b c' with the default delimiter.
                out += needs_quotes(item) ? "'" + item + "'" : item;
            }
            fwrite(out.data(), 1, out.size(), stdout);
        }
        putchar('\n');
        break;
    // A bare package has no single value: nothing is printed and the command still succeeds.
    case UCI_TYPE_UNSPEC:
    case UCI_TYPE_PACKAGE:
        break;
    }
    return 0;
}

int cmd_show(const cli &c, const char *arg)
{
    if (!arg) {
        std::vector<uci_package *> pkgs;
        // Loading comes before any printing, so a package that cannot be read leaves standard
        // output empty instead of half a listing.
        if (!all_packages(c, &pkgs))
            return error(c);
        for (uci_package *p : pkgs)
            show_package(c, p);
        return 0;
    }
    uci_ptr ptr;
    if (uci_lookup_ptr(c.ctx, &ptr, arg, true) != UCI_OK)
        return error(c);
    flush_warnings(c);
    switch (ptr.target) {
    case UCI_TYPE_PACKAGE:
        show_package(c, ptr.p);
        break;
    case UCI_TYPE_SECTION:
        // A section asked for directly is shown under its own name, even when it is anonymous,
        // whatever -X says.
        show_section(c, ptr.s, ptr.s->name);
        break;
    case UCI_TYPE_OPTION:
        printf("%s.%s.%s=%s\n", ptr.p->name.c_str(), ptr.s->name.c_str(), ptr.o->name.c_str(),
               option_text(c, ptr.o).c_str());
        break;
    case UCI_TYPE_UNSPEC:
        break;
    }
    return 0;
}

using change_fn = int (*)(uci_context *, uci_ptr *);

// set, add_list, del_list, delete, rename, reorder: resolve, change, append to the deltas.
int cmd_change(const cli &c, const char *arg, change_fn fn)
{
    uci_ptr ptr;
    int rc = uci_lookup_ptr(c.ctx, &ptr, arg, true);
    flush_warnings(c);
    // Not found is let through once the package is known, because set may be about to create the
    // missing section or option. The change function gets the partly resolved tuple and decides
    // whether that is acceptable.
    if (rc != UCI_OK && (rc != UCI_ERR_NOTFOUND || !ptr.p))
        return error(c);
    // The save runs only after a successful change, so a refused change appends nothing.
    if (fn(c.ctx, &ptr) != UCI_OK || uci_save(c.ctx, ptr.p) != UCI_OK)
        return error(c);
    return 0;
}

int cmd_add(const cli &c, const char *pkg, const char *type)
{
    uci_package *p;
    uci_section *s;
    if (!one_package(c, pkg, &p))
        return error(c);
    if (uci_add_section(c.ctx, p, type, &s) != UCI_OK || uci_save(c.ctx, p) != UCI_OK)
        return error(c);
    // The name is printed after the save, so a script that reads it can rely on the new section
    // having been recorded.
    printf("%s\n", s->name.c_str());
    return 0;
}

int cmd_commit(const cli &c, const char *arg)
{
    // In state mode there is nothing to write, so the packages need not even be read.
    if (c.state_mode)
        return 0;
    std::vector<uci_package *> pkgs;
    if (arg) {
        uci_package *p;
        if (!one_package(c, arg, &p))
            return error(c);
        pkgs.push_back(p);
    } else if (!all_packages(c, &pkgs)) {
        return error(c);
    }
    // The packages were loaded beforehand, so a load failure commits none of them. A failing
    // commit stops the loop, and packages committed before it stay committed.
    for (uci_package *p : pkgs)
        if (uci_commit(c.ctx, p) != UCI_OK)
            return error(c);
    return 0;
}

int cmd_changes(const cli &c, const char *arg)
{
    std::vector<uci_package *> pkgs;
    if (arg) {
        uci_package *p;
        if (!one_package(c, arg, &p))
            return error(c);
        pkgs.push_back(p);
    } else if (!all_packages(c, &pkgs)) {
        return error(c);
    }
    for (uci_package *p : pkgs)
        for (const std::string &line : uci_changes(p))
            printf("%s\n", line.c_str());
    return 0;
}

int cmd_export(const cli &c, const char *arg)
{
    std::vector<uci_package *> pkgs;
    if (arg) {
        uci_package *p;
        if (!one_package(c, arg, &p))
            return error(c);
        pkgs.push_back(p);
    } else if (!all_packages(c, &pkgs)) {
        return error(c);
    }
    // The texts follow one another on standard output, in the order the packages were listed.
    for (uci_package *p : pkgs) {
        std::string text = uci_export_text(p, true, c.export_names);
        fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
}

int cmd_revert(const cli &c, const char *arg)
{
    uci_ptr ptr;
    // After a not-found result, only a plain section name may go on to uci_revert. net.lan can
    // still identify a removed section, while net.@rule[0] names a position among the present ones
    // and fails.
    int rc = uci_lookup_ptr(c.ctx, &ptr, arg, true);
    flush_warnings(c);
    // A section or option that the deltas removed can still have its changes dropped.
    if (rc != UCI_OK &&
        (rc != UCI_ERR_NOTFOUND || !ptr.p || ptr.section.empty() || ptr.section[0] == '@'))
        return error(c);
    if (uci_revert(c.ctx, &ptr) != UCI_OK)
        return error(c);
    return 0;
}

// Batch and import input: the -f file (a router path, under the root) or standard input.
unique_file open_input(const cli &c)
{
    // Works on a duplicate, so closing the returned file leaves the process's own standard input
    // open. A failed dup makes fdopen fail too, and the caller sees an empty handle.
    if (!c.input)
        return unique_file(fdopen(dup(STDIN_FILENO), "r"));
    return unique_file(fopen(path_of(c.input).c_str(), "r"));
}

// For failures of the C library, which are in errno and not in the context. Call it before
// anything else can change errno.
int input_error(const cli &c)
{
    if (!c.quiet)
        fprintf(stderr, "%s: cannot read %s: %s\n", c.prog, c.input ? c.input : "standard input",
                strerror(errno));
    return 1;
}

int cmd_import(const cli &c, const char *arg)
{
    unique_file in = open_input(c);
    if (!in)
        return input_error(c);
    // The input is collected in full before the import, so a read error part of the way through
    // changes nothing.
    std::string text;
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0)
        text.append(buf, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (ferror(in.get()))
        return input_error(c);
    int rc = uci_import(c.ctx, arg, text.data(), text.size(), c.merge);
    flush_warnings(c);
    return rc == UCI_OK ? 0 : error(c);
}

// Declared early because run and cmd_batch call each other.
int run(cli &c, int argc, char **argv);

// getline allocates and enlarges buf with malloc, so it is released with free on whichever path
// leaves the batch. A copy would free the same memory twice.
struct line_buffer {
    char *buf = nullptr;
    size_t cap = 0;
    ~line_buffer() { free(buf); }
};

// Runs one batch command; batch and import would read the input the batch itself comes from.
void run_batch_command(cli &c, const std::vector<std::string> &words)
{
    // Reads words[0], so the caller must not pass an empty list; cmd_batch filters those out.
    if (words[0] == "batch" || words[0] == "import") {
        if (!c.quiet)
            fprintf(stderr, "Unknown command\n");
        return;
    }
    // run takes writable char pointers. They point into these copies, which therefore have to
    // outlive the call.
    std::vector<std::string> copies(words);
    std::vector<char *> argv;
    for (std::string &w : copies)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    run(c, static_cast<int>(copies.size()), argv.data());
}

// Commands are read a line at a time, and a value spanning lines is waited for, so each command
// runs, and prints, as soon as it is whole.  A failing command is reported and the batch goes on.
int cmd_batch(cli &c)
{
    unique_file in = open_input(c);
    if (!in)
        return input_error(c);
    c.in_batch = true;
    std::string pending;
    // Number of the first line held in pending, so messages about a later command can name the
    // right line.
    int line = 1;
    line_buffer lb;
    for (;;) {
        ssize_t n = getline(&lb.buf, &lb.cap, in.get());
        // Covers a read error as well as the end. The loop still makes one last pass, so a final
        // command without a newline runs and an unfinished one reaches the splitter.
        bool end = n < 0;
        if (!end)
            pending.append(lb.buf, static_cast<size_t>(n));
        // For a value opened as 'x on one line and closed as y' on the next, the first line only
        // goes into pending; the second completes it and both are split together.
        if (!end && uci_command_incomplete(pending.data(), pending.size()))
            continue;
        for (const uci_command &cmd : uci_split_commands(pending.data(), pending.size(), line)) {
            // No words marks a piece that could not be split; its error text is printed and the
            // loop goes on.
            if (cmd.words.empty()) {
                if (!c.quiet)
                    fprintf(stderr, "%s: %s\n", c.prog, cmd.error.c_str());
            } else {
                run_batch_command(c, cmd.words);
            }
            // Pushes the output out now, so a program driving the batch through a pipe can read
            // the answer before it sends the next command.
            fflush(stdout);
        }
        line += static_cast<int>(std::count(pending.begin(), pending.end(), '\n'));
        pending.clear();
        if (end)
            break;
    }
    c.in_batch = false;
    return 0;
}

int run(cli &c, int argc, char **argv)
{
    // argv[0] is the command word here, not the program name. A count of 0 means that only
    // options, or nothing at all, were given.
    if (argc < 1)
        return usage(c);
    std::string cmd = argv[0];
    int nargs = argc - 1;
    const char *a1 = nargs >= 1 ? argv[1] : nullptr;
    struct change_cmd {
        const char *name;
        change_fn fn;
    };
    // These commands take exactly one tuple and differ only in the library function, so cmd_change
    // serves them all.
    static const change_cmd kChanges[] = {
        {"set", uci_set},       {"add_list", uci_add_list}, {"del_list", uci_del_list},
        {"delete", uci_delete}, {"rename", uci_rename},     {"reorder", uci_reorder},
    };
    for (const change_cmd &cc : kChanges)
        if (cmd == cc.name)
            return nargs == 1 ? cmd_change(c, a1, cc.fn) : usage(c);
    if (cmd == "get")
        return nargs == 1 ? cmd_get(c, a1) : usage(c);
    if (cmd == "show")
        return nargs <= 1 ? cmd_show(c, a1) : usage(c);
    if (cmd == "add")
        return nargs == 2 ? cmd_add(c, a1, argv[2]) : usage(c);
    if (cmd == "commit")
        return nargs <= 1 ? cmd_commit(c, a1) : usage(c);
    if (cmd == "changes")
        return nargs <= 1 ? cmd_changes(c, a1) : usage(c);
    if (cmd == "export")
        return nargs <= 1 ? cmd_export(c, a1) : usage(c);
    if (cmd == "import")
        return nargs <= 1 ? cmd_import(c, a1) : usage(c);
    if (cmd == "revert")
        return nargs == 1 ? cmd_revert(c, a1) : usage(c);
    if (cmd == "batch")
        return nargs == 0 ? cmd_batch(c) : usage(c);
    if (c.in_batch) {
        if (!c.quiet)
            fprintf(stderr, "Unknown command\n");
        return 1;
    }
    return usage(c);
}
// Applies one option; false for an unknown one.
bool apply_option(cli &c, int opt)
{
    switch (opt) {
    case 'c':
        uci_set_confdir(c.ctx, optarg);
        return true;
    case 'C':
        uci_set_overridedir(c.ctx, optarg);
        return true;
    case 'd':
        c.delim = optarg;
        return true;
    case 'f':
        c.input = optarg;
        return true;
    case 'm':
        c.merge = true;
        return true;
    case 'n':
        c.export_names = true;
        return true;
    case 'N':
        c.export_names = false;
        return true;
    case 'p':
        uci_add_delta_path(c.ctx, optarg);
        return true;
    case 'P':
        uci_set_savedir(c.ctx, optarg);
        // Commits are switched off twice: in the library, and through state_mode, which lets
        // cmd_commit return before loading anything. A later -t sets the save directory again but
        // leaves both in force.
        uci_set_commit_disabled(c.ctx, true);
        c.state_mode = true;
        return true;
    case 't':
        uci_set_savedir(c.ctx, optarg);
        return true;
    case 'q':
        c.quiet = true;
        return true;
    case 's':
        uci_set_strict(c.ctx, true);
        return true;
    case 'S':
        uci_set_strict(c.ctx, false);
        return true;
    case 'X':
        c.show_extended = false;
        return true;
    // getopt's '?' for an unknown option or a missing argument ends up here.
    default:
        return false;
    }
}

// Reads options from argv[1] on, up to the first word that is not one, whose index goes to next.
// '+': options end at a word that is none, so values such as "-1" reach the command untouched.
bool parse_options(cli &c, int argc, char **argv, int *next)
{
    optind = 0; // a full restart, for the second pass after the command word
    opterr = 0; // the usage says it all
    int opt;
    while ((opt = getopt(argc, argv, "+c:C:d:f:mnNp:P:t:qsSX")) != -1)
        if (!apply_option(c, opt))
            return false;
    *next = optind;
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    cli c;
    if (argc > 0 && argv[0])
        c.prog = argv[0];
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx) {
        fprintf(stderr, "%s: Out of memory\n", c.prog);
        return 1;
    }
    c.ctx = ctx.get();
    int first;
    if (!parse_options(c, argc, argv, &first))
        return usage(c);
    // Options may also follow the command word ("uci show -X net"), before its arguments.
    int rest = 0;
    // The command word takes the place of argv[0], which getopt skips, so rest counts from first
    // and is 1 when no option follows. In "uci -q show -X net", first is 2 and rest is 2, which
    // makes argv[4], net, the first argument.
    if (first < argc && !parse_options(c, argc - first, argv + first, &rest))
        return usage(c);
    std::vector<char *> args;
    if (first < argc) {
        args.push_back(argv[first]);
        args.insert(args.end(), argv + first + rest, argv + argc);
    }
    // Ends the array with a null as argv does; the count passed to run leaves it out.
    args.push_back(nullptr);
    int rc = run(c, static_cast<int>(args.size()) - 1, args.data());
    // Buffered output may fail only when it is written, for example on a full disk. That turns a
    // success into 1, while an earlier failure keeps its own status.
    if (fflush(stdout) != 0 && rc == 0)
        rc = 1;
    return rc;
}
