/*
 * Runs update_client_list on request; returns 0 and sends no reply.
 */
#include "api/methods.h"
#include "legacy/client_list.h"

LANROSTER_HANDLER(method_update)
{
    (void)ctx, (void)obj, (void)req, (void)method, (void)msg;
    update_client_list();
    return 0;
}
