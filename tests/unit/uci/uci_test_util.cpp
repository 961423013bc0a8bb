/*
 * Starts the uci binary in a child process with its standard streams tied to scratch files, waits
 * for it to end and returns the captured texts and an exit code. Both public runners go through
 * one function and differ only in standard input and argv[0].
 */
#include "uci_test_util.h"

#include "base/owned.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A file that is missing or can't be opened gives an empty string, the same as an empty file.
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

namespace
{
// An already unlinked scratch file, so nothing is left behind whatever happens to the test.
unique_file scratch(const std::string &text)
{
    unique_file f(tmpfile());
    if (!f || fwrite(text.data(), 1, text.size(), f.get()) != text.size() || fflush(f.get()) != 0)
        throw std::runtime_error("no scratch file for the uci transcript");
    // The child inherits the read offset, so without this it would start at the end of the text.
    rewind(f.get());
    return f;
}

std::string contents(FILE *f)
{
    std::string text;
    // The child's writes moved the offset that both processes share.
    rewind(f);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    return text;
}

run_result run(const std::vector<std::string> &args, const std::string &argv0,
               const std::string *input)
{
    unique_file in = input ? scratch(*input) : unique_file(fopen("/dev/null", "r"));
    // Files take output of any length while the parent waits, where a full pipe would block the
    // child.
    unique_file out = scratch(""), err = scratch("");
    if (!in)
        throw std::runtime_error("no standard input for the uci transcript");
    std::string bin = uci_binary();
    std::vector<char *> argv;
    // The pointers borrow from argv0 and args, which outlive the execv.
    argv.push_back(const_cast<char *>(argv0.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    run_result r;
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fileno(in.get()), 0);
        dup2(fileno(out.get()), 1);
        dup2(fileno(err.get()), 2);
        execv(bin.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number: signal 11 becomes 139.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = contents(out.get());
    r.err = contents(err.get());
    return r;
}
} // namespace

run_result run_uci(const std::vector<std::string> &args, const std::string &argv0)
{
    return run(args, argv0, nullptr);
}

run_result run_uci_input(const std::vector<std::string> &args, const std::string &input)
{
    return run(args, "uci", &input);
}
