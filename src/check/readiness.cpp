/*
 * Reads the onboarding flag and the mesh device list afresh on each call, so no answer is cached;
 * the device check also leaves its count in bound_mesh_dev_count, which the fetch decision in
 * re_clients.cpp compares with the previous one.
 */
#include "check/readiness.h"

#include <cstdio>
#include <cstring>

#include "base/owned.h"
#include "blob/blobmsg_json.h"
#include "log/log.h"
#include "paths/paths.h"

int32_t bound_mesh_dev_count = 0;

namespace
{
const char kOnboardingFile[] = "/tmp/onboarding";
const char kMeshDevListFile[] = "/tmp/meshkeeper/mesh_dev_list";

// A device that is not bound to the mesh names itself "UNBIND", or a leading part of it.
bool is_unbound_role(json_object *role)
{
    if (!json_object_is_type(role, json_type_string))
        return false;
    const char *text = json_object_get_string(role);
    // Only as many characters as the role has are compared: "UNB" and even an empty role match,
    // "UNBINDX" does not.
    return strncmp(text, "UNBIND", strlen(text)) == 0;
}
} // namespace

bool check_dev_is_heatbeating()
{
    static const char kTag[] = "check_dev_is_heatbeating";
    unique_file f(fopen(path_of(kOnboardingFile).c_str(), "re"));
    if (!f) {
        log_dbg(kTag, "Failed to open %s\n", kOnboardingFile);
        return false;
    }
    char first[2] = "";
    if (fread(first, 1, 1, f.get()) != 1)
        first[0] = '\0';
    log_dbg(kTag, "onboarding result:%s\n", first);
    if (first[0] != '1')
        return false;
    log_dbg(kTag, "heartbeat: stop to update client_list\n");
    return true;
}

bool check_mesh_dev_versions()
{
    // Reset first, so an unreadable list leaves 0 rather than the previous count.
    bound_mesh_dev_count = 0;
    json_ref doc(json_object_from_file(path_of(kMeshDevListFile).c_str()));
    // Anything but an object lists no devices.
    if (!doc || !json_object_is_type(doc.get(), json_type_object))
        return true;
    bool ready = true;
    json_object_object_foreach(doc.get(), name, dev)
    {
        (void)name;
        json_object *role = nullptr;
        if (!dev || !json_object_object_get_ex(dev, "role", &role) || is_unbound_role(role))
            continue;
        ++bound_mesh_dev_count;
        json_object *ver = nullptr;
        // A missing version counts as too old. The loop goes on after one is found, because the
        // count must still cover the remaining devices.
        if (!json_object_object_get_ex(dev, "lanroster_ver", &ver) || json_object_get_int(ver) < 1)
            ready = false;
    }
    return ready;
}
