// File access for packages and deltas: whole-file reads, directory creation, atomic replace.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uci_internal.h"

namespace uci_detail
{
namespace
{
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
};

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
} // namespace

int read_file(const std::string &path, std::string *out)
{
    out->clear();
    fd_guard f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    struct stat st;
    if (fstat(f.fd, &st) < 0)
        return UCI_ERR_IO;
    if (!S_ISREG(st.st_mode))
        return UCI_ERR_NOTFOUND;
    char buf[16384];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return UCI_ERR_IO;
        }
        if (n == 0)
            return UCI_OK;
        out->append(buf, static_cast<size_t>(n));
    }
}

bool make_dirs(const std::string &dir)
{
    if (dir.empty())
        return false;
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), i == dir.size() ? 0700 : 0755) < 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool replace_file(const std::string &path, const std::string &data, unsigned mode)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A leading '.' keeps the temporary file out of package listings.
    std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + "-XXXXXX";
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    fd_guard f(mkstemp(name.data()));
    if (f.fd < 0)
        return false;
    bool ok =
        write_all(f.fd, data.data(), data.size()) && fchmod(f.fd, mode) == 0 && fsync(f.fd) == 0;
    if (ok) {
        ok = close(f.fd) == 0;
        f.fd = -1;
    }
    if (ok && rename(name.data(), path.c_str()) == 0)
        return true;
    int saved = errno;
    unlink(name.data());
    errno = saved;
    return false;
}

bool append_file(const std::string &path, const std::string &data)
{
    fd_guard f(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (f.fd < 0)
        return false;
    // One write per save keeps concurrent writers' lines whole.
    if (!write_all(f.fd, data.data(), data.size()))
        return false;
    int fd = f.fd;
    f.fd = -1;
    return close(fd) == 0;
}

bool truncate_file(const std::string &path)
{
    fd_guard f(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (f.fd < 0)
        return errno == ENOENT;
    return true;
}

} // namespace uci_detail
