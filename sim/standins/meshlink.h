// The link between the simulated mesh nodes: one TCP exchange per question, between the nodes'
// LAN addresses.  The asking side sends one line of JSON (an object with "op"), the answering
// side's sync stand-in sends one line of JSON back and closes.  Every read is bounded in size
// and in time, so a silent or chattering peer costs at most the timeout.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr int kMeshLinkPort = 7681;
// A line of either side, its newline included.  A client list of a full table fits easily.
constexpr size_t kMeshLinkMaxLine = 1u << 20;
// The whole exchange, connect included: well below the 8 s a reporting daemon waits.
constexpr int kMeshLinkTimeoutMs = 3000;

// One line of the simulator's node file var/run/sim/mesh/nodes:
//   <name> <CAP|RE> <bridge mac> <lan ip> <device id> <level> <lanroster_ver>
struct mesh_node {
    char name[24];
    char role[4];
    char mac[18];
    char ip[16];
    char device_id[65];
    int level;
    int lanroster_ver;
};

constexpr char kMeshNodesFile[] = "/var/run/sim/mesh/nodes";
constexpr int kMeshMaxNodes = 32;

bool mesh_node_parse(const char *line, mesh_node *out);
// The nodes of the file (under the path root), in file order; malformed lines are left out.
std::vector<mesh_node> mesh_nodes_read();
// The node with that LAN address, or nullptr.
const mesh_node *mesh_node_by_ip(const std::vector<mesh_node> &nodes, const char *ip);

enum class line_status { ok, closed, too_long, timed_out, failed };
// Reads one line (without its newline) from a non-blocking or blocking descriptor until
// deadline_ms (a monotonic reading of mesh_now_ms).  A line longer than max, one holding a NUL,
// and an end of stream before the newline are no line.
line_status mesh_read_line(int fd, size_t max, long long deadline_ms, std::string *out);
bool mesh_write_all(int fd, const std::string &data, long long deadline_ms);
long long mesh_now_ms();
// The IPv4 address of a device, as text; false when it has none.
bool mesh_lan_ipv4(const char *device, char *out, size_t size);

// Asks the node at peer_ip one question from the LAN device's address; the reply line, or false
// with the reason in *err.
bool mesh_ask(const char *device, const char *peer_ip, const std::string &request,
              std::string *reply, std::string *err);

// The answer of this node (self_ip, its files under the path root) to one request line from
// peer_ip, as one line without its newline.
std::string mesh_answer(const std::string &line, const char *self_ip, const char *peer_ip);
// The answer to a line that was no line (too long, cut off).
std::string mesh_error_reply(const char *why);

constexpr char kMeshReClientFile[] = "/tmp/lanroster/re_client_list";

struct json_object;
// One line of JSON text.
std::string mesh_json_text(json_object *o);
// A whole file of at most max bytes; false when it cannot be read or is bigger (*missing: there
// is none).
bool mesh_read_file(const std::string &path, size_t max, std::string *out, bool *missing);

// Asks every other range extender of the node file for its clients and writes their elements,
// as one array, to tmp/lanroster/re_client_list, under the list's lock (re_list.h).  True when
// every one answered.
bool mesh_gather_re_clients(const char *device, std::string *log);
