// ubus: command-line client of the bus (list, call, send, listen, subscribe, wait_for, monitor).
#include "blob/blobmsg_json.h"
#include "bus/bus.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Connects to the bus, runs the one command named on the command line and turns its result into an
// exit status. Options are parsed first into globals that the commands and their callbacks read. A
// command returns 0 for success, a positive bus status for main to print, -2 to have the usage
// shown, or another negative value to have nothing more printed. list, call and send finish after
// their request, while listen, subscribe, wait_for and monitor register a callback and then stay
// in the event loop.
bool g_simple = false;
bool g_verbose = false;
int g_timeout = 30;
// Tells an explicit -t from the default of 30 seconds. call and wait_for use the default, but
// listen and subscribe run without a limit unless -t was given.
bool g_timeout_given = false;
// Monitor filters: the message types to show (none named: all), and the direction.
unsigned g_monitor_types = 0;
enum { MONITOR_BOTH, MONITOR_RECEIVED, MONITOR_SENT } g_monitor_dir = MONITOR_BOTH;

void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [<options>] <command> [arguments...]\n"
            "Options:\n"
            " -s <socket>:\t\tSet the unix domain socket to connect to\n"
            " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
            " -S:\t\t\tUse simplified output (for scripts)\n"
            " -v:\t\t\tMore verbose output\n"
            " -m <type>:\t\t(for monitor): include a specific message type\n"
            "\t\t\t(can be used more than once)\n"
            " -M <r|t>\t\t(for monitor): only capture received or transmitted traffic\n"
            "\n"
            "Commands:\n"
            " - list [<path>]\t\t\tList objects\n"
            " - call <path> <method> [<message>]\tCall an object method\n"
            " - send <type> [<message>]\t\tSend an event\n"
            " - listen [<path>...]\t\t\tListen for events\n"
            " - subscribe <path> [<path>...]\tSubscribe to object(s) notifications\n"
            " - wait_for <object> [<object>...]\tWait for multiple objects to appear on ubus\n"
            " - monitor\t\t\t\tMonitor ubus traffic\n"
            "\n",
            prog);
}

const char *type_word(uint32_t type)
{
    switch (type) {
    case BLOBMSG_TYPE_INT32:
        return "Integer";
    case BLOBMSG_TYPE_STRING:
        return "String";
    case BLOBMSG_TYPE_INT8:
        return "Boolean";
    case BLOBMSG_TYPE_ARRAY:
        return "Array";
    case BLOBMSG_TYPE_TABLE:
        return "Table";
    default:
        return "(unknown)";
    }
}

void list_cb(bus_context *, const bus_object_data *obj, void *)
{
    // -S wins over -v: with both set only the path is printed.
    if (!g_verbose || g_simple) {
        printf("%s\n", obj->path);
        return;
    }
    printf("'%s' @%08x\n", obj->path, obj->id);
    if (!obj->signature)
        return;
    const blob_attr *m;
    size_t rem;
    blob_for_each_attr(m, obj->signature, rem)
    {
        // The method is rendered as one named table of type words, the way JSON text shows it.
        scoped_blob_buf words;
        size_t t = blobmsg_open_table(&words.buf, blobmsg_name(m));
        const blob_attr *arg;
        size_t arem;
        blobmsg_for_each_attr(arg, m, arem)
        {
            // The value of a signature entry is itself a type id, so an argument holding
            // BLOBMSG_TYPE_STRING is shown as the word String.
            blobmsg_add_string(&words.buf, blobmsg_name(arg), type_word(blobmsg_get_u32(arg)));
        }
        blobmsg_close_table(&words.buf, t);
        // The head only wraps the buffer. Its data begins with the single table added above, and
        // that element is what gets formatted.
        const blob_attr *head = blob_head(&words.buf);
        const blob_attr *elem = static_cast<const blob_attr *>(blob_data(head));
        auto text = blobmsg_format_json(elem, false);
        if (text)
            printf("\t%s\n", text->c_str());
    }
}

int cmd_list(bus_context *ctx, int argc, char **argv)
{
    if (argc > 1)
        return -2;
    return bus_lookup(ctx, argc == 1 ? argv[0] : nullptr, list_cb, nullptr);
}

void call_data_cb(bus_request *, int, const blob_attr *msg)
{
    auto text = blobmsg_format_json_indent(msg, true, g_simple ? -1 : 0);
    if (text)
        printf("%s\n", text->c_str());
}

// Errors after the lookup are shown with the command line when stderr is not a terminal
// (scripts read that line); the negated status then makes the caller skip its own message.
int call_failed(int argc, char **argv, int ret)
{
    if (ret == 0 || g_simple || isatty(STDERR_FILENO))
        return ret;
    fprintf(stderr, "Command failed: ubus call ");
    for (int i = 0; i < argc; i++)
        fprintf(stderr, "%s ", argv[i]);
    fprintf(stderr, "(%s)\n", bus_strerror(ret));
    return -ret;
}

int cmd_call(bus_context *ctx, int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        return -2;
    scoped_blob_buf body;
    // Bad JSON is caught before the lookup, so nothing is sent to the bus for it.
    if (argc == 3 && !blobmsg_add_json_from_string(&body.buf, argv[2]))
        return call_failed(argc, argv, BUS_STATUS_PARSE_ERROR);
    uint32_t id;
    // A failed lookup goes back as a plain positive status, which main reports in its short form
    // without the command line.
    int ret = bus_lookup_id(ctx, argv[0], &id);
    if (ret)
        return ret;
    // Seconds become milliseconds here. main caps g_timeout at INT_MAX / 1000 = 2147483, which
    // gives at most 2147483000 and still fits an int.
    ret =
        bus_invoke(ctx, id, argv[1], blob_head(&body.buf), call_data_cb, nullptr, g_timeout * 1000);
    return call_failed(argc, argv, ret);
}

int cmd_send(bus_context *ctx, int argc, char **argv)
{
    if (argc < 1 || argc > 2)
        return -2;
    scoped_blob_buf body;
    if (argc == 2 && !blobmsg_add_json_from_string(&body.buf, argv[1]))
        return BUS_STATUS_PARSE_ERROR;
    return bus_send_event(ctx, argv[0], blob_head(&body.buf));
}

// Events and notifications print alike, one line each, flushed for whoever reads the pipe.
void print_event(const char *type, const blob_attr *msg)
{
    auto text = blobmsg_format_json(msg, true);
    // A message that can't be formatted is shown as an empty object, so the line keeps its shape.
    printf("{ \"%s\": %s }\n", type, text ? text->c_str() : "{}");
    fflush(stdout);
}

void listen_cb(bus_context *, bus_event_handler *, const char *type, const blob_attr *msg)
{
    print_event(type, msg);
}

void stop_cb(loop_timeout *)
{
    loop_end();
}

// Serves the bus until the loop is ended, or for timeout_s seconds when that is above 0.
void run_loop(bus_context *ctx, int timeout_s)
{
    // The timer lives on this stack frame. The loop can end before it fires, for instance when
    // wait_for has found its last object, so it must be cancelled below before the frame goes
    // away.
    loop_timeout stop{};
    stop.cb = stop_cb;
    bus_add_loop(ctx);
    if (timeout_s > 0)
        loop_timeout_set(&stop, timeout_s * 1000);
    loop_run();
    loop_timeout_cancel(&stop);
}

int cmd_listen(bus_context *ctx, int argc, char **argv)
{
    static char all[] = "*";
    char *def[] = {all};
    if (argc == 0) {
        argc = 1;
        argv = def;
    }
    // The bus is handed the address of each handler. With every handler in its own allocation,
    // growth of the vector moves only the pointers and the registered addresses stay valid.
    std::vector<std::unique_ptr<bus_event_handler>> handlers;
    for (int i = 0; i < argc; i++) {
        handlers.push_back(std::make_unique<bus_event_handler>());
        handlers.back()->cb = listen_cb;
        int ret = bus_register_event_handler(ctx, handlers.back().get(), argv[i]);
        if (ret) {
            if (!g_simple)
                fprintf(stderr, "Error while registering for event '%s': %s\n", argv[i],
                        bus_strerror(ret));
            // The error was already printed with the event's name, so -1 keeps main from adding a
            // message. The exit status becomes 255.
            return -1;
        }
    }
    run_loop(ctx, g_timeout_given ? g_timeout : 0);
    return 0;
}

int subscribe_cb(bus_context *, bus_subscriber *, bus_request_data *, const char *type,
                 const blob_attr *msg)
{
    print_event(type, msg);
    return 0;
}

int cmd_subscribe(bus_context *ctx, int argc, char **argv)
{
    if (argc < 1)
        return -2;
    // One subscriber serves all the named objects. It has to be registered before it can be
    // subscribed to an id.
    bus_subscriber sub;
    sub.cb = subscribe_cb;
    int ret = bus_register_subscriber(ctx, &sub);
    if (ret)
        return ret;
    for (int i = 0; i < argc; i++) {
        uint32_t id;
        ret = bus_lookup_id(ctx, argv[i], &id);
        // One path that can't be found ends the command, even if earlier ones were already
        // subscribed.
        if (ret)
            return ret;
        ret = bus_subscribe(ctx, &sub, id);
        if (ret)
            return ret;
    }
    run_loop(ctx, g_timeout_given ? g_timeout : 0);
    return 0;
}

// Names that have not been seen yet. Being a set, it counts a name given twice once. The lookup
// and the event callback both erase from it, and a name is not put back if its object disappears
// again.
std::set<std::string> g_waiting;

void wait_event_cb(bus_context *, bus_event_handler *, const char *, const blob_attr *msg)
{
    static const blobmsg_policy policy[] = {{"path", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1];
    // An event without a string path is ignored.
    if (blobmsg_parse_attr(policy, 1, tb, msg) < 0 || !tb[0])
        return;
    // Erasing a path nobody waits for changes nothing, so events need no check against the
    // arguments first.
    g_waiting.erase(blobmsg_get_string(tb[0]));
    if (g_waiting.empty())
        loop_end();
}

void wait_list_cb(bus_context *, const bus_object_data *obj, void *)
{
    g_waiting.erase(obj->path);
}

int cmd_wait_for(bus_context *ctx, int argc, char **argv)
{
    if (argc < 1)
        return -2;
    for (int i = 0; i < argc; i++)
        g_waiting.insert(argv[i]);
    // Listen first, then look: an object published in between is not missed.
    bus_event_handler ev;
    ev.cb = wait_event_cb;
    int ret = bus_register_event_handler(ctx, &ev, "ubus.object.add");
    if (ret)
        return ret;
    ret = bus_lookup(ctx, nullptr, wait_list_cb, nullptr);
    if (ret)
        return ret;
    // Everything is already there, so the loop is not entered.
    if (g_waiting.empty())
        return 0;
    // The default of 30 seconds applies here, unlike in listen. A timeout of 0 sets no timer and
    // waits without a limit.
    run_loop(ctx, g_timeout);
    // The set decides the result, whatever ended the loop: a name still in it means a timeout.
    return g_waiting.empty() ? 0 : int(BUS_STATUS_TIMEOUT);
}

// Message type names, by type id, as -m takes them and monitor lines show them.
const char *const monitor_type_names[] = {
    "hello",      "status",        "data",      "ping",        "lookup", "invoke",
    "add_object", "remove_object", "subscribe", "unsubscribe", "notify",
};
constexpr unsigned MONITOR_TYPE_COUNT = sizeof(monitor_type_names) / sizeof(monitor_type_names[0]);

// Returns the index in the name table, which is also the type id, or -1 for an unknown name.
// "ping" gives 3.
int monitor_type_of(const char *name)
{
    for (unsigned i = 0; i < MONITOR_TYPE_COUNT; i++)
        if (strcmp(monitor_type_names[i], name) == 0)
            return int(i);
    return -1;
}

// The message's attributes under their names, in attribute id order.
std::string monitor_attrs_json(const blob_attr *attrs)
{
    enum field_kind { TEXT, NUMBER, TABLE, FLAG };
    static const struct {
        bus_msg_attr id;
        const char *name;
        field_kind kind;
    } fields[] = {
        {BUS_ATTR_STATUS, "status", NUMBER},   {BUS_ATTR_OBJPATH, "objpath", TEXT},
        {BUS_ATTR_OBJID, "objid", NUMBER},     {BUS_ATTR_METHOD, "method", TEXT},
        {BUS_ATTR_OBJTYPE, "objtype", NUMBER}, {BUS_ATTR_SIGNATURE, "signature", TABLE},
        {BUS_ATTR_DATA, "data", TABLE},        {BUS_ATTR_ACTIVE, "active", FLAG},
        {BUS_ATTR_USER, "user", TEXT},         {BUS_ATTR_GROUP, "group", TEXT},
    };
    bus_msg_attrs a;
    bus_msg_attrs_parse(attrs, &a);
    scoped_blob_buf out;
    for (const auto &f : fields) {
        // The entry is null when the message does not carry this attribute, and the field is then
        // left out.
        const blob_attr *attr = a.tb[f.id];
        if (!attr)
            continue;
        switch (f.kind) {
        case TEXT:
            blobmsg_add_string(&out.buf, f.name, blob_get_string(attr));
            break;
        case NUMBER:
            blobmsg_add_u32(&out.buf, f.name, blob_get_u32(attr));
            break;
        case TABLE: {
            size_t t = blobmsg_open_table(&out.buf, f.name);
            // The payload is already a run of encoded attributes, so it is copied as it stands
            // between the opening and closing of the table instead of being added field by field.
            blob_put_raw(&out.buf, blob_data(attr), blob_len(attr));
            blobmsg_close_table(&out.buf, t);
            break;
        }
        case FLAG:
            // Any non-zero byte becomes 1.
            blobmsg_add_u8(&out.buf, f.name, blob_get_u8(attr) ? 1 : 0);
            break;
        }
    }
    auto text = blobmsg_format_json(blob_head(&out.buf), true);
    return text ? *text : "{}";
}

void monitor_cb(bus_context *, const bus_monitor_msg *m)
{
    // A sent message is dropped under MONITOR_RECEIVED and a received one under MONITOR_SENT.
    // MONITOR_BOTH equals neither, so it lets both through.
    if (g_monitor_dir == (m->sent ? MONITOR_RECEIVED : MONITOR_SENT))
        return;
    // The range check must come before the shift, because shifting by the width of the mask or
    // more is undefined. Once a type filter is set, a type without a name is dropped, as no -m
    // value can ask for it.
    if (g_monitor_types && (m->type >= MONITOR_TYPE_COUNT || !(g_monitor_types & (1u << m->type))))
        return;
    // Room for a type id without a name, printed as a number: a 32-bit value has at most ten
    // digits.
    char unknown[16];
    const char *type = unknown;
    if (m->type < MONITOR_TYPE_COUNT)
        type = monitor_type_names[m->type];
    else
        snprintf(unknown, sizeof(unknown), "%u", m->type);
    printf("%s %08x #%08x %14s: %s\n", m->sent ? "->" : "<-", m->client, m->peer, type,
           monitor_attrs_json(m->attrs).c_str());
    fflush(stdout);
}

int cmd_monitor(bus_context *ctx, int argc, char **)
{
    if (argc != 0)
        return -2;
    int ret = bus_monitor_start(ctx, monitor_cb);
    if (ret)
        return ret;
    // The 0 means no time limit, so -t has no effect on monitor.
    run_loop(ctx, 0);
    return 0;
}

// run gets the arguments after the command name, so argc can be 0 and argv[0] is the first real
// argument.
struct command {
    const char *name;
    int (*run)(bus_context *ctx, int argc, char **argv);
};

const command commands[] = {
    {"list", cmd_list},       {"call", cmd_call},           {"send", cmd_send},
    {"listen", cmd_listen},   {"subscribe", cmd_subscribe}, {"wait_for", cmd_wait_for},
    {"monitor", cmd_monitor},
};

} // namespace

int main(int argc, char **argv)
{
    // Kept for the usage text, since argv is moved past the options further down.
    const char *prog = argv[0];
    const char *socket = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "vs:t:Sm:M:")) != -1) {
        switch (ch) {
        case 's':
            socket = optarg;
            break;
        case 't':
            // Seconds; kept small enough that the milliseconds still fit an int.
            g_timeout = std::min(atoi(optarg), INT_MAX / 1000);
            g_timeout_given = true;
            break;
        case 'S':
            g_simple = true;
            break;
        case 'v':
            g_verbose = true;
            break;
        case 'm': {
            int type = monitor_type_of(optarg);
            if (type < 0) {
                usage(prog);
                return 1;
            }
            // One bit per type id, so repeated -m options add up: "ping" (3) and "invoke" (5) give
            // 8 + 32 = 40.
            g_monitor_types |= 1u << type;
            break;
        }
        case 'M':
            if (strcmp(optarg, "r") == 0)
                g_monitor_dir = MONITOR_RECEIVED;
            else if (strcmp(optarg, "t") == 0)
                g_monitor_dir = MONITOR_SENT;
            else {
                usage(prog);
                return 1;
            }
            break;
        default:
            usage(prog);
            return 1;
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1) {
        usage(prog);
        return 1;
    }
    if (loop_init() < 0)
        return 255;
    bus_ctx_ptr ctx(bus_connect(socket));
    if (!ctx) {
        if (!g_simple)
            fprintf(stderr, "Failed to connect to ubus\n");
        loop_done();
        return 255;
    }
    // Stays -2 when no table entry matches, so an unknown command name ends in the usage text.
    int ret = -2;
    for (const command &c : commands) {
        if (strcmp(c.name, argv[0]) == 0) {
            ret = c.run(ctx.get(), argc - 1, argv + 1);
            break;
        }
    }
    if (ret > 0 && !g_simple)
        fprintf(stderr, "Command failed: %s\n", bus_strerror(ret));
    else if (ret == -2)
        usage(prog);
    // The connection is closed by hand before the loop is shut down. Left to its destructor, it
    // would outlive loop_done.
    ctx.reset();
    loop_done();
    fflush(stdout);
    // Keeps the low byte: -1 becomes 255, -2 becomes 254, and a small positive bus status is
    // passed on as it is.
    return ret & 0xff;
}
