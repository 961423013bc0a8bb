// A package loaded into a uci context, unloaded before the context goes on every path.
#pragma once

#include "uci/uci.h"

struct loaded_package {
    uci_context *ctx;
    uci_package *pkg;
    loaded_package(const loaded_package &) = delete;
    loaded_package &operator=(const loaded_package &) = delete;
    ~loaded_package()
    {
        if (pkg)
            uci_unload(ctx, pkg);
    }
};
