// Whole-file replacement through a temporary file and a rename: the one way every program
// rewrites a file that others may be reading.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"

// Writes all len bytes to fd, going on after interruptions.  False with errno on failure.
inline bool write_all_fd(int fd, const char *data, size_t len)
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

// Writes data to a temporary file beside path, flushes it and renames it over path, keeping
// path's mode (or mode for a new file).  False with errno set by the step that failed; the
// temporary file is removed.
inline bool replace_file(const std::string &path, const std::string &data, unsigned mode)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A leading '.' keeps the temporary file out of listings of the folder.
    std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + "-XXXXXX";
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    unique_fd f(mkstemp(name.data()));
    if (f.get() < 0)
        return false;
    bool ok = write_all_fd(f.get(), data.data(), data.size()) && fchmod(f.get(), mode) == 0 &&
              fsync(f.get()) == 0;
    if (ok)
        ok = close(f.release()) == 0;
    if (ok && rename(name.data(), path.c_str()) == 0)
        return true;
    int saved = errno;
    f.reset();
    unlink(name.data());
    errno = saved;
    return false;
}
