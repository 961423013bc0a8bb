// Test helpers: a runner for the uci binary (the private path root is common/temp_root.h).
#pragma once

#include <string>
#include <vector>

#include "common/temp_root.h"

struct run_result {
    std::string out;
    std::string err;
    int code = -1;
};

// Runs the built uci binary with argv[0] set to argv0 and the environment's path root.
run_result run_uci(const std::vector<std::string> &args, const std::string &argv0 = "uci");
// The same with input on its standard input (run_uci gives it /dev/null).
run_result run_uci_input(const std::vector<std::string> &args, const std::string &input);
std::string uci_binary();
std::string read_text(const std::string &path);
