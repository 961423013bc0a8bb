// "/tmp/lanroster/client_table": the legacy list as the check cycle sees it, for other programs.
#pragma once

// Writes every legacy node that cur_client_list holds with in_neigh set, as a JSON array, and
// replaces the file whole (readers see the old or the new content, never a part).
void save_client_table_to_file();
