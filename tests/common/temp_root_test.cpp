// The temporary root: where it is made, what it does to LANROSTER_ROOT, that it removes its own
// tree and nothing beyond it, and that a root which cannot be made fails its user and touches
// nothing outside.
#include "common/temp_root.h"
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The "set:" prefix keeps a variable that is set but empty ("set:") apart from one that is missing
// ("unset"). The probe writes its env_after note in the same form, so both can be compared with
// the same expected text.
std::string var_state(const char *name)
{
    const char *v = getenv(name);
    return v ? "set:" + std::string(v) : "unset";
}

// Sets (nullptr: unsets) an environment variable for one scope and puts it back afterwards.
class scoped_env
{
  public:
    scoped_env(const char *name, const char *value) : name_(name)
    {
        // The old value is copied into old_ before setenv or unsetenv runs, because the pointer
        // getenv returned may no longer be valid after the variable changes.
        const char *old = getenv(name);
        had_ = old != nullptr;
        old_ = old ? old : "";
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        // Changing the environment is not enough: as in temp_root, the path module is told to
        // reload, so that path_root() and path_of() answer from the new value. This happens
        // whatever variable was named.
        path_root_reload();
    }
    ~scoped_env()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
        path_root_reload();
    }
    // A copy would put the old value back a second time, possibly over a later change.
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

  private:
    std::string name_, old_;
    // old_ is "" both for a variable that was empty and for one that was not set; this flag
    // decides between setenv and unsetenv on the way out.
    bool had_ = false;
};

bool present(const std::string &p)
{
    // lstat rather than stat: a dangling symbolic link still counts as present, so a leftover link
    // is noticed. temp_root::exists follows links and would miss it.
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Entries of a folder whose names start with prefix.
std::set<std::string> entries_with(const std::string &dir, const std::string &prefix)
{
    std::set<std::string> out;
    // When the folder cannot be opened the pointer is null: the loop does not run, closedir is not
    // called, and the caller gets an empty set.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    while (d) {
        dirent *e = readdir(d.get());
        if (!e)
            break;
        // rfind with position 0 can match only at the start of the name. An empty prefix matches
        // every entry, "." and ".." included, so an existing empty folder yields those two names.
        if (std::string(e->d_name).rfind(prefix, 0) == 0)
            out.insert(e->d_name);
    }
    return out;
}

TEST(TempRoot, FreshPrivateFolderUnderTmpdirAndTheRootVariableMeanwhile)
{
    temp_root outer(temp_root::no_env);
    outer.make_dirs("/t");
    // With outer at /tmp/x this gives "/tmp/x/t//"; the constructor strips both slashes, so the
    // new root must start with "/tmp/x/t/lr-".
    const std::string own = outer.path("/t/") + "/"; // trailing slashes are no part of the name
    struct Case {
        const char *tmpdir; // nullptr: unset
        std::string base;
        const char *root_before;
    } cases[] = {
        {own.c_str(), outer.path("/t"), nullptr},
        {own.c_str(), outer.path("/t"), "/outer/root"},
        {nullptr, "/tmp", nullptr},
        {"", "/tmp", "/outer/root"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tmpdir ? c.tmpdir : "(unset)") + " " +
                     (c.root_before ? c.root_before : "(unset)"));
        scoped_env tmpdir("TMPDIR", c.tmpdir);
        scoped_env root_var("LANROSTER_ROOT", c.root_before);
        // Declared outside the inner block so that the folder's name is still known once the root
        // is destroyed.
        std::string dir;
        {
            temp_root r;
            dir = r.dir();
            // The name comes from the running program, so this test depends on its executable
            // being called common_temp_root. At 16 characters it is below the limit of 24 and is
            // not cut.
            EXPECT_EQ(dir.rfind(c.base + "/lr-common_temp_root-", 0), 0u) << dir;
            // mkdtemp replaces the six X characters in place, so the length of the finished name
            // equals that of the template.
            EXPECT_EQ(dir.size(),
                      c.base.size() + std::string("/lr-common_temp_root-XXXXXX").size());
            struct stat st;
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(var_state("LANROSTER_ROOT"), "set:" + dir);
            EXPECT_EQ(path_of("/etc/config/network"), dir + "/etc/config/network");
            // The second root saves the first one's folder as the old variable value. It is
            // destroyed first and restores that value, then r restores root_before, so the checks
            // after the block cover nested roots too.
            temp_root second;
            EXPECT_NE(second.dir(), dir);
        }
        EXPECT_FALSE(present(dir));
        EXPECT_EQ(var_state("LANROSTER_ROOT"),
                  c.root_before ? "set:" + std::string(c.root_before) : "unset");
        EXPECT_STREQ(path_root(), c.root_before ? c.root_before : "");
    }
}

TEST(TempRoot, FolderOnlyLeavesTheRootVariableAlone)
{
    scoped_env root_var("LANROSTER_ROOT", "/outer/root");
    std::string dir;
    {
        temp_root r(temp_root::no_env);
        dir = r.dir();
        EXPECT_EQ(var_state("LANROSTER_ROOT"), "set:/outer/root");
        r.write("/a", "x");
    }
    EXPECT_FALSE(present(dir));
    EXPECT_EQ(var_state("LANROSTER_ROOT"), "set:/outer/root");
}

TEST(TempRoot, FilesArePlacedUnderTheFolderOnly)
{
    temp_root r(temp_root::no_env);
    // The mode differs from the default 0644, so the check below fails if write ignores its
    // argument. write sets it with chmod, which the umask does not affect.
    r.write("/etc/config/network", "config interface 'lan'\n", 0600);
    EXPECT_EQ(r.read("/etc/config/network"), "config interface 'lan'\n");
    struct stat st;
    ASSERT_EQ(stat(r.path("/etc/config/network").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(r.exists("/etc/config"));
    EXPECT_FALSE(r.exists("/etc/missing"));
    EXPECT_EQ(r.read("/etc/missing"), "");
    EXPECT_EQ(r.path(""), r.dir());
    r.make_dirs("/var/run/sim");
    EXPECT_TRUE(r.exists("/var/run/sim"));
    // "etc/config" and "../x" fail for lacking a leading slash, the others for a ".." component.
    // "/a/.." is caught because path() appends a slash before it searches: "/a/../" contains
    // "/../".
    for (const char *outside : {"etc/config", "../x", "/../x", "/a/../../x", "/a/.."})
        EXPECT_THROW(r.path(outside), temp_root_error) << outside;
    EXPECT_NO_THROW(r.path("/a/..b/c..")) << "only whole '..' names climb";
    // Into a folder that is a file: an error, not a file somewhere else.
    EXPECT_THROW(r.write("/etc/config/network/x", "y"), temp_root_error);
}

TEST(TempRoot, RemovesItsWholeTreeAndNothingALinkPointsAt)
{
    temp_root outside(temp_root::no_env);
    outside.write("/keep/file", "kept\n");
    outside.write("/keep-file", "kept\n");
    std::string dir;
    {
        temp_root r;
        dir = r.dir();
        r.write("/etc/config/network", "x\n");
        r.write("/var/run/deep/a/b/c", "x\n", 0400);
        r.write("/locked/inner/f", "x\n");
        // Without its permission bits inner cannot be listed, and without write permission on
        // /locked inner cannot be unlinked from it. Removal succeeds for an ordinary user only
        // because remove_at restores the owner's bits before it opens each folder; root is not
        // held back by these modes.
        ASSERT_EQ(chmod(r.path("/locked/inner").c_str(), 0), 0);
        ASSERT_EQ(chmod(r.path("/locked").c_str(), 0500), 0);
        ASSERT_EQ(symlink(outside.path("/keep").c_str(), r.path("/etc/to-folder").c_str()), 0);
        ASSERT_EQ(symlink(outside.path("/keep-file").c_str(), r.path("/to-file").c_str()), 0);
        ASSERT_EQ(symlink(outside.dir().c_str(), r.path("/var/run/deep/a/b/out").c_str()), 0);
        // Seen from /var/run in the tree, "../../.." is the folder that holds the root itself, so
        // following this link would climb out of the tree.
        ASSERT_EQ(symlink("../../..", r.path("/var/run/up").c_str()), 0);
    }
    EXPECT_FALSE(present(dir));
    EXPECT_EQ(outside.read("/keep/file"), "kept\n");
    EXPECT_EQ(outside.read("/keep-file"), "kept\n");
}

// A folder mounted inside the tree is left as it is, though the tree then stays behind.  The
// mount is made in a child with a mount namespace of its own, so it ends with the child.
TEST(TempRoot, LeavesAFileSystemMountedInsideAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    temp_root outer(temp_root::no_env);
    outer.write("/keep/file", "kept\n");
    outer.make_dirs("/t");
    // The child's root is made inside outer, so the tree that is meant to stay behind is still
    // cleared away when outer goes.
    scoped_env tmpdir("TMPDIR", outer.path("/t").c_str());
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The private, recursive remount keeps the bind mount below from propagating back to the
        // parent's namespace. Exit codes 2 and 3 mark a failed setup, 1 a lost file.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(2);
        {
            // Made after the fork, so the child is its owner and its destructor really removes the
            // tree.
            temp_root r;
            r.make_dirs("/mnt");
            // The bind source lies on the same file system as the tree, so both have the same
            // device number; it is the mount id read by entry_of that tells them apart.
            if (mount(outer.path("/keep").c_str(), r.path("/mnt").c_str(), nullptr, MS_BIND,
                      nullptr) != 0)
                _exit(3);
            r.write("/own", "x");
        }
        std::ifstream kept(outer.path("/keep/file"));
        std::string line;
        // _exit skips the destructors of the objects copied from the parent and keeps the child
        // from running on into the rest of the test program.
        _exit(std::getline(kept, line) && line == "kept" ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the mounted folder's file was removed";
    EXPECT_EQ(outer.read("/keep/file"), "kept\n");
    // remove_at returns false at the mount point but goes on with the other entries, so /own is
    // deleted while the root folder, which is not empty, remains.
    std::set<std::string> left = entries_with(outer.path("/t"), "lr-");
    ASSERT_EQ(left.size(), 1u) << "the tree with the mount point stays";
    EXPECT_FALSE(present(outer.path("/t/" + *left.begin() + "/own"))) << "its own files went";
}

// Only the process that made the folder removes it: a forked child that drops its copy of the
// owner leaves the parent's files in place.
TEST(TempRoot, AForkedChildDoesNotRemoveItsParentsTree)
{
    auto r = std::make_unique<temp_root>(temp_root::no_env);
    r->write("/etc/config/network", "x\n");
    std::string dir = r->dir();
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The reset is explicit because _exit runs no destructors. In the child ~temp_root sees
        // that getpid() differs from owner_ and returns before touching anything.
        r.reset();
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(r->read("/etc/config/network"), "x\n");
    r.reset();
    EXPECT_FALSE(present(dir));
}

// ---- a root that cannot be made ----

struct probe_run {
    // The raw status from waitpid, to be read with WIFEXITED and its relatives; it stays -1 when
    // the fork failed.
    int status = -1;
    std::string output;
};

// Runs the probe (a GoogleTest case, or with --plain a program without it) in a child with
// exactly the given environment, from the folder cwd.
probe_run run_probe(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const std::string &cwd, const std::string &out_file)
{
    probe_run r;
    // argv and envp hold pointers into the caller's strings, which must stay unchanged until
    // execve. The casts only satisfy its signature; it does not write to the strings.
    std::vector<char *> argv{const_cast<char *>(TEMP_ROOT_PROBE)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        // O_CLOEXEC closes this descriptor at execve, while the copies made by dup2 do not inherit
        // the flag and stay open as stdout and stderr.
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0 ||
            chdir(cwd.c_str()) != 0)
            _exit(126);
        // This runs after chdir, so a relative TEMP_ROOT_PROBE would be looked up from cwd. The
        // codes 126 and 127 cannot be mistaken for the 0 or 1 that a probe run is expected to
        // give.
        execve(TEMP_ROOT_PROBE, argv.data(), envp.data());
        _exit(127);
    }
    // The output goes to a file, not a pipe, so waiting before reading cannot block on a child
    // that writes a lot.
    waitpid(pid, &r.status, 0);
    std::ifstream f(out_file);
    std::ostringstream ss;
    ss << f.rdbuf();
    r.output = ss.str();
    return r;
}

TEST(TempRootUnusable, FailsItsUserAndTouchesNothingOutside)
{
    temp_root scratch(temp_root::no_env);
    scratch.make_dirs("/probe");
    scratch.make_dirs("/cwd");
    scratch.make_dirs("/good");
    scratch.make_dirs("/locked");
    scratch.write("/a-file", "not a folder\n");
    ASSERT_EQ(chmod(scratch.path("/locked").c_str(), 0500), 0);
    const bool root = geteuid() == 0;
    struct Case {
        const char *what;
        std::string tmpdir;
        bool plain; // a program without GoogleTest
        const char *root_before;
        bool usable;
    } cases[] = {
        {"usable folder", scratch.path("/good"), false, nullptr, true},
        {"usable folder, plain program", scratch.path("/good"), true, "/outer/root", true},
        {"missing folder", scratch.path("/missing/tmp"), false, nullptr, false},
        {"missing folder, root variable set", scratch.path("/missing/tmp"), false, "/outer/root",
         false},
        {"missing folder, plain program", scratch.path("/missing/tmp"), true, nullptr, false},
        {"a file", scratch.path("/a-file"), false, nullptr, false},
        {"a file, plain program", scratch.path("/a-file"), true, "/outer/root", false},
        {"relative path", "tmp", false, nullptr, false},
        {"relative path, plain program", "tmp", true, nullptr, false},
        // Root writes into a folder without write permission all the same.
        {"folder without write permission", scratch.path("/locked"), false, nullptr, root},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The tag names both the notes folder and the file the probe writes under /etc/config.
        // Being unique to this process and case, it lets a stray file on the host be recognised
        // and unlinked further down.
        std::string tag = "lr-probe-" + std::to_string(getpid()) + "-" + std::to_string(n++);
        std::string probe_dir = scratch.path("/probe/" + tag);
        ASSERT_EQ(mkdir(probe_dir.c_str(), 0700), 0);
        std::vector<std::string> env{"TMPDIR=" + c.tmpdir, "LR_PROBE_DIR=" + probe_dir,
                                     "LR_PROBE_TAG=" + tag};
        if (c.root_before)
            env.push_back(std::string("LANROSTER_ROOT=") + c.root_before);
        // Compared with a second listing after the run, so folders that were already in /tmp do
        // not count against this case.
        std::set<std::string> tmp_before = entries_with("/tmp", "lr-temp_root_probe-");

        probe_run r =
            run_probe(c.plain ? std::vector<std::string>{"--plain"} : std::vector<std::string>{},
                      env, scratch.path("/cwd"), probe_dir + "/output");

        std::string made = scratch.read("/probe/" + tag + "/made");
        std::string want_env = c.root_before ? "set:" + std::string(c.root_before) : "unset";
        if (c.usable) {
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
            EXPECT_EQ(made.rfind(c.tmpdir + "/lr-temp_root_probe-", 0), 0u) << made;
            EXPECT_NE(scratch.read("/probe/" + tag + "/wrote"), "");
            EXPECT_FALSE(made.empty() || present(made)) << "the root is removed at the end";
        } else {
            if (c.plain) {
                // Nothing catches temp_root_error in the plain program, so std::terminate aborts
                // it. In the other form GoogleTest catches it, reports the case as failed and main
                // returns 1.
                EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << r.output;
            } else {
                EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.output;
                EXPECT_NE(r.output.find("[  FAILED  ] Probe.UsesARoot"), std::string::npos)
                    << r.output;
            }
            EXPECT_NE(r.output.find("temporary root: "), std::string::npos) << r.output;
            EXPECT_EQ(made, "") << "the test went on without its root";
            EXPECT_EQ(scratch.read("/probe/" + tag + "/wrote"), "");
        }
        // The aborted plain program never reaches its env_after note. A GoogleTest case does even
        // when its body throws, because TearDown still runs.
        if (!c.plain || c.usable) {
            EXPECT_EQ(scratch.read("/probe/" + tag + "/env_after"), want_env)
                << "LANROSTER_ROOT is left as it was";
        }
        // Nothing where a fallback would have put the root or its files: /tmp, the host's own
        // platform paths, the folder the probe ran in.
        EXPECT_EQ(entries_with("/tmp", "lr-temp_root_probe-"), tmp_before);
        // These are the places the file would land with an empty root or with /tmp as the root,
        // each with and without the /etc/config part.
        for (const std::string &p :
             {"/etc/config/" + tag, "/tmp/etc/config/" + tag, "/" + tag, "/tmp/" + tag}) {
            EXPECT_FALSE(present(p)) << p;
            unlink(p.c_str()); // a regression's file, named for this run only
        }
        EXPECT_EQ(entries_with(scratch.path("/cwd"), ""), (std::set<std::string>{".", ".."}));
        // mkdtemp creates just the last component, so a missing TMPDIR must not have been made on
        // the way.
        EXPECT_FALSE(present(scratch.path("/missing")));
        EXPECT_EQ(scratch.read("/a-file"), "not a folder\n");
        if (!c.usable) {
            // A missing folder or a plain file cannot be opened and gives the empty set; for the
            // locked folder this shows that no root was left in it.
            EXPECT_EQ(entries_with(c.tmpdir, "lr-"), std::set<std::string>{});
        }
    }
}

} // namespace
