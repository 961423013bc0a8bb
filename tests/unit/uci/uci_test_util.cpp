#include "uci_test_util.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paths/paths.h"

namespace
{
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void make_parents(const std::string &file)
{
    for (size_t i = 1; i < file.size(); i++)
        if (file[i] == '/')
            mkdir(file.substr(0, i).c_str(), 0755);
}
} // namespace

temp_root::temp_root()
{
    char tmpl[] = "/tmp/uci-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    setenv("LANROSTER_ROOT", dir_.c_str(), 1);
    path_root_reload();
}

temp_root::~temp_root()
{
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    unsetenv("LANROSTER_ROOT");
    path_root_reload();
}

void temp_root::write(const std::string &abs, const std::string &text, unsigned mode) const
{
    std::string p = path(abs);
    make_parents(p);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    chmod(p.c_str(), mode);
}

std::string temp_root::read(const std::string &abs) const
{
    return read_text(path(abs));
}

bool temp_root::exists(const std::string &abs) const
{
    struct stat st;
    return stat(path(abs).c_str(), &st) == 0;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string uci_binary()
{
    const char *dir = getenv("LR_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/tools/uci/uci";
}

run_result run_uci(const std::vector<std::string> &args, const std::string &argv0)
{
    run_result r;
    char out_tmpl[] = "/tmp/uci-out-XXXXXX";
    char err_tmpl[] = "/tmp/uci-err-XXXXXX";
    int out_fd = mkstemp(out_tmpl);
    int err_fd = mkstemp(err_tmpl);
    std::string bin = uci_binary();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(argv0.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(out_fd);
    close(err_fd);
    r.out = read_text(out_tmpl);
    r.err = read_text(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}
