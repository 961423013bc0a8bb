#include "common/temp_root.h"

#include "paths/paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char *program_invocation_short_name;

namespace
{

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

[[noreturn]] void fail(const std::string &what, int err)
{
    throw temp_root_error("temporary root: " + what + ": " + strerror(err));
}

// The folder new roots go in: $TMPDIR, or /tmp when it is unset or empty.  A relative TMPDIR
// would put the root wherever the test happens to run, so it counts as unusable.
std::string base_folder()
{
    const char *t = getenv("TMPDIR");
    std::string base = t && *t ? t : "/tmp";
    if (base[0] != '/')
        fail("TMPDIR '" + base + "' is not an absolute path", EINVAL);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base == "/" ? "" : base;
}

// The names of a folder's entries, read before any is removed.
bool entries_of(DIR *d, std::vector<std::string> *names)
{
    errno = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    }
    return errno == 0;
}

// The kind of an entry and the mount it belongs to, told by the mount id, or by the device where
// the kernel does not give one.
bool entry_of(int at, const char *name, mode_t *mode, uint64_t *mount,
              int flags = AT_SYMLINK_NOFOLLOW)
{
    struct statx sx;
    if (statx(at, name, flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &sx) != 0)
        return false;
    *mode = sx.stx_mode;
    *mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id
                                          : uint64_t(sx.stx_dev_major) << 32 | sx.stx_dev_minor;
    return true;
}

// Removes name (in the folder at) and, for a folder, everything in it.  Symbolic links are
// removed, never followed, and a file system mounted inside is left alone: its files are not
// the tree's own.  False when something stayed.
bool remove_at(int at, const char *name, uint64_t mount)
{
    mode_t mode;
    uint64_t here;
    if (!entry_of(at, name, &mode, &here))
        return errno == ENOENT;
    if (!S_ISDIR(mode))
        return unlinkat(at, name, 0) == 0 || errno == ENOENT;
    if (here != mount)
        return false;
    // A test may have taken the permissions away; the folder is ours, so give them back.
    if ((mode & S_IRWXU) != S_IRWXU)
        fchmodat(at, name, S_IRWXU, 0);
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    dir_ptr d(fdopendir(fd));
    if (!d) {
        close(fd);
        return false;
    }
    std::vector<std::string> names;
    bool ok = entries_of(d.get(), &names);
    for (const std::string &n : names)
        ok = remove_at(dirfd(d.get()), n.c_str(), mount) && ok;
    d.reset();
    return unlinkat(at, name, AT_REMOVEDIR) == 0 && ok;
}

void make_parents(const std::string &dir_path, size_t from)
{
    for (size_t i = from; i <= dir_path.size(); ++i) {
        if (i < dir_path.size() && dir_path[i] != '/')
            continue;
        std::string part = dir_path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot make " + part, errno);
    }
}

} // namespace

temp_root::temp_root(env_mode mode) : mode_(mode), owner_(getpid())
{
    // The program's name tells whose leftovers a folder is, should one ever stay behind.
    std::string tmpl = base_folder() + "/lr-" +
                       std::string(program_invocation_short_name).substr(0, 24) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        fail("cannot make a folder " + tmpl, errno);
    dir_ = buf.data();
    if (mode_ == set_env) {
        const char *old = getenv("LANROSTER_ROOT");
        had_env_ = old != nullptr;
        old_env_ = old ? old : "";
        setenv("LANROSTER_ROOT", dir_.c_str(), 1);
        path_root_reload();
    }
}

temp_root::~temp_root()
{
    if (getpid() != owner_)
        return;
    if (mode_ == set_env)
        restore_env();
    // The folder was made on the file system of the one it is in; anything mounted onto the
    // folder itself is someone else's.
    std::string parent = dir_.substr(0, dir_.rfind('/'));
    mode_t mode;
    uint64_t mount;
    if (!entry_of(AT_FDCWD, parent.empty() ? "/" : parent.c_str(), &mode, &mount, 0))
        return;
    if (!remove_at(AT_FDCWD, dir_.c_str(), mount))
        fprintf(stderr, "temporary root: %s could not be removed completely\n", dir_.c_str());
}

void temp_root::restore_env() const
{
    if (had_env_)
        setenv("LANROSTER_ROOT", old_env_.c_str(), 1);
    else
        unsetenv("LANROSTER_ROOT");
    path_root_reload();
}

std::string temp_root::path(const std::string &abs) const
{
    if (abs.empty())
        return dir_;
    std::string with_ends = abs + "/";
    if (abs[0] != '/' || with_ends.find("/../") != std::string::npos)
        throw temp_root_error("temporary root: '" + abs + "' is not a path inside the root");
    return dir_ + abs;
}

void temp_root::make_dirs(const std::string &abs) const
{
    make_parents(path(abs), dir_.size() + 1);
}

void temp_root::write(const std::string &abs, const std::string &text, unsigned mode) const
{
    std::string p = path(abs);
    make_parents(p.substr(0, p.rfind('/')), dir_.size() + 1);
    {
        errno = 0;
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << text;
        f.close();
        if (!f)
            fail("cannot write " + p, errno ? errno : EIO);
    }
    if (chmod(p.c_str(), mode) != 0)
        fail("cannot set the mode of " + p, errno);
}

std::string temp_root::read(const std::string &abs) const
{
    std::ifstream f(path(abs), std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool temp_root::exists(const std::string &abs) const
{
    struct stat st;
    return stat(path(abs).c_str(), &st) == 0;
}
