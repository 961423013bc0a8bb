#include "meshlink.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owned.h"
#include "base/replace_file.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "blob/blobmsg_json.h"
#include "paths/paths.h"
#include "re_list.h"

namespace
{
const char kReportsFile[] = "/var/run/sim/sync/reports";
const char kMarkerFile[] = "/tmp/lanroster/get_client_list_again";
const char kMyselfFile[] = "/tmp/lanroster/myself_client_list";

// Accepts 1 to max characters that all pass char_ok. Callers pass the size of the target field
// less one, so an accepted word fits there with its NUL.
bool word_ok(const char *s, size_t max, bool (*char_ok)(unsigned char))
{
    size_t n = strlen(s);
    if (n == 0 || n > max)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!char_ok(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

bool name_char(unsigned char c)
{
    return islower(c) || isdigit(c) || c == '-';
}

bool id_char(unsigned char c)
{
    return isalnum(c) || c == '-' || c == '_' || c == '.';
}

// The length is checked first, so the loop cannot run past the end. Positions 2, 5, 8, 11 and 14
// (i % 3 == 2) must be colons, the other twelve hex digits of either case.
bool mac_ok(const char *s)
{
    if (strlen(s) != 17)
        return false;
    for (int i = 0; i < 17; i++)
        if (i % 3 == 2 ? s[i] != ':' : !isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// Strict JSON (UTF-8, one value, nothing but white space after it).
json_ref parse_json(const std::string &text)
{
    return blobmsg_json_parse(text.data(), text.size());
}

std::string answer_report(json_object *req, const std::vector<mesh_node> &nodes,
                          const mesh_node &self, const char *peer_ip)
{
    if (strcmp(self.role, "CAP") != 0)
        return mesh_error_reply("not the main AP");
    // The sender is known by its address on the LAN, never by what it says of itself.
    const mesh_node *peer = mesh_node_by_ip(nodes, peer_ip);
    if (!peer || strcmp(peer->role, "RE") != 0)
        return mesh_error_reply("not a range extender of this mesh");
    json_object *report = nullptr;
    if (!json_object_object_get_ex(req, "report", &report) ||
        !json_object_is_type(report, json_type_object))
        return mesh_error_reply("no report");
    json_ref line(json_object_new_object());
    if (!line)
        return mesh_error_reply("out of memory");
    json_object_object_add(line.get(), "from", json_object_new_string(peer->device_id));
    json_object_object_add(line.get(), "node", json_object_new_string(peer->name));
    json_object_object_add(line.get(), "report", json_object_get(report));
    std::string text = mesh_json_text(line.get()) + "\n";
    unique_fd f(
        open(path_of(kReportsFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    long long never = mesh_now_ms() + kMeshLinkTimeoutMs;
    if (f.get() < 0 || !mesh_write_all(f.get(), text, never))
        return mesh_error_reply("cannot record the report");
    unique_fd marker(open(path_of(kMarkerFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (marker.get() < 0)
        return mesh_error_reply("cannot ask for the client lists");
    return "{\"recv\":1}";
}

std::string answer_clients()
{
    std::string text;
    bool missing = false;
    if (!mesh_read_file(path_of(kMyselfFile), kMeshLinkMaxLine - 64, &text, &missing))
        return missing ? "{\"clients\":[]}" : mesh_error_reply("client list unreadable");
    json_ref doc = parse_json(text);
    if (!doc || !json_object_is_type(doc.get(), json_type_array))
        return mesh_error_reply("client list is no JSON array");
    std::string reply = "{\"clients\":" + mesh_json_text(doc.get()) + "}";
    if (reply.size() >= kMeshLinkMaxLine)
        return mesh_error_reply("client list too long");
    return reply;
}
} // namespace

std::string mesh_json_text(json_object *o)
{
    return json_object_to_json_string_ext(o,
                                          JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

bool mesh_read_file(const std::string &path, size_t max, std::string *out, bool *missing)
{
    *missing = false;
    unique_file f(fopen(path.c_str(), "re"));
    if (!f) {
        *missing = errno == ENOENT;
        return false;
    }
    // In steps: the bound is far above what the files usually hold.
    out->clear();
    char chunk[16384];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) {
        if (n > max - out->size())
            return false;
        out->append(chunk, n);
    }
    return !ferror(f.get());
}

// Fills *out only after each field has passed, so a rejected line leaves it untouched.
bool mesh_node_parse(const char *line, mesh_node *out)
{
    // The buffers are wider than the fields of mesh_node, so a word slightly too long is seen at
    // full length and refused, not cut to something that looks valid.
    char name[32], role[8], mac[24], ip[24], id[80], extra[2];
    int level = 0, ver = 0;
    // Exactly seven conversions are wanted: a missing field gives fewer, and any trailing word
    // fills extra and gives eight.
    if (sscanf(line, "%31s %7s %23s %23s %79s %d %d %1s", name, role, mac, ip, id, &level, &ver,
               extra) != 7)
        return false;
    // The binary address is only a check; the text form is what gets stored and later compared.
    in_addr a{};
    if (!word_ok(name, sizeof out->name - 1, name_char) ||
        (strcmp(role, "CAP") != 0 && strcmp(role, "RE") != 0) || !mac_ok(mac) ||
        inet_pton(AF_INET, ip, &a) != 1 || !word_ok(id, sizeof out->device_id - 1, id_char) ||
        level < 0 || level > 15 || ver < 0 || ver > 1000)
        return false;
    copy_text_bounded(out->name, name);
    copy_text_bounded(out->role, role);
    copy_text_bounded(out->mac, mac);
    copy_text_bounded(out->ip, ip);
    copy_text_bounded(out->device_id, id);
    out->level = level;
    out->lanroster_ver = ver;
    return true;
}

std::vector<mesh_node> mesh_nodes_read()
{
    std::vector<mesh_node> nodes;
    // No readable file means an empty list, and mesh_answer then refuses requests because it
    // cannot find its own node.
    unique_file f(fopen(path_of(kMeshNodesFile).c_str(), "re"));
    if (!f)
        return nodes;
    char line[256];
    // Tells whether the last piece read ended its line. For a line of 300 characters, fgets first
    // returns 255 without a newline (start true, whole false), then the rest (start false, whole
    // true); both are dropped and the next line starts afresh. A last line without a newline
    // counts as whole through feof.
    bool whole = true;
    while (nodes.size() < static_cast<size_t>(kMeshMaxNodes) && fgets(line, sizeof line, f.get())) {
        bool start = whole;
        whole = strchr(line, '\n') != nullptr || feof(f.get());
        mesh_node n{};
        // the rest of an overlong line is no line of its own
        if (start && whole && mesh_node_parse(line, &n))
            nodes.push_back(n);
    }
    return nodes;
}

// Compares addresses as text. The result points into nodes, so it is valid only while that vector
// lives and is not changed.
const mesh_node *mesh_node_by_ip(const std::vector<mesh_node> &nodes, const char *ip)
{
    for (const mesh_node &n : nodes)
        if (strcmp(n.ip, ip) == 0)
            return &n;
    return nullptr;
}

// The monotonic clock does not jump when the time of day is set, so deadlines stay true. 12 s and
// 345678901 ns give 12345.
long long mesh_now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace
{
// Waits for the events until the deadline: true when they came.
bool wait_fd(int fd, short events, long long deadline_ms)
{
    for (;;) {
        // Worked out anew each round, so interrupted waits do not extend the deadline. The check
        // below also keeps a negative timeout from poll, which would wait without end.
        long long left = deadline_ms - mesh_now_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        // An error or hang-up also counts as an event here; the caller's next call on the
        // descriptor brings it to light.
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}
} // namespace

line_status mesh_read_line(int fd, size_t max, long long deadline_ms, std::string *out)
{
    out->clear();
    char chunk[4096];
    for (;;) {
        // Waiting before each read keeps even a blocking descriptor within the deadline. The clock
        // then tells a timeout from a failed poll.
        if (!wait_fd(fd, POLLIN, deadline_ms))
            return mesh_now_ms() >= deadline_ms ? line_status::timed_out : line_status::failed;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return line_status::failed;
        }
        // Text without its newline is no line, even if some of it has already been put in *out.
        if (n == 0)
            return line_status::closed;
        const char *nl = static_cast<const char *>(memchr(chunk, '\n', static_cast<size_t>(n)));
        // Bytes after the newline in the same chunk are dropped, so a connection carries one line
        // each way.
        size_t take = nl ? static_cast<size_t>(nl - chunk) : static_cast<size_t>(n);
        // Checked before appending, so *out never exceeds max. With max 5000, chunks of 4096 and
        // 1000 bytes make 5096 and end as too_long.
        if (out->size() + take > max)
            return line_status::too_long;
        out->append(chunk, take);
        if (nl)
            return out->find('\0') == std::string::npos ? line_status::ok : line_status::failed;
    }
}

// Writes first and waits only when the descriptor reports EAGAIN; the deadline plays no part
// otherwise. After a false result, part of the data may already be written.
bool mesh_write_all(int fd, const std::string &data, long long deadline_ms)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLOUT, deadline_ms))
            continue;
        return false;
    }
    return true;
}

bool mesh_lan_ipv4(const char *device, char *out, size_t size)
{
    // The socket is only a handle for the interface request; nothing is sent through it.
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0)
        return false;
    ifreq ifr{};
    copy_text_bounded(ifr.ifr_name, device);
    if (ioctl(s.get(), SIOCGIFADDR, &ifr) != 0)
        return false;
    sockaddr_in sin{};
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return inet_ntop(AF_INET, &sin.sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
}

bool mesh_ask(const char *device, const char *peer_ip, const std::string &request,
              std::string *reply, std::string *err)
{
    // One deadline covers connecting, sending and reading, so a slow connect leaves less time for
    // the reply.
    long long deadline = mesh_now_ms() + kMeshLinkTimeoutMs;
    char self[INET_ADDRSTRLEN] = "";
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    peer.sin_port = htons(kMeshLinkPort);
    if (!mesh_lan_ipv4(device, self, sizeof self) ||
        inet_pton(AF_INET, self, &local.sin_addr) != 1) {
        *err = std::string("no address on ") + device;
        return false;
    }
    if (inet_pton(AF_INET, peer_ip, &peer.sin_addr) != 1) {
        *err = "bad peer address";
        return false;
    }
    // Non-blocking, so that connect returns at once and the wait can be held to the deadline. The
    // local port stays 0, which lets the kernel choose one.
    unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The link runs over the mesh's LAN only: from the LAN device, from its address.
    if (s.get() < 0 ||
        setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, device,
                   static_cast<socklen_t>(strlen(device))) != 0 ||
        bind(s.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        *err = std::string("socket: ") + strerror(errno);
        return false;
    }
    if (connect(s.get(), reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            *err = std::string("connect: ") + strerror(errno);
            return false;
        }
        // A pending connect makes the socket writable when it succeeds and also when it fails, so
        // SO_ERROR must be read to learn which. If getsockopt itself fails, soerr is still 0 and
        // errno gives the reason.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (!wait_fd(s.get(), POLLOUT, deadline)) {
            *err = "connect: timed out";
            return false;
        }
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
            *err = std::string("connect: ") + strerror(soerr ? soerr : errno);
            return false;
        }
    }
    // The newline ends the request for the other side, so the request must not contain one itself.
    if (!mesh_write_all(s.get(), request + "\n", deadline)) {
        *err = "send failed";
        return false;
    }
    switch (mesh_read_line(s.get(), kMeshLinkMaxLine, deadline, reply)) {
    case line_status::ok:
        return true;
    case line_status::closed:
        *err = "no reply";
        break;
    case line_status::too_long:
        *err = "reply too long";
        break;
    case line_status::timed_out:
        *err = "reply timed out";
        break;
    case line_status::failed:
        *err = "reply unreadable";
        break;
    }
    return false;
}

std::string mesh_error_reply(const char *why)
{
    json_ref o(json_object_new_object());
    if (!o)
        return "{\"error\":\"out of memory\"}";
    json_object_object_add(o.get(), "error", json_object_new_string(why));
    return mesh_json_text(o.get());
}

std::string mesh_answer(const std::string &line, const char *self_ip, const char *peer_ip)
{
    json_ref req = parse_json(line);
    if (!req || !json_object_is_type(req.get(), json_type_object))
        return mesh_error_reply("not a JSON object");
    json_object *op = nullptr;
    // The type is checked because json_object_get_string would turn a number or object into text
    // as well.
    if (!json_object_object_get_ex(req.get(), "op", &op) ||
        !json_object_is_type(op, json_type_string))
        return mesh_error_reply("no op");
    // Read anew for each request, so a changed role or address takes effect without a restart.
    std::vector<mesh_node> nodes = mesh_nodes_read();
    const mesh_node *self = mesh_node_by_ip(nodes, self_ip);
    if (!self)
        return mesh_error_reply("this node is no mesh node");
    const char *what = json_object_get_string(op);
    if (strcmp(what, "report") == 0)
        return answer_report(req.get(), nodes, *self, peer_ip);
    if (strcmp(what, "clients") == 0)
        return answer_clients();
    return mesh_error_reply("unknown op");
}

bool mesh_gather_re_clients(const char *device, std::string *log)
{
    // Held from the first question to the marker: a report the main AP takes meanwhile is put
    // into the list after this gathering has written it, never under it.
    unique_fd lock = re_list_lock(true);
    if (lock.get() < 0)
        *log += std::string("lock: ") + strerror(errno) + "\n";
    char self[INET_ADDRSTRLEN] = "";
    if (!mesh_lan_ipv4(device, self, sizeof self))
        self[0] = '\0';
    json_ref all(json_object_new_array());
    if (!all) {
        *log += "out of memory\n";
        return false;
    }
    bool every = true;
    for (const mesh_node &n : mesh_nodes_read()) {
        if (strcmp(n.role, "RE") != 0 || strcmp(n.ip, self) == 0)
            continue;
        std::string reply, err;
        json_ref doc;
        json_object *clients = nullptr;
        if (mesh_ask(device, n.ip, "{\"op\":\"clients\"}", &reply, &err)) {
            doc = parse_json(reply);
            if (!doc || !json_object_is_type(doc.get(), json_type_object) ||
                !json_object_object_get_ex(doc.get(), "clients", &clients) ||
                !json_object_is_type(clients, json_type_array)) {
                clients = nullptr;
                err = "unexpected reply: " + reply.substr(0, 200);
            }
        }
        if (!clients) {
            *log += std::string(n.name) + " (" + n.ip + "): " + err + "\n";
            every = false;
            continue;
        }
        size_t count = json_object_array_length(clients);
        for (size_t i = 0; i < count; i++)
            json_object_array_add(all.get(),
                                  json_object_get(json_object_array_get_idx(clients, i)));
        *log += std::string(n.name) + " (" + n.ip + "): " + std::to_string(count) + " client(s)\n";
    }
    std::string out = path_of(kMeshReClientFile);
    mkdir(path_of("/tmp/lanroster").c_str(), 0755);
    if (!replace_file(out, mesh_json_text(all.get()) + "\n", 0644)) {
        *log += out + ": " + strerror(errno) + "\n";
        return false;
    }
    // Another fetch stays due until every range extender has been heard.
    if (every && unlink(path_of(kMarkerFile).c_str()) != 0 && errno != ENOENT) {
        *log += std::string("marker: ") + strerror(errno) + "\n";
        return false;
    }
    return every;
}
