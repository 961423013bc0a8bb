#include "broker.h"

// Access rules are not loaded yet: every check allows.  Clients running as root bypass the rules
// anyway, so the checks below only ever matter for other users.

namespace
{
bool privileged(const broker_client *c)
{
    return c->uid == 0;
}
} // namespace

bool broker_acl_publish(const broker_client *c, const char *path)
{
    (void)path;
    return privileged(c) || true;
}

bool broker_acl_access(const broker_client *c, const char *path, const char *method)
{
    (void)path;
    (void)method;
    return privileged(c) || true;
}

bool broker_acl_subscribe(const broker_client *c, const char *path)
{
    (void)path;
    return privileged(c) || true;
}

bool broker_acl_listen(const broker_client *c, const char *pattern)
{
    (void)pattern;
    return privileged(c) || true;
}

bool broker_acl_send(const broker_client *c, const char *event)
{
    (void)event;
    return privileged(c) || true;
}
