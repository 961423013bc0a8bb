// Methods whose subsystems are not built yet.  They are registered so callers see the whole
// object, and answer "not supported" rather than an answer the daemon cannot yet give.
#include "api/methods.h"

#define LANROSTER_PENDING(name)                                                                    \
    LANROSTER_HANDLER(name)                                                                        \
    {                                                                                              \
        (void)ctx, (void)obj, (void)req, (void)method, (void)msg;                                  \
        return BUS_STATUS_NOT_SUPPORTED;                                                           \
    }

LANROSTER_PENDING(iot_device_handle)
