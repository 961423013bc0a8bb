// The commands a reader runs, replaced for one test by small shell scripts placed first on PATH
// in a folder of the test's temporary root.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "common/temp_root.h"

class path_scripts
{
  public:
    explicit path_scripts(const temp_root &root) : dir_(root.path("/test-bin"))
    {
        mkdir(dir_.c_str(), 0755);
        const char *path = getenv("PATH");
        old_ = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
        setenv("PATH", (dir_ + ":" + old_).c_str(), 1);
    }
    ~path_scripts() { setenv("PATH", old_.c_str(), 1); }
    path_scripts(const path_scripts &) = delete;
    path_scripts &operator=(const path_scripts &) = delete;

    // An executable "name" running body under /bin/sh.
    void add(const std::string &name, const std::string &body) const
    {
        std::string file = dir_ + "/" + name;
        std::ofstream(file) << "#!/bin/sh\n" << body;
        chmod(file.c_str(), 0755);
    }
    // A command that prints text (kept in a file beside it) and exits with code, or fails when
    // its output cannot be written whole.
    void printing(const std::string &name, const std::string &text, int code = 0) const
    {
        std::string data = dir_ + "/" + name + ".out";
        std::ofstream(data) << text;
        add(name, "cat '" + data + "' || exit 1\nexit " + std::to_string(code) + "\n");
    }
    // PATH holding only the script folder: the system's commands, "sh" among them, are gone.
    void only_scripts() const { setenv("PATH", dir_.c_str(), 1); }

  private:
    std::string dir_, old_;
};
