// A private router file system for one test or benchmark: a fresh folder under $TMPDIR (or
// /tmp), removed with everything in it when the owner goes.  Unless asked not to, it points
// LANROSTER_ROOT at the folder meanwhile and puts the variable back as it was afterwards, so
// every platform path the code under test resolves lands inside.
//
// A folder that cannot be made throws temp_root_error.  In a GoogleTest case that is a fatal
// failure (the case stops where the root was wanted); a program without GoogleTest around it
// ends in std::terminate, i.e. aborts.  There is no fallback: a shared folder or an empty root
// would map the platform paths onto the host's own (/etc/config, /var/run, ...).
#pragma once

#include <stdexcept>
#include <string>
#include <sys/types.h>

class temp_root_error : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

class temp_root
{
  public:
    enum env_mode {
        set_env, // LANROSTER_ROOT points at the folder while the object lives
        no_env,  // just the folder; LANROSTER_ROOT is left alone
    };

    explicit temp_root(env_mode mode = set_env);
    ~temp_root();
    temp_root(const temp_root &) = delete;
    temp_root &operator=(const temp_root &) = delete;

    const std::string &dir() const { return dir_; }
    // "<dir><abs>" for a path of the router's file system ("/etc/config/network"); "" is the
    // folder itself.  A relative path or one with ".." would leave the folder: it throws.
    std::string path(const std::string &abs) const;
    // Writes text to <dir><abs> with the given mode, making the folders on the way; throws when
    // the file cannot be written.
    void write(const std::string &abs, const std::string &text, unsigned mode = 0644) const;
    // The whole file, "" when it cannot be read.
    std::string read(const std::string &abs) const;
    bool exists(const std::string &abs) const;
    // Makes <dir><abs> and the folders above it; throws when it cannot.
    void make_dirs(const std::string &abs) const;

  private:
    void restore_env() const;

    std::string dir_;
    env_mode mode_;
    bool had_env_ = false;
    std::string old_env_;
    // Only the process that made the folder removes it: a forked child that ends through exit()
    // or drops a copy of its parent's objects must not take the parent's files with it.
    pid_t owner_;
};
