#include "uci_test_util.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
