// Test helpers: a private path root in a temporary folder and a runner for the uci binary.
#pragma once

#include <string>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int code = -1;
};

// A fresh LANROSTER_ROOT for one test; removed with everything in it afterwards.
class temp_root
{
  public:
    temp_root();
    ~temp_root();
    temp_root(const temp_root &) = delete;
    temp_root &operator=(const temp_root &) = delete;

    const std::string &dir() const { return dir_; }
    // abs is a path of the router's file system, e.g. "/etc/config/network".
    std::string path(const std::string &abs) const { return dir_ + abs; }
    void write(const std::string &abs, const std::string &text, unsigned mode = 0644) const;
    std::string read(const std::string &abs) const;
    bool exists(const std::string &abs) const;

  private:
    std::string dir_;
};

// Runs the built uci binary with argv[0] set to argv0 and the environment's path root.
run_result run_uci(const std::vector<std::string> &args, const std::string &argv0 = "uci");
std::string uci_binary();
std::string read_text(const std::string &path);
