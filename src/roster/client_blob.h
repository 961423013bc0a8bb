// A client of the merged view as bus message fields, for the replies and the change events.
#pragma once

#include "blob/blob.h"
#include "roster/client_view.h"

// Adds the client's fields to the innermost open container of buf.  False when buf could not
// take them.
bool roster_client_fields(blob_buf *buf, const roster_client &c);
// The same inside a table of the given name ("" for an array element).
bool roster_client_table(blob_buf *buf, const char *name, const roster_client &c);
