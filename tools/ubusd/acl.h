// Access rules of the broker: which users and groups may call, publish, subscribe, listen and send.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// Where the rules are read from unless ubusd is told otherwise (-A).
#define ACL_DEFAULT_DIR "/usr/share/acl.d"

// Supplementary groups remembered per client; a peer in more is judged by the first ones only,
// which can only cost it grants, never give it more.
constexpr size_t ACL_MAX_GROUPS = 32;

// Who a rule is for, as the broker knows its peer.
struct acl_peer {
    uid_t uid;
    gid_t gid;
    const gid_t *groups;
    size_t ngroups;
};

// One "access" member: an object pattern and the method patterns granted on it.
struct acl_grant {
    std::string object;
    std::vector<std::string> methods;
};

// One file: one user or one group and what it is granted.
struct acl_rule {
    bool for_group = false;
    bool resolved = false; // the user or group exists (uid or gid is valid)
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<acl_grant> access;
    std::vector<std::string> publish;
    std::vector<std::string> subscribe;
    std::vector<std::string> listen;
    std::vector<std::string> send;
};

// The rules in force.  Empty until acl_load has found any.
extern std::vector<acl_rule> acl_rules;

// Reads every "*.json" in dir (sorted by name) and puts the rules found in force, replacing the
// previous ones.  A file that is not owned by root (or by the broker's own user), is writable
// by others, or does not hold a valid rule is reported on stderr and skipped; a missing folder
// means no rules.  A rule for a user or group that does not exist is kept but applies to nobody.
// Returns the number of files taken.
int acl_load(const char *dir);
// Drops every rule.
void acl_clear();

enum acl_kind { ACL_PUBLISH, ACL_SUBSCRIBE, ACL_LISTEN, ACL_SEND };

// Whether some rule for the peer lets it call method on the object at path.
bool acl_allows_access(const acl_peer &p, const char *path, const char *method);
// Whether some rule for the peer grants name in the list of that kind.
bool acl_allows(const acl_peer &p, acl_kind kind, const char *name);
