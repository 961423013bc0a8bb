// A private router file system for one test: LANROSTER_ROOT points at a fresh temporary folder.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/paths.h"

class temp_root
{
  public:
    temp_root()
    {
        char tmpl[] = "/tmp/lr-daemon-XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir_ = d ? d : "";
        setenv("LANROSTER_ROOT", dir_.c_str(), 1);
        path_root_reload();
    }
    ~temp_root()
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (!dir_.empty() && system(cmd.c_str()) != 0) {
        }
        unsetenv("LANROSTER_ROOT");
        path_root_reload();
    }
    temp_root(const temp_root &) = delete;
    temp_root &operator=(const temp_root &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &abs) const { return dir_ + abs; }

    // Writes text to <root><abs>, creating the folders on the way.
    void write(const std::string &abs, const std::string &text) const
    {
        std::string full = path(abs);
        for (size_t i = dir_.size() + 1; i < full.size(); ++i)
            if (full[i] == '/')
                mkdir(full.substr(0, i).c_str(), 0755);
        std::ofstream(full) << text;
    }

  private:
    std::string dir_;
};
