// File access for packages and deltas: whole-file reads, directory creation, atomic replace.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "uci_internal.h"

namespace uci_detail
{

int read_file(const std::string &path, std::string *out)
{
    out->clear();
    unique_fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing parent directory counts as a missing file, so callers can treat both as nothing
    // stored.
    if (f.get() < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    struct stat st;
    if (fstat(f.get(), &st) < 0)
        return UCI_ERR_IO;
    if (!S_ISREG(st.st_mode))
        return UCI_ERR_NOTFOUND;
    char buf[16384];
    for (;;) {
        ssize_t n = read(f.get(), buf, sizeof buf);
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

// Creates each leading part in turn: "/a/b" makes "/a" and then "/a/b". Starting at 1 keeps the
// leading slash from giving an empty part.
bool make_dirs(const std::string &dir)
{
    if (dir.empty())
        return false;
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        // Only the last directory is closed to other users. One that already exists keeps its
        // mode.
        if (mkdir(part.c_str(), i == dir.size() ? 0700 : 0755) < 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    // EEXIST is also reported for a plain file, so the result is checked to be a directory.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_lock::acquire(const std::string &path, bool create)
{
    release();
    // A file replaced while we waited for its lock is locked again under its new inode, so
    // writers never add to a file that is no longer there.
    for (int tries = 0; tries < 16; tries++) {
        int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
        fd = open(path.c_str(), flags, 0600);
        if (fd < 0)
            return false;
        struct stat held, now;
        // flock waits for the current holder, who may replace the file meanwhile. Comparing inode
        // and device shows whether the path still leads to the locked file.
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev)
            return true;
        release();
    }
    return false;
}

void file_lock::release()
{
    // Closing the descriptor also gives up the lock; with fd at -1 a second call does nothing.
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool append_file(const std::string &path, const std::string &data)
{
    file_lock lock;
    // The end is sought under the lock, so it lies after whatever earlier holders wrote.
    if (!lock.acquire(path, true) || lseek(lock.fd, 0, SEEK_END) < 0)
        return false;
    if (!write_all_fd(lock.fd, data.data(), data.size()))
        return false;
    // Taken out of the lock so the result of close can be checked and the descriptor is not closed
    // twice.
    int fd = lock.fd;
    lock.fd = -1;
    return close(fd) == 0;
}

} // namespace uci_detail
