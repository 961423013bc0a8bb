// A legacy node as the texts that "get" and the client table file show.
#pragma once

#include <cstdint>
#include <type_traits>

struct client_node;

struct client_reply {
    char hostname[32];
    char ip[16];
    char mac[18];
    char wire_type[9];
    char guest[13];
    int32_t client_type;
};
static_assert(std::is_trivially_copyable_v<client_reply>);

// Fills out from node and logs at INFO "<node's name>,<reported name>".
void client_node_to_reply(const client_node *node, client_reply *out);
