#include "hooks/iot_events.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "blob/blobmsg_json.h"
#include "core/dev_id.h"
#include "core/uci_loaded.h"
#include "hooks/lua_hook.h"
#include "log/log.h"
#include "paths/paths.h"
#include "uci/uci.h"

extern "C" {
#include <lauxlib.h>
}

// 0 for RE, 1 for AP, 4 for another DeviceType; only 0 holds events back. A refresh that fails
// keeps the previous value, so events are held back until a role has been read.
int32_t iot_sysmode = 0;

namespace
{
const char kTag[] = "_client_iot_handle";
// The lookup file member that names the main AP.
const char kMainApMember[] = "0x4042";
// How much of a string result is logged.
constexpr size_t kResponseLen = 256;

// Holds pointers only: the script path and the six texts must outlive the lua_cpcall that receives
// this struct.
struct iot_call {
    const char *script; // mapped under the path root
    const char *args[6];
};

// Run under lua_cpcall, so nothing here has a destructor (see lua_hook.h).
int iot_steps(lua_State *L)
{
    // lua_cpcall passes the pointer at index 1, so it is taken before the stack is cleared.
    const auto *call = static_cast<const iot_call *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (luaL_loadfile(L, call->script) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
        log_dbg(kTag, "Lua dofile error: %s\n", kIotScript);
        return 0;
    }
    // Drops whatever the file returned. The function is looked up only now because running the
    // file is what can define it.
    lua_settop(L, 0);
    lua_getglobal(L, kIotFunc);
    // The order is id, module, category, name, state, action, and the 6 in the lua_pcall below
    // must match the length of args.
    for (const char *arg : call->args)
        lua_pushstring(L, arg);
    log_dbg(kTag, "calling.\n");
    int status = lua_pcall(L, 6, 1, 0);
    log_dbg(kTag, "called, ret = %d\n", status);
    // One value is on top either way, the result or the error message, so this logs both and a
    // single pop removes either.
    if (lua_isstring(L, -1)) {
        char response[kResponseLen];
        copy_text_bounded(response, lua_tostring(L, -1));
        log_dbg(kTag, "response: %s\n", response);
    }
    lua_pop(L, 1);
    return 0;
}

// The whole file when it exists and is at most kLookupOpMaxBytes long; false otherwise.
bool read_lookup_op(const std::string &path, std::string &text)
{
    // Without O_NONBLOCK a FIFO in the file's place would hold the loop in open().
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return false;
    struct stat st {
    };
    // Only a regular file passes, which also turns away a FIFO that the non-blocking open let
    // through.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > kLookupOpMaxBytes) {
        log_dbg("get_role_by_lookup_op", "%s is not read.\n", kLookupOpFile);
        return false;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof chunk)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // text may already hold part of the file, so the caller must not use it after false.
            return false;
        }
        // The file may grow while it is read.
        if (text.size() + static_cast<size_t>(n) > kLookupOpMaxBytes)
            return false;
        text.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// True when the iot section of package profile in /etc/profile.d has a support option starting
// with "yes", so "yes1" passes too. Every failure counts as not capable.
bool iot_capable()
{
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx)
        return false;
    uci_set_confdir(ctx.get(), "/etc/profile.d");
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), "profile", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        // The destructor must find null here, or it could unload a package that was not loaded.
        loaded.pkg = nullptr;
        return false;
    }
    char tuple[32];
    snprintf(tuple, sizeof tuple, "%s.%s", "profile", "iot");
    uci_ptr ptr;
    if (uci_lookup_ptr(ctx.get(), &ptr, tuple, true) != UCI_OK || !ptr.s)
        return false;
    const char *support = uci_lookup_option_string(ctx.get(), ptr.s, "support");
    return support && strncmp(support, "yes", 3) == 0;
}
} // namespace

// Returns 1 with "AP" or "RE" in role, or 0 with role untouched when the file gives no answer, so
// the caller can turn to another source.
int get_role_by_lookup_op(char *role, size_t size)
{
    if (!iot_capable())
        return 0;
    char dev_id[kDevIdLen] = {};
    if (!read_unitinfo_dev_id(dev_id))
        return 0;
    const std::string path = path_of(kLookupOpFile);
    if (access(path.c_str(), F_OK) != 0)
        return 0;
    std::string text;
    if (!read_lookup_op(path, text))
        return 0;
    // Through a message buffer and back, as the mesh service's own readers take the file.
    scoped_blob_buf buf;
    if (!blobmsg_add_json_from_buffer(&buf.buf, text.data(), text.size()))
        return 0;
    std::optional<std::string> printed = blobmsg_format_json(blob_head(&buf.buf), true);
    if (!printed)
        return 0;
    json_ref obj = blobmsg_json_parse(printed->data(), printed->size());
    if (!obj || !json_object_is_type(obj.get(), json_type_object))
        return 0;
    json_object_object_foreach(obj.get(), key, value)
    {
        // A prefix match: "0x4042ab" counts as well as "0x4042". The first matching key decides,
        // as the loop returns there.
        if (strncmp(key, kMainApMember, strlen(kMainApMember)) != 0)
            continue;
        // The member is searched as printed text, so dev_id is found at any depth inside it. Found
        // means this node is the main AP; otherwise it is RE.
        const char *member = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        copy_text_bounded(role, member && strstr(member, dev_id) ? "AP" : "RE", size);
        return 1;
    }
    return 0;
}

void get_sysmode_by_uci()
{
    char role[8] = {};
    // The repacd setting is read only when the lookup file gives no role.
    if (get_role_by_lookup_op(role, sizeof role)) {
        log_dbg("get_sysmode_by_uci", "RUN mode: %s\n", role);
        iot_sysmode = strcmp(role, "AP") == 0 ? 1 : 0;
        return;
    }
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx)
        return;
    uci_set_confdir(ctx.get(), "/etc/config");
    uci_set_savedir(ctx.get(), "/var/state");
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), "repacd", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        uci_perror(ctx.get(), "repacd");
        return;
    }
    uci_section *s = uci_lookup_section(ctx.get(), loaded.pkg, "repacd");
    if (!s) {
        log_err("uci: get repacd section failed.\n");
        return;
    }
    const char *type = uci_lookup_option_string(ctx.get(), s, "DeviceType");
    if (!type) {
        log_err("uci: get DeviceType option failed.\n");
        return;
    }
    log_dbg("get_sysmode_by_uci", "DeviceType of repacd is %s.\n", type);
    // RE must match exactly, while AP may stand anywhere in the text. So "RE" gives 0 and "xAP"
    // gives 1, but "re" gives 4, which check_iot_events lets through.
    if (strcmp(type, "RE") == 0)
        iot_sysmode = 0;
    else if (strstr(type, "AP"))
        iot_sysmode = 1;
    else
        iot_sysmode = 4;
}

int check_iot_events()
{
    log_dbg("check_iot_events", "sysmode is %d.\n", static_cast<int>(iot_sysmode));
    if (iot_sysmode == 0) {
        log_dbg("check_iot_events", "Do nothing, iot events only comes from AP.\n");
        return 0;
    }
    return 1;
}

int _client_iot_handle(const char *id, const char *module, const char *category, const char *name,
                       const char *state, const char *action)
{
    get_sysmode_by_uci();
    if (!check_iot_events())
        return 0;
    log_dbg(kTag, "id:%s\n", id ? id : "");
    char script[1024];
    {
        const std::string mapped = path_of(kIotScript);
        if (mapped.size() >= sizeof script) {
            log_dbg(kTag, "Lua dofile error: %s\n", kIotScript);
            return 0;
        }
        copy_text_bounded(script, mapped.c_str());
    }
    lua_state_ptr L = lua_hook_state();
    if (!L) {
        log_dbg(kTag, "luaL_newstate error.\n");
        return 0;
    }
    iot_call call{script,
                  {id ? id : "", module ? module : "", category ? category : "", name ? name : "",
                   state ? state : "", action ? action : ""}};
    int status = lua_hook_run(L.get(), kIotFunc, iot_steps, &call);
    if (status == -1)
        log_dbg(kTag, "called, ret = %d\n", LUA_ERRRUN);
    else if (status != 0)
        log_dbg(kTag, "called, ret = %d\n", status);
    return 0;
}
