#include "api/methods.h"
#include "legacy/client_list.h"
#include "roster/live_view.h"

LANROSTER_HANDLER(method_update)
{
    (void)ctx, (void)obj, (void)req, (void)method, (void)msg;
    update_client_list();
    // The DHCP server's script calls this on every lease: new addresses and names go out now.
    live_leases_updated();
    return 0;
}
