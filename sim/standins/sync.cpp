// sync-standin [-s socket] [lan-device]: the mesh synchronisation service's "sync" object.
// "list" answers the mesh devices this node knows: itself (the LAN device's live MAC and IPv4
// address and the unit's device identifier), the other nodes of the simulated mesh (the node
// file), then the other mesh devices the simulator placed on the LAN as clients (the peer file).
// "request" carries a range extender's report over the mesh link to the main AP and answers
// whether the main AP took it; the main AP's stand-in puts what a taken report says into its
// list of the extenders' clients (re_list.h) and asks its daemon for a cycle.  The stand-in also
// answers the other nodes' questions on the mesh link (meshlink.h), on its LAN address, once the
// simulator has written the node file.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "paths/paths.h"
#include "meshlink.h"
#include "sync_reports.h"
#include "standin.h"

namespace
{
std::string g_lan_device = "br-lan";
blob_buf g_reply{};

void chomp(char *s)
{
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r' || s[n - 1] == '\t' || s[n - 1] == ' '))
        s[--n] = '\0';
}

// The device's MAC as the kernel shows it ("aa:bb:cc:dd:ee:ff"); false when there is none.
bool lan_mac(char *out, size_t size)
{
    // Checked at start-up, so the name cannot walk out of the folder.
    std::string path = "/sys/class/net/" + g_lan_device + "/address";
    unique_file f(fopen(path.c_str(), "re"));
    if (!f || !fgets(out, static_cast<int>(size), f.get()))
        return false;
    chomp(out);
    return strlen(out) == 17;
}

bool lan_ipv4(char *out, size_t size)
{
    return mesh_lan_ipv4(g_lan_device.c_str(), out, size);
}

// The unit's identifier, from the platform's own command.
bool device_id(char *out, size_t size)
{
    unique_pipe p(popen("unitinfo DEV_ID 2>/dev/null", "re"));
    if (!p || !fgets(out, static_cast<int>(size), p.get()))
        return false;
    chomp(out);
    return out[0] != '\0';
}

// One line of the peer file: "<mac aa:bb:cc:dd:ee:ff> <ip or -> <device id>".
struct mesh_peer {
    char mac[18];
    char ip[INET_ADDRSTRLEN];
    char device_id[65];
};

const char kPeerFile[] = "/var/run/sim/sync/peers";
// More than a mesh ever has; keeps the reply bounded whatever the file holds.
constexpr int kMaxPeers = 64;

bool valid_mac_text(const char *s)
{
    if (strlen(s) != 17)
        return false;
    for (int i = 0; i < 17; i++) {
        bool colon = i % 3 == 2;
        if (colon ? s[i] != ':' : !isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

bool valid_device_id(const char *s)
{
    size_t n = strlen(s);
    if (n == 0 || n >= sizeof(mesh_peer::device_id))
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isalnum(static_cast<unsigned char>(s[i])) && s[i] != '-' && s[i] != '_' && s[i] != '.')
            return false;
    return true;
}

// A malformed line is left out rather than passed on: the file is the simulator's, but what
// the list says ends up in the roster daemon's filters.
bool parse_peer(const char *line, mesh_peer *p)
{
    char mac[32], ip[32], id[80], extra[2];
    if (sscanf(line, "%31s %31s %79s %1s", mac, ip, id, extra) != 3)
        return false;
    in_addr a{};
    if (!valid_mac_text(mac) || !valid_device_id(id) ||
        (strcmp(ip, "-") != 0 && inet_pton(AF_INET, ip, &a) != 1))
        return false;
    copy_text_bounded(p->mac, mac);
    copy_text_bounded(p->ip, strcmp(ip, "-") == 0 ? "" : ip);
    copy_text_bounded(p->device_id, id);
    return true;
}

void add_device(blob_buf *b, const char *mac, const char *ip, const char *id);

// The other mesh devices, in file order; a missing file means there are none.
void add_peers(blob_buf *b)
{
    unique_file f(fopen(path_of(kPeerFile).c_str(), "re"));
    if (!f)
        return;
    char line[256];
    int count = 0;
    bool whole = true; // the previous read ended its line
    while (count < kMaxPeers && fgets(line, sizeof line, f.get())) {
        bool ends = strchr(line, '\n') != nullptr || feof(f.get());
        bool start = whole;
        whole = ends;
        mesh_peer p{};
        // the rest of an overlong line is no line of its own
        if (!start || !ends || !parse_peer(line, &p))
            continue;
        add_device(b, p.mac, p.ip, p.device_id);
        count++;
    }
}

// Sends what g_reply holds, unless building it failed.
int send_reply(bus_context *ctx, bus_request_data *req)
{
    if (g_reply.failed)
        return BUS_STATUS_UNKNOWN_ERROR;
    bus_send_reply(ctx, req, blob_head(&g_reply));
    return BUS_STATUS_OK;
}

void add_device(blob_buf *b, const char *mac, const char *ip, const char *id)
{
    size_t dev = blobmsg_open_table(b, nullptr);
    blobmsg_add_string(b, "mac", mac);
    if (ip[0])
        blobmsg_add_string(b, "ip", ip);
    blobmsg_add_string(b, "device_id", id);
    blobmsg_add_u8(b, "self", 0);
    blobmsg_close_table(b, dev);
}

// The other nodes of the simulated mesh, in the node file's order.
void add_mesh_nodes(blob_buf *b, const char *self_ip)
{
    for (const mesh_node &n : mesh_nodes_read())
        if (strcmp(n.ip, self_ip) != 0)
            add_device(b, n.mac, n.ip, n.device_id);
}

int sync_list(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
              const blob_attr *)
{
    try {
        char mac[32] = "";
        char ip[INET_ADDRSTRLEN] = "";
        char id[128] = "";
        blob_buf_init(&g_reply, 0);
        size_t devices = blobmsg_open_array(&g_reply, "devices");
        if (lan_mac(mac, sizeof mac)) {
            size_t dev = blobmsg_open_table(&g_reply, nullptr);
            // "mac" first: readers take the first line naming it as the device's address.
            blobmsg_add_string(&g_reply, "mac", mac);
            if (lan_ipv4(ip, sizeof ip))
                blobmsg_add_string(&g_reply, "ip", ip);
            if (device_id(id, sizeof id))
                blobmsg_add_string(&g_reply, "device_id", id);
            blobmsg_add_u8(&g_reply, "self", 1);
            blobmsg_close_table(&g_reply, dev);
        }
        add_mesh_nodes(&g_reply, ip);
        add_peers(&g_reply);
        blobmsg_close_array(&g_reply, devices);
        return send_reply(ctx, req);
    } catch (...) {
        return BUS_STATUS_UNKNOWN_ERROR;
    }
}

// What the test knob var/run/sim/sync/reply makes of the answers to "request".
enum class reply_knob { as_is, recv0, nosuccess, garbage, none, fail };

reply_knob read_reply_knob()
{
    unique_file f(fopen(path_of("/var/run/sim/sync/reply").c_str(), "re"));
    char word[32] = "";
    if (!f || !fgets(word, sizeof word, f.get()))
        return reply_knob::as_is;
    chomp(word);
    static const struct {
        const char *word;
        reply_knob knob;
    } knobs[] = {{"recv0", reply_knob::recv0},
                 {"nosuccess", reply_knob::nosuccess},
                 {"garbage", reply_knob::garbage},
                 {"none", reply_knob::none},
                 {"fail", reply_knob::fail}};
    for (const auto &k : knobs)
        if (strcmp(word, k.word) == 0)
            return k.knob;
    return reply_knob::as_is;
}

// Carries the report to the main AP; true when the main AP took it.
bool carry_report(const blob_attr *msg, std::string *note)
{
    char self_ip[INET_ADDRSTRLEN] = "";
    if (!lan_ipv4(self_ip, sizeof self_ip)) {
        *note = "no LAN address";
        return false;
    }
    const mesh_node *main_ap = nullptr;
    std::vector<mesh_node> nodes = mesh_nodes_read();
    for (const mesh_node &n : nodes)
        if (strcmp(n.role, "CAP") == 0)
            main_ap = &n;
    if (!main_ap || strcmp(main_ap->ip, self_ip) == 0) {
        *note = "no main AP to carry it to";
        return false;
    }
    std::optional<std::string> report = blobmsg_format_json(msg, true);
    if (!report) {
        *note = "report cannot be rendered";
        return false;
    }
    std::string reply, err;
    if (!mesh_ask(g_lan_device.c_str(), main_ap->ip,
                  "{\"op\":\"report\",\"report\":" + *report + "}", &reply, &err)) {
        *note = std::string(main_ap->ip) + ": " + err;
        return false;
    }
    *note = std::string(main_ap->ip) + ": " + reply.substr(0, 200);
    return reply == "{\"recv\":1}";
}

int sync_request(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
                 const blob_attr *msg)
{
    try {
        enum { kOpcode, kData, kCount };
        static const blobmsg_policy policy[kCount] = {{"opcode", BLOBMSG_TYPE_INT32},
                                                      {"data", BLOBMSG_TYPE_TABLE}};
        blob_attr *tb[kCount] = {};
        if (blobmsg_parse_attr(policy, kCount, tb, msg) != 0 || !tb[kOpcode] || !tb[kData]) {
            printf("request: refused, no opcode or data\n");
            fflush(stdout);
            return BUS_STATUS_INVALID_ARGUMENT;
        }
        std::string note;
        bool took = carry_report(msg, &note);
        reply_knob knob = read_reply_knob();
        printf("request: %s (%s)%s\n", took ? "taken" : "not taken", note.c_str(),
               knob == reply_knob::as_is ? "" : ", reply changed by the test knob");
        fflush(stdout);
        blob_buf_init(&g_reply, 0);
        switch (knob) {
        case reply_knob::none:
            return BUS_STATUS_OK;
        case reply_knob::fail:
            return BUS_STATUS_UNKNOWN_ERROR;
        case reply_knob::nosuccess:
            break;
        case reply_knob::garbage:
            blobmsg_add_u32(&g_reply, "success", 1);
            blobmsg_add_string(&g_reply, "data", "garbage");
            break;
        case reply_knob::recv0:
        case reply_knob::as_is:
            blobmsg_add_u32(&g_reply, "success", took || knob == reply_knob::recv0 ? 1 : 0);
            break;
        }
        if (knob == reply_knob::recv0 || knob == reply_knob::nosuccess ||
            (took && knob == reply_knob::as_is)) {
            size_t data = blobmsg_open_table(&g_reply, "data");
            size_t result = blobmsg_open_table(&g_reply, "result");
            blobmsg_add_u32(&g_reply, "recv", knob == reply_knob::recv0 ? 0 : 1);
            blobmsg_close_table(&g_reply, result);
            blobmsg_close_table(&g_reply, data);
        }
        return send_reply(ctx, req);
    } catch (...) {
        return BUS_STATUS_UNKNOWN_ERROR;
    }
}

// The mesh link's listener on the LAN address.  It opens once the simulator has written the
// node file (a node outside a simulated mesh has no link) and the address is there.
unique_fd g_listener;
loop_fd g_listen_watch{};
loop_timeout g_listen_retry{};
char g_listen_ip[INET_ADDRSTRLEN] = "";

bool wait_fd_readable(int fd, long long deadline_ms)
{
    long long left = deadline_ms - mesh_now_ms();
    pollfd p{fd, POLLIN, 0};
    return left > 0 && poll(&p, 1, static_cast<int>(left)) > 0;
}

// One question at a time, bounded in time: the nodes ask seldom and briefly.
void serve_link(loop_fd *u, unsigned)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    unique_fd c(
        accept4(u->fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (c.get() < 0)
        return;
    char peer_ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peer_ip, sizeof peer_ip);
    try {
        long long deadline = mesh_now_ms() + kMeshLinkTimeoutMs;
        std::string line, answer;
        switch (mesh_read_line(c.get(), kMeshLinkMaxLine, deadline, &line)) {
        case line_status::ok:
            answer = mesh_answer(line, g_listen_ip, peer_ip);
            break;
        case line_status::too_long:
            answer = mesh_error_reply("line too long");
            break;
        case line_status::closed:
        case line_status::timed_out:
        case line_status::failed:
            answer = mesh_error_reply("no request line");
            break;
        }
        printf("link: %s asked %.60s: %.120s\n", peer_ip, line.c_str(), answer.c_str());
        fflush(stdout);
        mesh_write_all(c.get(), answer + "\n", deadline);
        // Only a report that was taken is answered so; the extender has its answer already.
        if (answer == "{\"recv\":1}")
            sync_take_report(line, peer_ip);
        // The asker may still be sending (a line too long): take the rest before closing, so
        // that the close does not reset the connection and lose the answer on its way.
        shutdown(c.get(), SHUT_WR);
        char sink[4096];
        while (mesh_now_ms() < deadline && wait_fd_readable(c.get(), deadline) &&
               read(c.get(), sink, sizeof sink) > 0) {
        }
    } catch (...) {
        // the question goes unanswered; the asker's timeout covers it
    }
}

void try_listen(loop_timeout *t)
{
    char ip[INET_ADDRSTRLEN] = "";
    struct stat st {
    };
    if (stat(path_of(kMeshNodesFile).c_str(), &st) != 0 || !lan_ipv4(ip, sizeof ip)) {
        loop_timeout_set(t, 1000);
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMeshLinkPort);
    inet_pton(AF_INET, ip, &a.sin_addr);
    unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (s.get() < 0 || setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, g_lan_device.c_str(),
                   static_cast<socklen_t>(g_lan_device.size())) != 0 ||
        bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s.get(), 8) != 0) {
        fprintf(stderr, "sync-standin: link on %s:%d: %s\n", ip, kMeshLinkPort, strerror(errno));
        loop_timeout_set(t, 1000);
        return;
    }
    copy_text_bounded(g_listen_ip, ip);
    g_listener = std::move(s);
    g_listen_watch.fd = g_listener.get();
    g_listen_watch.cb = serve_link;
    loop_fd_add(&g_listen_watch, LOOP_READ);
    printf("link: listening on %s:%d\n", ip, kMeshLinkPort);
    fflush(stdout);
}

void start_link()
{
    sync_reports_start();
    g_listen_retry.cb = try_listen;
    try_listen(&g_listen_retry);
}

const bus_method sync_methods[] = {{"list", sync_list, nullptr, 0},
                                   {"request", sync_request, nullptr, 0}};
bus_object_type sync_type = {"sync", 0, sync_methods, 2};
bus_object sync_object = {"sync", 0, &sync_type, sync_methods, 2, nullptr};

bool valid_ifname(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n >= IFNAMSIZ || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (name[i] == '/' || name[i] <= ' ' || name[i] == ':')
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    standin_options opt;
    int rc = standin_parse(argc, argv, "sync-standin", &opt);
    if (rc >= 0)
        return rc;
    g_lan_device = opt.lan_device;
    if (!valid_ifname(g_lan_device.c_str())) {
        fprintf(stderr, "sync-standin: invalid device name '%s'\n", g_lan_device.c_str());
        return 2;
    }
    bus_object *const objects[] = {&sync_object};
    rc = standin_serve("sync-standin", opt.socket_path, objects, 1, start_link);
    blob_buf_free(&g_reply);
    return rc;
}
