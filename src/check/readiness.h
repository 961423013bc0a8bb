// Whether the check cycle may work with the mesh: the node is not onboarding, and every bound
// mesh device runs a daemon that understands client reports.
#pragma once

#include <cstdint>

// Bound mesh devices seen by the last check_mesh_dev_versions; 0 before the first.
extern int32_t bound_mesh_dev_count;

// True while "/tmp/onboarding" starts with '1'; false when it does not or cannot be read.
bool check_dev_is_heatbeating();
// True when every bound device of "/tmp/meshkeeper/mesh_dev_list" carries a "lanroster_ver" of
// 1 or more, or when the list cannot be read or parsed.  Sets bound_mesh_dev_count.
bool check_mesh_dev_versions();
