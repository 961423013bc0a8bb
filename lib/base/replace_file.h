// Whole files put in place through a temporary file beside them: the one way every program
// writes a file that others may be reading, replacing the old one or never touching it.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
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

// A new, empty file beside path, named ".<base>-XXXXXX" by mkstemp (so never an existing name
// or a link someone put there), mode 0600; its name goes to *name.  An invalid descriptor with
// errno when it cannot be made.
inline unique_fd make_temp_beside(const std::string &path, std::string *name)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A leading '.' keeps the temporary file out of listings of the folder.
    std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + "-XXXXXX";
    std::vector<char> buf(tmp.begin(), tmp.end());
    buf.push_back('\0');
    unique_fd f(mkstemp(buf.data()));
    if (f)
        name->assign(buf.data());
    return f;
}

// How a finished temporary file takes its final name.
enum class place_how {
    replace,      // rename over whatever has the name
    keep_existing // only where nothing has the name yet: EEXIST otherwise, and the old file stays
};

// Writes len bytes at data to a temporary file beside path, flushes it and gives it path's name
// as how says, keeping the mode of the file it replaces when that is a regular file of this
// user (else mode: a link or someone else's file planted in a shared folder lends no mode).  A
// reader of path sees the old content or the new, whole.  False with errno set by the step that
// failed; the temporary file is removed.
inline bool place_file(const std::string &path, const void *data, size_t len, unsigned mode,
                       place_how how)
{
    struct stat st;
    if (how == place_how::replace && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid())
        mode = st.st_mode & 07777;
    std::string name;
    unique_fd f(make_temp_beside(path, &name));
    if (f.get() < 0)
        return false;
    bool ok = write_all_fd(f.get(), static_cast<const char *>(data), len) &&
              fchmod(f.get(), mode) == 0 && fsync(f.get()) == 0;
    if (ok)
        ok = close(f.release()) == 0;
    if (ok) {
        // link() never replaces: the one atomic "create with this content" that every file
        // system here offers, where rename() would silently take the name from another file.
        if (how == place_how::replace ? rename(name.c_str(), path.c_str()) == 0
                                      : link(name.c_str(), path.c_str()) == 0) {
            if (how == place_how::keep_existing)
                unlink(name.c_str());
            return true;
        }
    }
    int saved = errno;
    f.reset();
    unlink(name.c_str());
    errno = saved;
    return false;
}

inline bool replace_file(const std::string &path, const std::string &data, unsigned mode)
{
    return place_file(path, data.data(), data.size(), mode, place_how::replace);
}
