// This node's device identifier, as the platform's "unitinfo" command prints it.
#pragma once

#include <cstddef>

// Room for an identifier of at most 127 characters and its terminator.
constexpr size_t kDevIdLen = 128;

// Runs "unitinfo DEV_ID" and keeps its first line (trailing tabs and line ends removed, cut to
// kDevIdLen - 1 characters) in out; a command that prints nothing leaves out empty.  False, with
// out untouched, when the command could not be started or ended with a failure status.
bool read_unitinfo_dev_id(char (&out)[kDevIdLen]);
