// sync-standin [-s socket] [lan-device]: the mesh synchronisation service's "sync" object as a
// single-node mesh has it.  "list" answers the mesh devices this node knows: itself (the LAN
// device's live MAC and IPv4 address and the unit's device identifier), then the other mesh
// nodes the simulator placed on the LAN, from its peer file.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "blob/blobmsg.h"
#include "bus/bus.h"
#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "paths/paths.h"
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
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0)
        return false;
    ifreq ifr{};
    copy_text_bounded(ifr.ifr_name, g_lan_device.c_str());
    if (ioctl(s.get(), SIOCGIFADDR, &ifr) != 0)
        return false;
    sockaddr_in sin{};
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return inet_ntop(AF_INET, &sin.sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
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

// The other mesh nodes, in file order; a missing file means there are none.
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
        size_t dev = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "mac", p.mac);
        if (p.ip[0])
            blobmsg_add_string(b, "ip", p.ip);
        blobmsg_add_string(b, "device_id", p.device_id);
        blobmsg_add_u8(b, "self", 0);
        blobmsg_close_table(b, dev);
        count++;
    }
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
        add_peers(&g_reply);
        blobmsg_close_array(&g_reply, devices);
        if (g_reply.failed)
            return BUS_STATUS_UNKNOWN_ERROR;
        bus_send_reply(ctx, req, blob_head(&g_reply));
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_UNKNOWN_ERROR;
    }
}

const bus_method sync_methods[] = {{"list", sync_list, nullptr, 0}};
bus_object_type sync_type = {"sync", 0, sync_methods, 1};
bus_object sync_object = {"sync", 0, &sync_type, sync_methods, 1, nullptr};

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
    rc = standin_serve("sync-standin", opt.socket_path, objects, 1);
    blob_buf_free(&g_reply);
    return rc;
}
