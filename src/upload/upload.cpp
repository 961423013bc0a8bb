#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/owned.h"
#include "base/unique_fd.h"
#include "blob/blobmsg_json.h"
#include "core/json_file.h"
#include "core/run_limit.h"
#include "hooks/lua_hook.h"
#include "log/log.h"
#include "paths/paths.h"
#include "upload/cloudpush.h"

namespace
{
enum { UPLOAD_NUM, UPLOAD_FILE_NAME, UPLOAD_POLICY_COUNT };
const blobmsg_policy upload_policy[UPLOAD_POLICY_COUNT] = {
    {kUploadEventNum, BLOBMSG_TYPE_INT32},
    {kUploadEventFile, BLOBMSG_TYPE_STRING},
};

// Longest run of digits a batch name carries: any time in seconds fits.
constexpr size_t kMaxNameDigits = 20;
// How much of a refused name goes into the log: it is whatever a bus peer sent.
constexpr int kLoggedNameMax = 128;

// The name inside the batch folder ("<digits>_upload_message") of an accepted path.
const char *base_name_of(const char *file_name)
{
    return file_name + sizeof kUploadFileDir; // past "/tmp/"
}

// The child's whole work; it never returns into the event loop.
void upload_batch(const char *file_name, int upload_num)
{
    unique_malloc<upload_record> records(
        static_cast<upload_record *>(malloc(sizeof(upload_record) * kUploadRecordMax)));
    if (!records) {
        log_err("malloc upload_lists failed!\n");
        return;
    }
    memset(records.get(), 0, sizeof(upload_record) * kUploadRecordMax);
    int got = take_upload_file(file_name, upload_num, records.get());
    if (got < 0)
        return;
    if (got != upload_num) {
        log_err("read file %s failed!\n", file_name);
        return;
    }
    notify_clients_action(records.get(), got);
}
} // namespace

bool upload_file_name_ok(const char *file_name)
{
    const size_t dir_len = strlen(kUploadFileDir);
    if (strncmp(file_name, kUploadFileDir, dir_len) != 0 || file_name[dir_len] != '/')
        return false;
    const char *p = file_name + dir_len + 1;
    size_t digits = strspn(p, "0123456789");
    return digits >= 1 && digits <= kMaxNameDigits && strcmp(p + digits, kUploadFileSuffix) == 0;
}

int read_upload_records(int fd, int upload_num, upload_record *out)
{
    if (upload_num < 0 || upload_num > kUploadRecordMax)
        return -1;
    auto *dst = reinterpret_cast<char *>(out);
    const size_t want = sizeof(upload_record) * static_cast<size_t>(upload_num);
    size_t have = 0;
    while (have < want) {
        ssize_t n = read(fd, dst + have, want - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    return static_cast<int>(have / sizeof(upload_record));
}

int take_upload_file(const char *file_name, int upload_num, upload_record *out)
{
    if (!upload_file_name_ok(file_name)) {
        log_err("refused upload file %.*s: not a batch file\n", kLoggedNameMax, file_name);
        return -1;
    }
    const std::string dir_path = path_of(kUploadFileDir);
    unique_fd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        log_err("open file %s failed! \n", file_name);
        return -1;
    }
    const char *base = base_name_of(file_name);
    // No link is followed and nothing but a regular file is read: the name comes from the bus,
    // and this process may remove what it opened.  O_NONBLOCK keeps a FIFO from stalling us.
    unique_fd fd(openat(dir.get(), base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP)
            log_err("refused upload file %s: a symbolic link\n", file_name);
        else
            log_err("open file %s failed! \n", file_name);
        return -1;
    }
    struct stat opened = {};
    if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        log_err("refused upload file %s: not a regular file\n", file_name);
        return -1;
    }
    // The daemon writes a fresh file of its own; a second name for it, or another owner, means
    // someone else's file was put in its place (a hard link to a private file, say), whose bytes
    // would otherwise be uploaded.
    if (opened.st_nlink != 1 || opened.st_uid != geteuid()) {
        log_err("refused upload file %s: not a file of this system's own\n", file_name);
        return -1;
    }
    int got = read_upload_records(fd.get(), upload_num, out);
    fd.reset();
    // Removed whether or not the read was complete, but only if the name still leads to the
    // file that was read: it may have been swapped for something else meanwhile.
    struct stat named = {};
    if (fstatat(dir.get(), base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        unlinkat(dir.get(), base, 0);
    else
        log_err("upload file %s was replaced; left in place\n", file_name);
    return got < 0 ? 0 : got;
}

json_object *upload_record_json(const upload_record &r)
{
    json_ref obj(json_object_new_object());
    if (!obj)
        return nullptr;
    const json_member members[] = {
        {"mac", json_text_of_field(r.mac)},
        {"name", json_text_of_field(r.hostname)},
        {"ip", json_text_of_field(r.ip)},
        {"guest", json_object_new_string(r.is_guest ? "GUEST" : "NON_GUEST")},
        {"network_type", json_object_new_int(r.network_type)},
        {"action", json_object_new_string(r.is_connect ? "associate" : "disassociate")},
    };
    if (!json_add_members(obj.get(), members))
        return nullptr;
    return obj.release();
}

void notify_clients_action(const upload_record *records, int count)
{
    static const char tag[] = "notify_clients_action";
    // A batch is one pass: an upload function that hangs costs the batch one limit.
    run_pass pass;
    for (int i = 0; i < count; ++i) {
        const upload_record &r = records[i];
        log_dbg(tag, "mac       : %.*s\n", static_cast<int>(sizeof r.mac), r.mac);
        log_dbg(tag, "hostname  : %.*s\n", static_cast<int>(sizeof r.hostname), r.hostname);
        log_dbg(tag, "is_guest  : %d\n", r.is_guest);
        log_dbg(tag, "network_type  : %d\n", r.network_type);
        log_dbg(tag, "is_connect: %d\n", r.is_connect);
        log_dbg(tag, "ipaddr    : %.*s\n", static_cast<int>(sizeof r.ip), r.ip);
        json_ref obj(upload_record_json(r));
        if (!obj) {
            log_err("upload: no memory for the record of %.*s\n", static_cast<int>(sizeof r.mac),
                    r.mac);
            continue;
        }
        lua_state_ptr L = lua_hook_state();
        if (!L) {
            log_err("luaL_newstate error.\n");
            continue;
        }
        lua_hook_call_module_func(L.get(), kUploadLuaModule, kUploadLuaFunc,
                                  json_object_to_json_string(obj.get()));
    }
}

void handle_upload_events(bus_context *, bus_event_handler *, const char *, const blob_attr *msg)
{
    static const char tag[] = "handle_upload_events";
    blob_attr *tb[UPLOAD_POLICY_COUNT] = {};
    if (!msg || blobmsg_parse_attr(upload_policy, UPLOAD_POLICY_COUNT, tb, msg) != 0 ||
        !tb[UPLOAD_NUM] || !tb[UPLOAD_FILE_NAME]) {
        log_err("ubus evevt has no params\n");
        return;
    }
    const int upload_num = static_cast<int32_t>(blobmsg_get_u32(tb[UPLOAD_NUM]));
    const char *file_name = blobmsg_get_string(tb[UPLOAD_FILE_NAME]);
    // The read buffer holds one table's worth of records; the daemon never sends more.
    if (upload_num < 0 || upload_num > kUploadRecordMax) {
        log_err("upload_num %d out of range 0..%d, event dropped\n", upload_num, kUploadRecordMax);
        return;
    }
    // Any bus peer can send this event, and the child removes the file it names.
    if (!upload_file_name_ok(file_name)) {
        log_err("refused upload file %.*s: not a batch file\n", kLoggedNameMax, file_name);
        return;
    }
    log_dbg(tag, "Create child process\n");
    // Nothing buffered may be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        log_err("Failed to create child process for clinet upload.\n");
        return;
    }
    if (pid == 0) {
        try {
            upload_batch(file_name, upload_num);
        } catch (...) {
            // Out of memory building a path or a text: this batch only.
            log_caught_exception("handle_upload_events");
        }
        fflush(nullptr);
        // Leave without the parent's exit handlers: they own the bus, the loop and the
        // process's files.
        _exit(0);
    }
    log_dbg(tag, "Create child process ok [%d].\n", static_cast<int>(pid));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log_dbg(tag, "Child process END\n");
}
