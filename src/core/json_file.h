// JSON state files that other programs read while the daemon rewrites them.
#pragma once

#include <json-c/json.h>

// Writes obj's plain (one-line) JSON text to a temporary file beside the platform path abs,
// flushes it to disk and renames it over the file, so a reader sees the old content or the new
// and never a part.  An existing file keeps its mode; a new one gets 0644.  Returns 0, or the
// errno of the step that failed (the temporary file is removed).
int json_file_replace(const char *abs, json_object *obj);
