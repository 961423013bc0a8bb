/*
 * Simulates a LAN by keeping a model of 400 clients and pushing each change of it into the places
 * the check cycle looks at. A seeded generator picks the changes; association events go straight
 * to the wireless code, while neighbour and bridge commands are queued as text and run in two
 * batches by flush(), which then rewrites the lease, hook and extender files from the model.
 * cycle() steps the steered clock and runs one check, and mismatch() compares the resulting tables
 * with the model. The order is soak_enter_namespaces(), up(), then churn() before cycle() before
 * mismatch(), since a comparison after churn() alone would see tables that have not caught up.
 */
#include "soak/soak_lan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <malloc.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

#include "base/text_copy.h"
#include "check/check_cycle.h"
#include "check/liveness.h"
#include "clients/client_entry.h"
#include "core/clock.h"
#include "core/lan_info.h"
#include "core/work_mode.h"
#include "legacy/client_list.h"
#include "log/log.h"
#include "sources/assoc_events.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
const char kLocalDevId[] = "SOAK-MAIN-AP-0001";
const char *const kExtenderIds[] = {"SOAK-RE-0001", "SOAK-RE-0002"};
// Parallel to kRadioBands: a wireless client's port indexes both, so port 1 means ath1 and band5.
const char *const kRadioNames[] = {"ath0", "ath1"};
const char *const kRadioBands[] = {"band2_4", "band5"};
const char *const kPorts[] = {"eth1", "eth2"};
const char *const kExtenderBands[] = {"band2_4", "band5", "band6"};
constexpr int kAddresses = 1000; // 10.1.1.1 upwards
// Milliseconds to microseconds, widened to 64 bits before the multiplication.
constexpr int64_t kPeriodUs = int64_t(kCheckPeriodMs) * 1000;

// Hands back the raw status of system(), which is 0 only when the command ran and exited with 0.
// Callers may test it against 0 but must not read it as an exit code.
int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// The kernel's and the bridge tool's spelling of a MAC.
std::string kernel_mac(const char *mac)
{
    std::string out(mac);
    // Dashes become colons and letters lower case: 02-5A-00-00-01-2C turns into 02:5a:00:00:01:2c.
    // The cast to unsigned char keeps tolower() within the range it is defined for.
    for (char &ch : out)
        ch = ch == '-' ? ':' : static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Adds quotes but escapes nothing, so it only suits text without quotes or backslashes, such as
// the generated MACs, addresses and host names used here.
std::string quoted(const char *text)
{
    return std::string("\"") + text + "\"";
}
} // namespace

bool soak_enter_namespaces(std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root for network namespaces";
        return false;
    }
    // The commands later started through sh() inherit both namespaces, which is why the bridge and
    // the neighbour entries they make stay off the host's own network.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    // Mounts made here stay here; /sys then shows this namespace's interfaces, as the bridge
    // tool reads them from there.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        *why = std::string("remounting /sys: ") + strerror(errno);
        return false;
    }
    return true;
}

soak_figures soak_read_figures()
{
    soak_figures f;
    std::ifstream status("/proc/self/status");
    std::string line;
    // rfind with position 0 is a starts-with test. The 6 skips the label, "VmRSS:" and "VmHWM:"
    // being equally long, and atol() then passes over the blanks and stops before the unit.
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kib = atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            f.rss_peak_kib = atol(line.c_str() + 6);
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        // The test on the first character drops the entries "." and ".."; the others are named by
        // descriptor number.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++f.fds;
        closedir(d);
        --f.fds; // the listing's own
    }
    struct mallinfo2 mi = mallinfo2();
    // The two fields do not overlap: uordblks covers blocks inside the arenas, hblkhd the large
    // blocks that malloc maps one by one.
    f.heap_in_use = mi.uordblks + mi.hblkhd;
    return f;
}

// MAC, host name and client type follow from the pool index and stay fixed for the whole run, so a
// client that returns is recognisably the same one. Index 300 gives 02-5A-00-00-01-2C,
// soak-host-300 and type 300 % 8 = 4. Only the address and the place of attachment change later.
soak_lan::soak_lan(uint64_t seed) : state_(seed), pool_(kPool), ip_used_(kAddresses, 0)
{
    for (int i = 0; i < kPool; ++i) {
        client &c = pool_[i];
        memset(&c, 0, sizeof c);
        snprintf(c.mac, sizeof c.mac, "02-5A-00-00-%02X-%02X", i / 256, i % 256);
        snprintf(c.hostname, sizeof c.hostname, "soak-host-%d", i);
        c.client_type = static_cast<int8_t>(i % 8);
        c.where = at::absent;
    }
}

// Undoes the process-wide changes of up(). saved_path_ is still empty when up() returned before it
// touched PATH, and then PATH is left alone.
soak_lan::~soak_lan()
{
    clear_neigh_client_list();
    if (!saved_path_.empty())
        setenv("PATH", saved_path_.c_str(), 1);
    clock_release();
}

// Each call moves the state on by one step, so the sequence of draws is part of the scenario:
// adding, removing or reordering a below() call anywhere changes all that follows for a given
// seed.
uint64_t soak_lan::next()
{
    // splitmix64: the same sequence on every platform for the same seed.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool soak_lan::up(std::string *why)
{
    const std::string lan[] = {
        "ip link set lo up",
        // Nothing on the LAN talks by itself: a port's own IPv6 start-up traffic would teach
        // the bridge a station no model knows.
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        "ip link add br-lan type bridge",
        "ip link add eth1 type veth peer name eth1p",
        "ip link add eth2 type veth peer name eth2p",
        "ip link set eth1 master br-lan up",
        "ip link set eth2 master br-lan up",
        "ip link set eth1p up",
        "ip link set eth2p up",
        "ip link set br-lan up",
        "ip addr add 10.1.0.1/16 dev br-lan",
    };
    // The order of the commands matters: a link must exist before it can join the bridge or come
    // up. The first failure ends the set-up, with the command as the reason.
    for (const std::string &cmd : lan)
        if (sh(cmd) != 0) {
            *why = "failed: " + cmd;
            return false;
        }

    const temp_root &r = root_;
    r.write("/etc/config/portcfg", "config port 'lan1'\n\toption ifname 'eth1'\n"
                                   "\toption port_num '1'\n"
                                   "config port 'lan2'\n\toption ifname 'eth2'\n"
                                   "\toption port_num '2'\n");
    r.write("/etc/config/repacd", "config repacd 'repacd'\n");
    r.write("/etc/config/sysmode", "config sysmode 'sysmode'\n\toption mode 'AP'\n");
    r.write("/tmp/runtime_ip_info_lan", "{\"lan_ip\":\"10.1.0.1\"}");
    r.write("/tmp/work_mode", "{\"level\":0}");
    r.write("/tmp/stalist", "");
    r.write("/tmp/lanroster_clients", "\n");
    r.write("/tmp/lanroster/.keep", "");
    r.write("/dev/console", "");
    // The platform's scripts and commands: the main AP's role, the association and neighbour
    // refreshers (their files are kept by this harness), the RE list fetch (the list is written
    // by churn), and an empty mesh.
    r.write("/usr/sbin/updateassoclist.sh", "exit 0\n", 0755);
    r.write("/usr/sbin/updateneigh.sh", "exit 0\n", 0755);
    r.write("/bin/uci", "#!/bin/sh\necho AP\n", 0755);
    r.write("/bin/get_re_client_list", "#!/bin/sh\nexit 0\n", 0755);
    r.write("/bin/ubus", "#!/bin/sh\nprintf '{\\n\\t\"devices\": [\\n\\t]\\n}\\n'\n", 0755);
    const char *path = getenv("PATH");
    saved_path_ = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    setenv("PATH", (r.path("/bin") + ":" + saved_path_).c_str(), 1);

    // What the start-up learns once: the ports, the radios, the identity, the LAN and the role.
    memset(myself_client_list, 0, sizeof myself_client_list);
    memset(cur_client_list, 0, sizeof cur_client_list);
    memset(last_client_list, 0, sizeof last_client_list);
    memset(profile_eths, 0, sizeof profile_eths);
    memset(wireless_interfaces, 0, sizeof wireless_interfaces);
    // Fills the two LAN ports and the main network's two radio slots. The names must be those of
    // kPorts and kRadioNames, because the bridge entries and association events made later use
    // them.
    for (int i = 0; i < 2; ++i) {
        copy_text_bounded(profile_eths[i], kPorts[i]);
        wireless_iface &w = wireless_interfaces[kNetMain * ::kRadios + i];
        w.used = 1;
        copy_text_bounded(w.ifname, kRadioNames[i]);
    }
    copy_text_bounded(local_dev_id, kLocalDevId);
    copy_text_bounded(lanIP, "10.1.0.1");
    lanMask = 16;
    if (!check_ap_mode()) {
        *why = "the AP work mode was not read";
        return false;
    }
    use_dhcp_hook = 1;
    prev_sysmode = 1;
    wireless_fill_pending = 1;
    client_table_dirty = 0;
    // Everyone is absent at this point, so this leaves an empty lease file and "[]" in both JSON
    // files, and a cycle before any churn finds them present and well formed.
    write_files();
    // Both values are microseconds: 1,800,000,000 s, the same number that write_files() puts in
    // the lease lines, and 1,000 s. From here time moves only as cycle() advances it.
    clock_steer(int64_t(1800000000) * 1000000, int64_t(1000) * 1000000);
    return true;
}

int soak_lan::present() const
{
    return static_cast<int>(std::count_if(pool_.begin(), pool_.end(),
                                          [](const client &c) { return c.where != at::absent; }));
}

// A random client at `where` (absent: one not on the LAN), or -1 when there is none.
int soak_lan::pick(at where)
{
    // Gathers the matching indexes first so that each candidate is equally likely. The empty case
    // must return before below(), which would divide by zero; it also uses up no random number.
    std::vector<int> match;
    for (int i = 0; i < kPool; ++i)
        if (pool_[i].where == where)
            match.push_back(i);
    if (match.empty())
        return -1;
    return match[below(static_cast<uint32_t>(match.size()))];
}

// Draws an address at random and retries while it is taken. With at most 120 of 1,000 in use, 64
// tries practically never run out, but if they do the client is unchanged and the caller has to
// cope with false. Success marks the address, queues the neighbour entry and sets leased_ for
// flush().
bool soak_lan::take_ip(client &c)
{
    for (int tries = 0; tries < 64; ++tries) {
        uint32_t n = below(kAddresses);
        if (ip_used_[n])
            continue;
        ip_used_[n] = 1;
        snprintf(c.ip, sizeof c.ip, "10.1.%u.%u", (1 + n / 250) & 0xff, (1 + n % 250) & 0xff);
        neigh_ops_ += std::string("neigh replace ") + c.ip + " lladdr " + kernel_mac(c.mac) +
                      " dev br-lan nud permanent\n";
        leased_ = true;
        return true;
    }
    return false;
}

// Does nothing for a client without an address, so it may be called twice, as happens when renew()
// falls back to leave().
void soak_lan::drop_ip(client &c)
{
    if (!c.ip[0])
        return;
    unsigned a = 0, b = 0;
    if (sscanf(c.ip, "10.1.%u.%u", &a, &b) == 2 && a >= 1 && b >= 1)
        ip_used_[(a - 1) * 250 + (b - 1)] = 0;
    neigh_ops_ += std::string("neigh del ") + c.ip + " dev br-lan\n";
    c.ip[0] = '\0';
}

void soak_lan::join(client &c)
{
    // Without an address the client stays absent, and nothing has been queued or reported for it.
    if (!take_ip(c))
        return;
    switch (below(3)) {
    case 0:
        c.where = at::wireless;
        c.port = static_cast<uint8_t>(below(2));
        // The event reaches the daemon's code at once, while the neighbour entry from take_ip()
        // waits for flush().
        wireless_client_associate(c.mac, kRadioNames[c.port]);
        break;
    case 1:
        c.where = at::wired;
        c.port = static_cast<uint8_t>(below(2));
        // A static entry does not age out, so a wired client stays known without sending any
        // traffic.
        fdb_ops_ +=
            "fdb replace " + kernel_mac(c.mac) + " dev " + kPorts[c.port] + " master static\n";
        break;
    default:
        c.where = at::extender;
        c.port = static_cast<uint8_t>(below(2));
        extender_report(c);
        break;
    }
}

// An extender's client needs no command of its own: once it is absent, write_files() leaves it out
// of the extender list. where is cleared last because the branches still need the old place and
// port.
void soak_lan::leave(client &c)
{
    if (c.where == at::wireless)
        wireless_client_disassociate(c.mac, kRadioNames[c.port]);
    else if (c.where == at::wired)
        fdb_ops_ += "fdb del " + kernel_mac(c.mac) + " dev " + kPorts[c.port] + " master\n";
    drop_ip(c);
    c.where = at::absent;
}

void soak_lan::roam_band(client &c)
{
    uint8_t to = static_cast<uint8_t>(1 - c.port);
    // Either order happens: the radio the client left may report it after the new one.
    if (below(2)) {
        wireless_client_associate(c.mac, kRadioNames[to]);
        wireless_client_disassociate(c.mac, kRadioNames[c.port]);
    } else {
        wireless_client_disassociate(c.mac, kRadioNames[c.port]);
        wireless_client_associate(c.mac, kRadioNames[to]);
    }
    // Set only after both events, since they need the old radio as well as the new one.
    c.port = to;
}

// Expects a wireless or extender client, as churn() picks. A wireless one always moves to an
// extender; one on an extender goes to a local radio or to the other extender, with even odds. The
// address is kept, so no lease is announced.
void soak_lan::roam_node(client &c)
{
    if (c.where == at::wireless) {
        wireless_client_disassociate(c.mac, kRadioNames[c.port]);
        c.where = at::extender;
        c.port = static_cast<uint8_t>(below(2));
        extender_report(c);
    } else if (below(2)) {
        c.where = at::wireless;
        c.port = static_cast<uint8_t>(below(2));
        wireless_client_associate(c.mac, kRadioNames[c.port]);
    } else {
        c.port = static_cast<uint8_t>(1 - c.port);
        extender_report(c);
    }
}

void soak_lan::renew(client &c)
{
    // The old address goes first, so its "neigh del" is queued ahead of the new "neigh replace".
    // The client holds no address in between, and if none can be found it leaves the LAN.
    drop_ip(c);
    if (!take_ip(c))
        leave(c);
}

// The extender sees the client anew: a band and signal levels it reports.
void soak_lan::extender_report(client &c)
{
    // Changes only the model; the values reach the daemon when flush() rewrites the extender list.
    c.ext_band = static_cast<uint8_t>(below(3));
    for (uint8_t &s : c.signal)
        s = static_cast<uint8_t>(below(4));
}

// Makes 0 to 3 changes, each chosen by a roll of 0 to 99: 30% join, 20% leave, 15% change band,
// 15% change node, 10% renew, 10% new extender report. A roll of 57, for instance, is a band
// change. events_ counts the roll even when no client fits and nothing happens.
void soak_lan::churn()
{
    int n = static_cast<int>(below(4));
    for (int k = 0; k < n; ++k) {
        ++events_;
        uint32_t roll = below(100);
        int i = -1;
        if (roll < 30) {
            // The limit is tested before pick(), so on a full LAN the roll does nothing and draws
            // no further number.
            if (present() < kMaxPresent && (i = pick(at::absent)) >= 0)
                join(pool_[i]);
        } else if (roll < 50) {
            // Adding 1 skips at::absent, which is 0, and gives wireless, wired or extender. This
            // relies on the order of the enum.
            int where = static_cast<int>(below(3)) + 1;
            if ((i = pick(static_cast<at>(where))) >= 0)
                leave(pool_[i]);
        } else if (roll < 65) {
            if ((i = pick(at::wireless)) >= 0)
                roam_band(pool_[i]);
        } else if (roll < 80) {
            if ((i = pick(below(2) ? at::wireless : at::extender)) >= 0)
                roam_node(pool_[i]);
        } else if (roll < 90) {
            int where = static_cast<int>(below(3)) + 1;
            if ((i = pick(static_cast<at>(where))) >= 0)
                renew(pool_[i]);
        } else if ((i = pick(at::extender)) >= 0) {
            extender_report(pool_[i]);
        }
    }
    // Runs even after zero changes; the files are then written again with the same content.
    flush();
}

// Applies the queued commands in the order they were made. That order counts: an address freed by
// one client and taken by another in the same churn needs its "del" before the "replace".
void soak_lan::flush()
{
    if (!neigh_ops_.empty()) {
        root_.write("/soak/neigh.batch", neigh_ops_);
        // With -force the tool goes on past a failing line and still exits non-zero, so one bad
        // entry does not hold back the rest. The queue is cleared either way and nothing is
        // retried.
        if (sh("ip -force -batch " + root_.path("/soak/neigh.batch") + " 2>/dev/null") != 0)
            fprintf(stderr, "soak: a neighbour change failed:\n%s", neigh_ops_.c_str());
        neigh_ops_.clear();
    }
    if (!fdb_ops_.empty()) {
        root_.write("/soak/fdb.batch", fdb_ops_);
        if (sh("bridge -force -batch " + root_.path("/soak/fdb.batch")) != 0)
            fprintf(stderr, "soak: a bridge change failed:\n%s", fdb_ops_.c_str());
        fdb_ops_.clear();
    }
    // The files must carry the new model before update_client_list() runs below.
    write_files();
    // Every lease handed out (a join, a renewal under a new address) is announced the way the
    // DHCP server's lease script does it, with the "update" method: the legacy list is rebuilt
    // at once.  Without it the list keeps a returning client's old address until some client
    // is missing from it.
    if (leased_)
        update_client_list();
    leased_ = false;
}

// The DHCP server's lease file and hook list (every client on the LAN, wherever it is
// attached), and the extenders' client list as the fetch leaves it.
void soak_lan::write_files() const
{
    // All three texts are built afresh from the model, so clients that left need no removal. A
    // length above 1 means something follows the opening bracket and a comma is due; the closing
    // bracket is added on writing, which makes an empty list "[]".
    std::string leases, hook = "[", extenders = "[";
    for (const client &c : pool_) {
        if (c.where == at::absent)
            continue;
        std::string mac = kernel_mac(c.mac);
        leases += "1800000000 " + mac + " " + c.ip + " * " + quoted(c.hostname) + " 01:" + mac +
                  " " + std::to_string(c.client_type) + "\n";
        hook += std::string(hook.size() > 1 ? "," : "") + "{\"mac\":" + quoted(c.mac) +
                ",\"ip\":" + quoted(c.ip) + ",\"hostname\":" + quoted(c.hostname) +
                ",\"client_type\":" + std::to_string(c.client_type) + "}";
        if (c.where != at::extender)
            continue;
        extenders += std::string(extenders.size() > 1 ? "," : "") + "{\"mac\":" + quoted(c.mac) +
                     ",\"wire_type\":\"wireless\",\"ip\":" + quoted(c.ip) +
                     ",\"hostname\":" + quoted(c.hostname) +
                     ",\"is_guest\":0,\"network_type\":0,\"source_type\":0"
                     ",\"connection_type\":" +
                     quoted(kExtenderBands[c.ext_band]) +
                     ",\"device_id\":" + quoted(kExtenderIds[c.port]) +
                     ",\"signal_level_2g\":" + std::to_string(c.signal[0]) +
                     ",\"signal_level_5g\":" + std::to_string(c.signal[1]) +
                     ",\"signal_level_6g\":" + std::to_string(c.signal[2]) +
                     ",\"device_level\":1,\"client_type\":" + std::to_string(c.client_type) + "}";
    }
    root_.write("/tmp/udhcpd_br-lan.leases", leases);
    root_.write("/tmp/dhcp_hook.file", hook + "]");
    root_.write("/tmp/lanroster/re_client_list", extenders + "]");
}

void soak_lan::cycle()
{
    // The clock moves first, so the check that follows sees a full period gone by since the last
    // one.
    clock_advance(kPeriodUs);
    check_client_info();
}

std::string soak_lan::mismatch() const
{
    std::ostringstream out;
    // Indexes the used slots by MAC. The pointers lead into cur_client_list itself, so the table
    // must not change while this runs.
    std::map<std::string, const client_entry *> seen;
    for (const client_entry &e : cur_client_list) {
        if (!e.in_use)
            continue;
        if (!seen.emplace(e.mac, &e).second)
            out << e.mac << ": in two slots\n";
    }
    // A byte-for-byte comparison of the whole arrays, unused slots included, so the two must agree
    // in slot order too and not just in content.
    if (memcmp(cur_client_list, last_client_list, sizeof cur_client_list) != 0)
        out << "last_client_list is not the cycle's view\n";
    for (const client &c : pool_) {
        auto it = seen.find(c.mac);
        if (c.where == at::absent) {
            if (it != seen.end())
                out << c.mac << ": left, still listed\n";
            continue;
        }
        if (it == seen.end()) {
            out << c.mac << ": on the LAN, not listed\n";
            continue;
        }
        const client_entry &e = *it->second;
        // The entry is matched, so it leaves the map. e stays valid because it refers to the
        // table, not to the erased node.
        seen.erase(it);
        bool ext = c.where == at::extender;
        // What the tables should say follows from place and port: an extender client with port 1
        // and ext_band 2 is expected as wireless, band6, SOAK-RE-0002; a local wireless one with
        // port 1 as wireless, band5, SOAK-MAIN-AP-0001.
        const char *wire = c.where == at::wired ? "wired" : "wireless";
        const char *band = c.where == at::wired ? "wired"
                           : ext                ? kExtenderBands[c.ext_band]
                                                : kRadioBands[c.port];
        const char *dev = ext ? kExtenderIds[c.port] : kLocalDevId;
        // Adds a line per differing field and goes on, so one call reports everything that is
        // wrong with a client.
        auto differ = [&](const char *what, const std::string &got, const std::string &want) {
            if (got != want)
                out << c.mac << ": " << what << " " << got << ", should be " << want << "\n";
        };
        differ("ip", e.ip, c.ip);
        differ("hostname", e.hostname, c.hostname);
        differ("wire_type", e.wire_type, wire);
        differ("connection_type", e.connection_type, band);
        differ("device_id", e.device_id, dev);
        differ("is_online", std::to_string(e.is_online), "1");
        differ("is_guest", std::to_string(e.is_guest), "0");
        differ("source_type", std::to_string(e.source_type), "0");
        differ("client_type", std::to_string(e.client_type), std::to_string(c.client_type));
        // Levels are compared for extender clients only: the model sets them nowhere else, and a
        // client that roamed back to a local radio still carries the old ones.
        if (ext) {
            std::string got = std::to_string(e.signal_level_2g) + "/" +
                              std::to_string(e.signal_level_5g) + "/" +
                              std::to_string(e.signal_level_6g);
            std::string want = std::to_string(c.signal[0]) + "/" + std::to_string(c.signal[1]) +
                               "/" + std::to_string(c.signal[2]);
            differ("signal levels", got, want);
        }
    }
    for (const auto &left : seen)
        out << left.first << ": listed, never joined\n";
    return out.str();
}

std::string soak_lan::expected_lines() const
{
    std::vector<std::string> lines;
    for (const client &c : pool_) {
        if (c.where == at::absent)
            continue;
        bool ext = c.where == at::extender;
        const char *band = c.where == at::wired ? "wired"
                           : ext                ? kExtenderBands[c.ext_band]
                                                : kRadioBands[c.port];
        lines.push_back(std::string(c.mac) + " " + c.ip + " " + c.hostname + " " +
                        (c.where == at::wired ? "wired" : "wireless") + " " + band + " " +
                        (ext ? kExtenderIds[c.port] : kLocalDevId));
    }
    // The MAC opens each line, has a fixed width and is unique, so sorting whole lines sorts by
    // MAC.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}
