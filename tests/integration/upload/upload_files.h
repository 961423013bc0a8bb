// What the cloudpush tests share: the Lua upload module that records what it is handed, and
// batch files written as the daemon writes them, in a router root.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "harness.h"
#include "hooks/upload_record.h"
#include "upload/cloudpush.h"

namespace lrtest
{
inline constexpr char kModule[] = "/usr/lib/lua/luci/model/app_lanroster.lua";
// Appends each JSON text it is handed, one a line, to <root>/tmp/got.
inline constexpr char kUploader[] =
    "local M = {}\n"
    "function M.new_cloudpush_func(text)\n"
    "  local f = assert(io.open(os.getenv('LANROSTER_ROOT') .. '/tmp/got', "
    "'a'))\n"
    "  f:write(text, '\\n')\n"
    "  f:close()\n"
    "  return 0\n"
    "end\n"
    "return M\n";

inline upload_record record_of(const char *mac, const char *hostname, const char *ip, int is_guest,
                               int network_type)
{
    upload_record r{};
    copy_text_bounded(r.mac, mac);
    copy_text_bounded(r.hostname, hostname);
    copy_text_bounded(r.ip, ip);
    r.is_guest = static_cast<uint8_t>(is_guest);
    r.is_connect = 1;
    r.network_type = static_cast<int8_t>(network_type);
    return r;
}

inline std::string bytes_of(const std::vector<upload_record> &records)
{
    return std::string(reinterpret_cast<const char *>(records.data()),
                       records.size() * sizeof(upload_record));
}

// Writes <root><abs> in binary, making the folders on the way.
inline void put(const router_root &root, const std::string &abs, const std::string &bytes)
{
    std::string p = root.path(abs);
    sh("mkdir -p '" + p.substr(0, p.rfind('/')) + "'");
    std::ofstream(p, std::ios::binary) << bytes;
}

inline constexpr char kBatch[] = "/tmp/1700000000_upload_message";

// Puts a batch of one record from mac and announces it with the ubus tool, again and again until
// the upload function has been handed it: from then on the program's handler is registered.
inline bool announce_until_taken(const router_root &root, const char *batch, const char *mac,
                                 int timeout_ms = 30000)
{
    return wait_until(
        [&] {
            put(root, batch, bytes_of({record_of(mac, "w", "192.168.1.9", 0, 0)}));
            root.ubus({"send", kUploadEventName,
                       std::string("{\"upload_num\":1,\"file_name\":\"") + batch + "\"}"});
            return read_file(root.path("/tmp/got")).find(mac) != std::string::npos;
        },
        timeout_ms);
}

} // namespace lrtest
