#include "standin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "loop/loop.h"
#include "paths/paths.h"

namespace
{
void usage(const char *prog)
{
    fprintf(stderr, "usage: %s [-s socket] [lan-device]\n", prog);
}
} // namespace

int standin_parse(int argc, char **argv, const char *prog, standin_options *opt)
{
    opt->socket_path = path_of(BUS_DEFAULT_SOCKET);
    int c;
    while ((c = getopt(argc, argv, "s:h")) != -1) {
        switch (c) {
        case 's':
            opt->socket_path = optarg;
            break;
        case 'h':
            usage(prog);
            return 0;
        default:
            usage(prog);
            return 2;
        }
    }
    // getopt leaves optind at the first operand. Only that one is read; without it lan_device
    // keeps its initial value.
    if (optind < argc)
        opt->lan_device = argv[optind];
    return -1;
}

bus_context *standin_bus = nullptr;

int standin_serve(const char *prog, const std::string &socket_path, bus_object *const *objects,
                  size_t count, void (*on_ready)())
{
    if (loop_init() < 0) {
        fprintf(stderr, "%s: loop: %s\n", prog, strerror(errno));
        return 1;
    }
    bus_context *ctx = bus_connect(socket_path.c_str());
    if (!ctx) {
        fprintf(stderr, "%s: cannot connect to %s: %s\n", prog, socket_path.c_str(),
                strerror(errno));
        loop_done();
        return 1;
    }
    bus_add_loop(ctx);
    standin_bus = ctx;
    for (size_t i = 0; i < count; i++) {
        int rc = bus_add_object(ctx, objects[i]);
        if (rc != BUS_STATUS_OK) {
            fprintf(stderr, "%s: cannot publish: %s\n", prog, bus_strerror(rc));
            standin_bus = nullptr;
            bus_free(ctx);
            loop_done();
            return 1;
        }
    }
    if (on_ready)
        on_ready();
    loop_run();
    standin_bus = nullptr;
    bus_free(ctx);
    loop_done();
    return 0;
}
