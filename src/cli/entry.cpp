#include "cli/cli.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <string>
#include <vector>

#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "cli/client_record.h"
#include "cli/text_cells.h"
#include "core/mac_text.h"

namespace
{
// Distinct so that scripts can tell why a command failed.
enum exit_code {
    EXIT_OK = 0,
    EXIT_FAILED = 1,      // the bus or the daemon refused or failed the request
    EXIT_USAGE = 2,       // bad command line
    EXIT_BAD_MAC = 3,     // not six pairs of hex digits joined by ':' or '-'
    EXIT_UNKNOWN_MAC = 4, // a well-formed MAC the daemon does not know
    EXIT_NO_DAEMON = 5,   // the broker runs, the roster daemon's object is not there
    EXIT_NO_BUS = 6,      // no broker to talk to
};

const char kObject[] = "lanroster.clients";
const char kEvent[] = "lanroster.client";
const char *g_prog = "lanroster-cli";

struct options {
    const char *socket = nullptr;
    int timeout_s = 10;
    bool json = false;
    bool all = false;
    std::vector<const char *> words; // the command and its arguments
};

void usage(FILE *to)
{
    fprintf(
        to,
        "usage: %s [-s <socket>] [-t <seconds>] [--json] <command>\n"
        "commands:\n"
        "  list [--all]    the clients, sorted by name (--all: offline ones from the history too)\n"
        "  show <mac>      one client in full\n"
        "  watch           one line per client event (join, leave, roam, update) as it arrives\n"
        "  forget <mac>    drop a client from the history\n"
        "options:\n"
        "  --json          the daemon's JSON instead of text (watch: one object a line, with "
        "\"time\")\n"
        "  -s <socket>     the bus socket (default %s)\n"
        "  -t <seconds>    how long to wait for the daemon's answer (default 10)\n"
        "exit status: 0 done, 1 failed, 2 bad usage, 3 malformed MAC, 4 unknown MAC,\n"
        "             5 roster daemon not running, 6 no bus\n",
        g_prog, BUS_DEFAULT_SOCKET);
}

int fail(int code, const char *fmt, const char *arg = "")
{
    fprintf(stderr, "%s: ", g_prog);
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    return code;
}

// A bus status the commands share an answer for.
int bus_failure(int status, const char *what)
{
    switch (status) {
    case BUS_STATUS_CONNECTION_FAILED:
        return fail(EXIT_NO_BUS, "the connection to the bus was lost during %s", what);
    case BUS_STATUS_PERMISSION_DENIED:
        return fail(EXIT_FAILED,
                    "%s: permission denied (forget needs root, the others root or "
                    "the lanroster group)",
                    what);
    case BUS_STATUS_TIMEOUT:
        return fail(EXIT_FAILED, "%s: the roster daemon did not answer in time", what);
    default:
        fprintf(stderr, "%s: %s: %s\n", g_prog, what, bus_strerror(status));
        return EXIT_FAILED;
    }
}

struct session {
    bus_ctx_ptr ctx;
    uint32_t id = 0;
};

// Connects and finds the daemon's object; an exit code on failure.
int open_session(const options &o, session &s)
{
    s.ctx.reset(bus_connect(o.socket));
    if (!s.ctx) {
        int err = errno;
        fprintf(stderr, "%s: cannot reach the bus at %s: %s (is ubusd running?)\n", g_prog,
                o.socket ? o.socket : BUS_DEFAULT_SOCKET, strerror(err));
        return EXIT_NO_BUS;
    }
    int status = bus_lookup_id(s.ctx.get(), kObject, &s.id);
    // The broker lists no object a caller may not use, so for anyone but root a missing object
    // may also be a missing right.
    if (status == BUS_STATUS_NOT_FOUND && geteuid() != 0)
        return fail(EXIT_NO_DAEMON,
                    "the roster daemon is not running, or this user may not use it (no %s "
                    "object on the bus for it: root and the lanroster group may)",
                    kObject);
    if (status == BUS_STATUS_NOT_FOUND)
        return fail(EXIT_NO_DAEMON, "the roster daemon is not running (no %s object on the bus)",
                    kObject);
    if (status != BUS_STATUS_OK)
        return bus_failure(status, "the lookup of lanroster.clients");
    return EXIT_OK;
}

// The MAC argument in the strict form the daemon takes.
bool mac_well_formed(const char *text)
{
    uint8_t mac[6];
    return strnlen(text, 18) == 17 && mac_pairs_strict(text, 6, mac);
}

std::string mac_dashed(const char *text)
{
    uint8_t mac[6];
    char out[18];
    mac_pairs_strict(text, 6, mac);
    mac_to_dashed_str(mac, out);
    return out;
}

struct reply {
    const options *o;
    bool one_client; // show: the reply is the client's table; list: a "clients" array
    std::string json;
    std::vector<cli_client> clients;
    bool got = false;
};

void reply_cb(bus_request *req, int, const blob_attr *msg)
{
    auto *r = static_cast<reply *>(req->priv);
    r->got = true;
    if (r->o->json) {
        auto text = blobmsg_format_json_indent(msg, true, 0);
        r->json = text ? *text : "{}";
    } else if (r->one_client) {
        r->clients.push_back(cli_client_parse(msg));
    } else {
        r->clients = cli_clients_parse(msg);
    }
}

int cmd_list(const options &o, session &s)
{
    scoped_blob_buf body;
    if (o.all)
        blobmsg_add_u8(&body.buf, "all", 1);
    reply r{&o, false, {}, {}, false};
    int status = bus_invoke(s.ctx.get(), s.id, "list", blob_head(&body.buf), reply_cb, &r,
                            o.timeout_s * 1000);
    if (status == BUS_STATUS_NOT_FOUND)
        return fail(EXIT_NO_DAEMON, "the roster daemon went away (no %s object)", kObject);
    if (status != BUS_STATUS_OK)
        return bus_failure(status, "list");
    if (!r.got)
        return fail(EXIT_FAILED, "list: the roster daemon sent no client list");
    if (o.json) {
        printf("%s\n", r.json.c_str());
        return EXIT_OK;
    }
    cli_sort_by_name(r.clients);
    fputs(cli_list_text(r.clients, cli_node_names_load()).c_str(), stdout);
    return EXIT_OK;
}

// show and forget: one MAC, strictly formed, known to the daemon.
int cmd_mac(const options &o, session &s, const char *method, const char *mac)
{
    scoped_blob_buf body;
    blobmsg_add_string(&body.buf, "mac", mac);
    reply r{&o, true, {}, {}, false};
    int status = bus_invoke(s.ctx.get(), s.id, method, blob_head(&body.buf), reply_cb, &r,
                            o.timeout_s * 1000);
    if (status == BUS_STATUS_NOT_FOUND) {
        std::string m = mac_dashed(mac);
        return fail(EXIT_UNKNOWN_MAC,
                    strcmp(method, "show") == 0 ? "no client %s in the roster"
                                                : "no client %s in the history",
                    m.c_str());
    }
    if (status != BUS_STATUS_OK)
        return bus_failure(status, method);
    if (strcmp(method, "forget") == 0) {
        if (o.json)
            printf("{\n\t\"forgotten\": \"%s\"\n}\n", mac_dashed(mac).c_str());
        else
            printf("%s forgotten\n", mac_dashed(mac).c_str());
        return EXIT_OK;
    }
    if (!r.got)
        return fail(EXIT_FAILED, "show: the roster daemon sent no client");
    if (o.json)
        printf("%s\n", r.json.c_str());
    else
        fputs(cli_show_text(r.clients.front(), cli_node_names_load()).c_str(), stdout);
    return EXIT_OK;
}

bool g_json_events = false;
cli_node_names g_node_names; // read once when watch starts: nodes seldom join a mesh
bool g_bus_lost = false;

void event_cb(bus_context *, bus_event_handler *, const char *, const blob_attr *msg)
{
    struct timespec now {
    };
    clock_gettime(CLOCK_REALTIME, &now);
    int ms = static_cast<int>(now.tv_nsec / 1000000);
    if (g_json_events) {
        auto text = blobmsg_format_json(msg, true);
        std::string body = text ? *text : "{}";
        // The receiving time goes in front of the event's own members.
        char stamp[48];
        snprintf(stamp, sizeof stamp, "{\"time\":%lld.%03d", static_cast<long long>(now.tv_sec),
                 ms);
        printf("%s%s%s\n", stamp, body.size() > 2 ? "," : "", body.c_str() + 1);
    } else {
        fputs(cli_event_text(msg, now.tv_sec, ms, g_node_names).c_str(), stdout);
    }
    fflush(stdout);
}

void lost_cb(bus_context *)
{
    g_bus_lost = true;
    loop_end();
}

int cmd_watch(const options &o, session &s)
{
    g_json_events = o.json;
    if (!o.json)
        g_node_names = cli_node_names_load();
    bus_event_handler ev;
    ev.cb = event_cb;
    int status = bus_register_event_handler(s.ctx.get(), &ev, kEvent);
    if (status != BUS_STATUS_OK)
        return bus_failure(status, "watch");
    bus_set_connection_lost(s.ctx.get(), lost_cb);
    bus_add_loop(s.ctx.get());
    loop_run();
    if (g_bus_lost)
        return fail(EXIT_NO_BUS, "the connection to the bus was lost%s", "");
    return EXIT_OK;
}

// Options may stand anywhere on the line; "--" ends them.
int parse(int argc, char **argv, options &o)
{
    bool words_only = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (words_only || a[0] != '-' || a[1] == 0) {
            o.words.push_back(a);
        } else if (strcmp(a, "--") == 0) {
            words_only = true;
        } else if (strcmp(a, "--json") == 0 || strcmp(a, "-j") == 0) {
            o.json = true;
        } else if (strcmp(a, "--all") == 0 || strcmp(a, "-a") == 0) {
            o.all = true;
        } else if (strcmp(a, "-s") == 0 && i + 1 < argc) {
            o.socket = argv[++i];
        } else if (strcmp(a, "-t") == 0 && i + 1 < argc) {
            char *end = nullptr;
            errno = 0;
            long t = strtol(argv[++i], &end, 10);
            // Seconds, kept small enough that the milliseconds still fit an int.
            if (errno || *end || end == argv[i] || t < 1 || t > INT_MAX / 1000)
                return fail(EXIT_USAGE, "-t wants whole seconds, 1 or more, not '%s'", argv[i]);
            o.timeout_s = static_cast<int>(t);
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage(stdout);
            exit(EXIT_OK);
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", g_prog, a);
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}

int run(const options &o)
{
    if (o.words.empty()) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const std::string cmd = o.words[0];
    const size_t args = o.words.size() - 1;
    bool mac_cmd = cmd == "show" || cmd == "forget";
    if (!mac_cmd && cmd != "list" && cmd != "watch") {
        fprintf(stderr, "%s: unknown command '%s'\n", g_prog, o.words[0]);
        usage(stderr);
        return EXIT_USAGE;
    }
    if ((mac_cmd && args != 1) || (!mac_cmd && args != 0)) {
        fprintf(stderr, "%s: %s takes %s\n", g_prog, cmd.c_str(),
                mac_cmd ? "one MAC" : "no arguments");
        usage(stderr);
        return EXIT_USAGE;
    }
    if (o.all && cmd != "list")
        return fail(EXIT_USAGE, "--all belongs to list%s", "");
    // A malformed MAC is told apart before the daemon, which answers it as unknown.
    if (mac_cmd && !mac_well_formed(o.words[1]))
        return fail(EXIT_BAD_MAC,
                    "malformed MAC '%s': six pairs of hex digits joined by ':' or '-' wanted",
                    cli_printable(std::string(o.words[1]).substr(0, 40)).c_str());
    session s;
    int code = open_session(o, s);
    if (code != EXIT_OK)
        return code;
    if (cmd == "list")
        return cmd_list(o, s);
    if (cmd == "watch")
        return cmd_watch(o, s);
    return cmd_mac(o, s, cmd.c_str(), o.words[1]);
}
} // namespace

int lanroster_cli_main(int argc, char **argv)
{
    options o;
    int code = parse(argc, argv, o);
    if (code != EXIT_OK)
        return code;
    if (loop_init() < 0)
        return fail(EXIT_FAILED, "cannot set up the event loop: %s", strerror(errno));
    code = run(o);
    loop_done();
    if (fflush(stdout) != 0 && code == EXIT_OK)
        return fail(EXIT_FAILED, "cannot write the output: %s", strerror(errno));
    return code;
}
