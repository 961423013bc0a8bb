#include "broker.h"

#include <unistd.h>

// No access rules are loaded yet.  Until they are, only root and the user the broker runs as
// get through: that is everybody on a development host or in the simulator, where the broker
// and its clients run as one user, and nobody else on a machine shared with other users (with
// no rules, nobody but root would be let through either).

namespace
{
bool trusted(const broker_client *c)
{
    return c->uid == 0 || c->uid == geteuid();
}
} // namespace

bool broker_acl_publish(const broker_client *c, const char *path)
{
    (void)path;
    return trusted(c);
}

bool broker_acl_access(const broker_client *c, const char *path, const char *method)
{
    (void)path;
    (void)method;
    return trusted(c);
}

bool broker_acl_subscribe(const broker_client *c, const char *path)
{
    (void)path;
    return trusted(c);
}

bool broker_acl_listen(const broker_client *c, const char *pattern)
{
    (void)pattern;
    return trusted(c);
}

bool broker_acl_send(const broker_client *c, const char *event)
{
    (void)event;
    return trusted(c);
}
