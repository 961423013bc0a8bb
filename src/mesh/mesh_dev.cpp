#include "mesh/mesh_dev.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "base/text_copy.h"
#include "core/command.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "log/log.h"

unique_text mesh_dev_macs[kMeshDevSlots];
backhaul_client *backhaul_clients = nullptr;

namespace
{
constexpr size_t kSyncLineMax = 256; // 255 characters and the terminator
constexpr uint64_t kLow40 = 0xFFFFFFFFFFull;

void clear_slots(unique_text (&slots)[kMeshDevSlots])
{
    for (unique_text &s : slots)
        s.reset();
}

bool exited_cleanly(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

bool mac_near_match(const char *a, const char *b)
{
    // Only the low 40 bits count, the last ten digits of a longer text.
    uint64_t x = mac_text_to_number(a) & kLow40;
    uint64_t y = mac_text_to_number(b) & kLow40;
    // The smaller is taken from the larger because unsigned subtraction would otherwise wrap to a
    // huge number. Addresses ending in 3E and 42 differ by 4 and match; 3E and 43 do not.
    return (x > y ? x - y : y - x) <= 4;
}

int read_sync_list(FILE *f, unique_text (&slots)[kMeshDevSlots])
{
    clear_slots(slots);
    int i = 0;
    char line[kSyncLineMax];
    while (i < kMeshDevSlots && read_line_bounded(f, line, sizeof line)) {
        const char *m = strstr(line, "mac");
        if (!m)
            continue;
        // When "mac" ends the line, m + 4 below would point past the terminator.
        if (!m[3]) {
            log_err("invalid sync_list mac: (%s)\n", line);
            continue;
        }
        // Past "mac" and the character after it, normally the key's closing quote.
        unique_text text(static_cast<char *>(malloc(kMeshDevDigits + 1)));
        if (!text) {
            log_err("Malloc failed.\n");
            continue;
        }
        hex_digits_upper(m + 4, text.get(), kMeshDevDigits);
        log_dbg("update_mesh_dev", "dev%d : %s\n", i, text.get());
        // The index moves only when a text is stored, so skipped lines leave no empty slot that
        // would end the list early.
        slots[i++] = std::move(text);
    }
    return i;
}

int update_mesh_dev()
{
    command_output run = run_command_output("ubus call sync list");
    unique_file &out = run.out;
    if (!out) {
        log_err("Failed to sync list\n");
        return 0;
    }
    unique_text fresh[kMeshDevSlots];
    read_sync_list(out.get(), fresh);
    // A service that cannot answer leaves the devices known so far in force.
    if (!exited_cleanly(run.status)) {
        log_err("Failed to sync list\n");
        return 0;
    }
    for (int i = 0; i < kMeshDevSlots; ++i)
        mesh_dev_macs[i] = std::move(fresh[i]);
    return 0;
}

bool is_mesh_device(const char *mac)
{
    char key[kMeshDevDigits + 1];
    hex_digits_upper(mac, key, kMeshDevDigits);
    for (int i = 0; i < kMeshDevSlots && mesh_dev_macs[i]; ++i)
        if (mac_near_match(mesh_dev_macs[i].get(), key))
            return true;
    return false;
}

bool is_backhaul_client(const char *mac)
{
    for (const backhaul_client *n = backhaul_clients; n; n = n->next)
        if (mac_near_match(n->mac, mac))
            return true;
    return false;
}

void add_backhaul_client(const char *mac)
{
    char key[kBackhaulDigits + 1];
    hex_digits_upper(mac, key, kBackhaulDigits);
    if (is_backhaul_client(key)) {
        log_dbg("add_backhaul_client", "backhaul client : %s is already in table \n", key);
        return;
    }
    log_dbg("add_backhaul_client", "add backhaul client : %s \n", key);
    auto *node = static_cast<backhaul_client *>(calloc(1, sizeof(backhaul_client)));
    if (!node) {
        log_err("Malloc failed.\n");
        return;
    }
    copy_text_bounded(node->mac, key);
    node->next = backhaul_clients;
    backhaul_clients = node;
}

void free_mesh_lists()
{
    clear_slots(mesh_dev_macs);
    while (backhaul_clients) {
        // Read before the node is freed, since the link lives inside it.
        backhaul_client *next = backhaul_clients->next;
        free(backhaul_clients);
        backhaul_clients = next;
    }
}
