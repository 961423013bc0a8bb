// Builds the network service's status replies from the system's interfaces (`ip -j`).
#pragma once

#include <string>

#include "blob/blob.h"

// The members of "network.interface.lan" "status" for the given LAN device, added to buf's
// open table.  uptime is the seconds the stand-in has served.  false when `ip` gave nothing
// usable.
bool netifd_interface_status(blob_buf *buf, const std::string &device, long uptime);

// The members of "network.device" "status": every device by name (name empty), or the members
// of one device.  false when the named device does not exist or `ip` gave nothing usable.
bool netifd_device_status(blob_buf *buf, const std::string &name);

// The same builders over `ip -j` texts given by the caller (tests feed their own).
bool netifd_interface_status_from(blob_buf *buf, const std::string &device, long uptime,
                                  const std::string &link_json, const std::string &addr_json);
bool netifd_device_status_from(blob_buf *buf, const std::string &name,
                               const std::string &link_json);
