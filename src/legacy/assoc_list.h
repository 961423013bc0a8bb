// The association list (/tmp/stalist) and the client FDB list (/tmp/lanroster_clients).
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

// One "<mode> <MAC>" line of either file.
struct __attribute__((packed)) assoc_entry {
    uint8_t mac[6];
    char mode[32]; // NUL-terminated and NUL-padded
};
static_assert(sizeof(assoc_entry) == 38);
static_assert(std::is_trivially_copyable_v<assoc_entry>);

// Initial capacities a caller allocates and the steps the lists grow by.
constexpr int kAssocListInitial = 64;
constexpr int kAssocListStep = 64;
constexpr int kClientFdbInitial = 256;
constexpr int kClientFdbStep = 256;

// Runs "sh /usr/sbin/updateassoclist.sh", then reads /tmp/stalist into *list, growing it.
// Returns the records stored, -1 when the file cannot be opened, -2 when the list cannot be
// grown (the caller still frees *list).
int get_assoc_list(assoc_entry **list, int *capacity);
// Runs "sh /usr/sbin/updateneigh.sh", then reads /tmp/lanroster_clients: every line whose mode
// is not "host".  Results as get_assoc_list.
int get_client_fdb_list(assoc_entry **list, int *capacity);

// The readers over an open stream.
int read_assoc_list(FILE *f, assoc_entry **list, int *capacity);
int read_client_fdb_list(FILE *f, assoc_entry **list, int *capacity);
