#include "check/online_state.h"

int32_t max_disconnect_counter_int = kMaxDisconnectCounterDefault;

bool set_max_disconnect_counter(int32_t value)
{
    // Read as unsigned, a negative number lies far above the limit.
    uint32_t v = static_cast<uint32_t>(value);
    if (v < 1 || v > static_cast<uint32_t>(kMaxDisconnectCounterLimit))
        return false;
    max_disconnect_counter_int = value;
    return true;
}
