/*
 * Reads access rules from a folder of JSON files and answers from them what a bus peer may do.
 * acl_load passes each file name through read_checked and parse_rule, collects the good rules in a
 * local list and then swaps it into acl_rules. The two query functions walk that shared list, keep
 * the rules that rule_applies accepts for the peer and stop at the first pattern that matches.
 * Rules only grant, so their order cannot change an answer, and with an empty list both queries
 * return false.
 */
#include "acl.h"

#include "base/unique_fd.h"
#include "blob/blobmsg_json.h"
#include "bus/bus_proto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// acl_load and acl_clear replace the contents while the queries iterate over them without a lock,
// so all of them have to run on one thread.
std::vector<acl_rule> acl_rules;

namespace
{

// Rules are a few lines each; anything this large is not one.
constexpr size_t ACL_MAX_FILE = 1048576;

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    // The size is tested first because the subtraction is unsigned: for "a" and ".json" it would
    // be 1 - 5 and wrap to a huge position.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool uid_of_user(const char *name, uid_t *out)
{
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no size, and the fixed 16384 bytes are used then.
    // The buffer holds the strings that pw points to, so it must outlive the use of res.
    std::string buf(n > 0 ? size_t(n) : 16384, '\0');
    passwd pw{};
    passwd *res = nullptr;
    // An unknown name is not an error for getpwnam_r: it returns 0 and leaves res null, so both
    // have to be tested. On failure *out keeps its value.
    if (getpwnam_r(name, &pw, &buf[0], buf.size(), &res) != 0 || !res)
        return false;
    *out = res->pw_uid;
    return true;
}

bool gid_of_group(const char *name, gid_t *out)
{
    long n = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::string buf(n > 0 ? size_t(n) : 16384, '\0');
    group gr{};
    group *res = nullptr;
    if (getgrnam_r(name, &gr, &buf[0], buf.size(), &res) != 0 || !res)
        return false;
    *out = res->gr_gid;
    return true;
}

// Rules decide who may do what on the bus, so only their owner may change them: root, or the
// user the broker itself runs as (a broker of one user on a development host).
const char *unsafe_reason(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // User and group are judged separately: a file of uid 0 with a foreign gid is refused unless
    // that gid is the broker's own.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_gid != 0 && st.st_gid != getegid()))
        return "not owned by root";
    // For example 0644 and 0750 pass, 0664 fails on the group write bit and 0755 on the execute
    // bit for others.
    if (st.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH))
        return "writable or executable by others";
    return nullptr;
}

// The file's text, read from the descriptor the checks were made on.
const char *read_checked(const char *path, std::string *text)
{
    // Without O_NONBLOCK, opening a FIFO in the folder would wait for a writer and hang the broker
    // before unsafe_reason could refuse it.
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return strerror(errno);
    struct stat st;
    if (fstat(fd.get(), &st) < 0)
        return strerror(errno);
    if (const char *why = unsafe_reason(st))
        return why;
    if (size_t(st.st_size) > ACL_MAX_FILE)
        return "too large";
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return strerror(errno);
        if (n == 0)
            return nullptr;
        // The file may have grown since fstat, so the limit is applied again to the bytes really
        // read.
        if (text->size() + size_t(n) > ACL_MAX_FILE)
            return "too large";
        text->append(buf, size_t(n));
    }
}

// A list of pattern texts; an absent member is an empty list.
bool string_list(json_object *obj, const char *key, std::vector<std::string> *out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return true;
    if (!json_object_is_type(v, json_type_array))
        return false;
    size_t n = json_object_array_length(v);
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(v, i);
        // One empty or non-string element fails the whole list, and with it the file. Elements
        // already appended stay in out, which the caller has to discard.
        if (!json_object_is_type(e, json_type_string) || json_object_get_string_len(e) == 0)
            return false;
        out->emplace_back(json_object_get_string(e));
    }
    return true;
}

// Returns null on success, otherwise a constant text for the log. A failure can leave r half
// filled, so acl_load drops the rule then.
const char *parse_rule(json_object *obj, acl_rule *r)
{
    if (!json_object_is_type(obj, json_type_object))
        return "not a JSON object";
    json_object *user = nullptr, *grp = nullptr;
    bool has_user = json_object_object_get_ex(obj, "user", &user);
    bool has_group = json_object_object_get_ex(obj, "group", &grp);
    // Equal flags cover both mistakes at once: neither member present, or both.
    if (has_user == has_group)
        return "needs one of \"user\" or \"group\"";
    json_object *who = has_user ? user : grp;
    if (!json_object_is_type(who, json_type_string))
        return "\"user\" or \"group\" is not a string";
    const char *name = json_object_get_string(who);
    r->for_group = has_group;
    // A package may ship rules for an account that is made later: until a reload finds it,
    // the rule is for nobody.
    r->resolved = has_user ? uid_of_user(name, &r->uid) : gid_of_group(name, &r->gid);

    json_object *access = nullptr;
    if (json_object_object_get_ex(obj, "access", &access)) {
        if (!json_object_is_type(access, json_type_object))
            return "\"access\" is not an object";
        json_object_object_foreach(access, object, grant)
        {
            acl_grant g;
            g.object = object;
            // A grant without "methods" is accepted with an empty list and so permits no method.
            if (g.object.empty() || !json_object_is_type(grant, json_type_object) ||
                !string_list(grant, "methods", &g.methods))
                return "bad \"access\" entry";
            r->access.push_back(std::move(g));
        }
    }
    if (!string_list(obj, "publish", &r->publish) ||
        !string_list(obj, "subscribe", &r->subscribe) || !string_list(obj, "listen", &r->listen) ||
        !string_list(obj, "send", &r->send))
        return "a list member is not a list of names";
    return nullptr;
}

bool rule_applies(const acl_rule &r, const acl_peer &p)
{
    // An unresolved rule still has the default uid and gid 0, so without this test it would apply
    // to root.
    if (!r.resolved)
        return false;
    if (!r.for_group)
        return r.uid == p.uid;
    return r.gid == p.gid ||
           std::find(p.groups, p.groups + p.ngroups, r.gid) != p.groups + p.ngroups;
}

bool any_matches(const std::vector<std::string> &patterns, const char *name)
{
    for (const std::string &pat : patterns)
        if (bus_pattern_match(pat.c_str(), name))
            return true;
    return false;
}

} // namespace

int acl_load(const char *dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (!d) {
        // A missing folder is normal and stays quiet. In either case the old rules are dropped, so
        // an unreadable folder leaves nobody with grants.
        if (errno != ENOENT)
            fprintf(stderr, "ubusd: cannot read access rules in %s: %s\n", dir, strerror(errno));
        acl_rules.clear();
        return 0;
    }
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n[0] != '.' && ends_with(n, ".json"))
            names.push_back(std::move(n));
    }
    closedir(d);
    // readdir gives names in no defined order; sorting keeps the rule order and the log the same
    // from run to run.
    std::sort(names.begin(), names.end());

    // Built aside so that an exception while a file is parsed leaves the rules in force untouched.
    std::vector<acl_rule> rules;
    for (const std::string &n : names) {
        std::string path = std::string(dir) + "/" + n;
        std::string text;
        const char *why = read_checked(path.c_str(), &text);
        acl_rule r;
        if (!why) {
            json_ref obj = blobmsg_json_parse(text.data(), text.size());
            why = obj ? parse_rule(obj.get(), &r) : "not valid JSON";
        }
        if (why) {
            fprintf(stderr, "ubusd: skipping access rules %s: %s\n", path.c_str(), why);
            continue;
        }
        rules.push_back(std::move(r));
    }
    acl_rules.swap(rules);
    return int(acl_rules.size());
}

void acl_clear()
{
    acl_rules.clear();
}

bool acl_allows_access(const acl_peer &p, const char *path, const char *method)
{
    for (const acl_rule &r : acl_rules) {
        if (!rule_applies(r, p))
            continue;
        // Object and method must match within one grant: with m1 granted on a and m2 on b, calling
        // m2 on a is refused.
        for (const acl_grant &g : r.access)
            if (bus_pattern_match(g.object.c_str(), path) && any_matches(g.methods, method))
                return true;
    }
    return false;
}

bool acl_allows(const acl_peer &p, acl_kind kind, const char *name)
{
    for (const acl_rule &r : acl_rules) {
        if (!rule_applies(r, p))
            continue;
        // Stays null for a value outside the enum, which then grants nothing.
        const std::vector<std::string> *list = nullptr;
        switch (kind) {
        case ACL_PUBLISH:
            list = &r.publish;
            break;
        case ACL_SUBSCRIBE:
            list = &r.subscribe;
            break;
        case ACL_LISTEN:
            list = &r.listen;
            break;
        case ACL_SEND:
            list = &r.send;
            break;
        }
        if (list && any_matches(*list, name))
            return true;
    }
    return false;
}
