#include "acl.h"
#include "broker.h"

#include <unistd.h>

// Root, and the user the broker itself runs as, get through every check: on a development host
// or in the simulator the broker and all its clients run as that one user, which the rules are
// not meant for.  Everybody else needs a grant from the rules.

namespace
{

bool trusted(const broker_client *c)
{
    return c->uid == 0 || c->uid == geteuid();
}

acl_peer peer_of(const broker_client *c)
{
    return acl_peer{c->uid, c->gid, c->groups, c->ngroups};
}

} // namespace

bool broker_acl_publish(const broker_client *c, const char *path)
{
    return trusted(c) || acl_allows(peer_of(c), ACL_PUBLISH, path);
}

bool broker_acl_access(const broker_client *c, const char *path, const char *method)
{
    return trusted(c) || acl_allows_access(peer_of(c), path, method);
}

bool broker_acl_subscribe(const broker_client *c, const char *path)
{
    return trusted(c) || acl_allows(peer_of(c), ACL_SUBSCRIBE, path);
}

bool broker_acl_listen(const broker_client *c, const char *pattern)
{
    return trusted(c) || acl_allows(peer_of(c), ACL_LISTEN, pattern);
}

bool broker_acl_send(const broker_client *c, const char *event)
{
    return trusted(c) || acl_allows(peer_of(c), ACL_SEND, event);
}
