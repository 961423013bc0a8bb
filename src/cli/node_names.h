// The mesh nodes' names by device id, from the platform's mesh device list: people tell "re1"
// from "re2" more easily than one 40-digit id from another.
#pragma once

#include <map>
#include <string>

using cli_node_names = std::map<std::string, std::string>;

// Every node of the list that has a name, printable; empty without the list.
cli_node_names cli_node_names_load();
// The node as people read it: its name when the list gives one, else its id ("-" for none).
std::string cli_node_text(const cli_node_names &names, const std::string &id);
