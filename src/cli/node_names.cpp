#include "cli/node_names.h"

#include <json-c/json.h>

#include "blob/blobmsg_json.h"
#include "cli/text_cells.h"
#include "paths/paths.h"

namespace
{
const char kMeshDevListFile[] = "/tmp/meshkeeper/mesh_dev_list";
}

cli_node_names cli_node_names_load()
{
    cli_node_names names;
    json_ref doc(json_object_from_file(path_of(kMeshDevListFile).c_str()));
    if (!doc || !json_object_is_type(doc.get(), json_type_object))
        return names;
    json_object_object_foreach(doc.get(), id, dev)
    {
        json_object *name = nullptr;
        if (dev && json_object_object_get_ex(dev, "name", &name) &&
            json_object_is_type(name, json_type_string) && json_object_get_string_len(name) > 0)
            names[id] = cli_printable(json_object_get_string(name));
    }
    return names;
}

std::string cli_node_text(const cli_node_names &names, const std::string &id)
{
    if (id.empty())
        return "-";
    auto it = names.find(id);
    return it == names.end() ? id : it->second;
}
