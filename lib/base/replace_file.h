// Whole-file replacement through a temporary file and a rename: the one way every program
// rewrites a file that others may be reading; and the checked rewrite in place of a file whose
// name is fixed in a folder others may write to.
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

// Writes data to a temporary file beside path, flushes it and renames it over path, keeping
// path's mode (or mode for a new file).  False with errno set by the step that failed; the
// temporary file is removed.
inline bool replace_file(const std::string &path, const std::string &data, unsigned mode)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    std::string name;
    unique_fd f(make_temp_beside(path, &name));
    if (f.get() < 0)
        return false;
    bool ok = write_all_fd(f.get(), data.data(), data.size()) && fchmod(f.get(), mode) == 0 &&
              fsync(f.get()) == 0;
    if (ok)
        ok = close(f.release()) == 0;
    if (ok && rename(name.c_str(), path.c_str()) == 0)
        return true;
    int saved = errno;
    f.reset();
    unlink(name.c_str());
    errno = saved;
    return false;
}

// Opens path for writing from its start, truncated, for a file with a fixed name in a folder
// others may write to (/tmp): a link put in its place would otherwise make this program
// truncate and write whatever the link leads to.  Creates the file (with mode) when it is
// missing; refuses (EPERM) anything but a regular file of this user with one name, and a
// symbolic link (ELOOP).  O_NONBLOCK keeps a FIFO in its place from holding the caller.
inline unique_fd open_own_file_for_rewrite(const std::string &path, unsigned mode)
{
    unique_fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!f)
        return f;
    struct stat st;
    int err = 0;
    if (fstat(f.get(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
        err = EPERM;
    else if (ftruncate(f.get(), 0) != 0)
        err = errno;
    if (err != 0) {
        f.reset();
        errno = err;
    }
    return f;
}
