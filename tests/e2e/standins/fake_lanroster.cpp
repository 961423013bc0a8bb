// fake_lanroster <log>: publishes a "lanroster" object that records every call it gets, one
// "<method> <compact JSON>" line each, and answers as the daemon's access method does:
// {"re": 0} with a failure status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "loop/loop.h"

namespace
{
// Set by main before the loop starts, because the handler gets no argument that could carry the
// path.
const char *g_log = nullptr;
blob_buf g_reply{};

// Catches everything so that no exception passes through the bus library's dispatch. The return
// value is -1 on every path, which gives the caller a failure status even when the reply data was
// sent.
int record(bus_context *ctx, bus_object *, bus_request_data *req, const char *method,
           const blob_attr *msg)
{
    try {
        std::string line = method;
        line += ' ';
        line += blobmsg_format_json(msg, true).value_or("<unprintable>");
        line += '\n';
        // Opened anew for each call and in append mode, so a log removed between calls is created
        // again. If opening fails, the line is lost but the caller still gets its reply.
        int fd = open(g_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, line.data(), line.size());
            (void)w;
            close(fd);
        }
        blob_buf_init(&g_reply, 0);
        blobmsg_add_u32(&g_reply, "re", 0);
        bus_send_reply(ctx, req, blob_head(&g_reply));
    } catch (...) {
    }
    return -1;
}

// The null name makes this a catch-all, so calls to any method reach record.
const bus_method methods[] = {{nullptr, record, nullptr, 0}};
bus_object_type type = {"lanroster_type", 0, methods, 1};
bus_object object = {"lanroster", 0, &type, methods, 1, nullptr};
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fake_lanroster <log>\n");
        return 2;
    }
    g_log = argv[1];
    if (loop_init() < 0)
        return 1;
    bus_context *ctx = bus_connect(nullptr);
    if (!ctx) {
        fprintf(stderr, "fake_lanroster: cannot connect: %s\n", strerror(errno));
        return 1;
    }
    bus_add_loop(ctx);
    if (bus_add_object(ctx, &object) != BUS_STATUS_OK) {
        fprintf(stderr, "fake_lanroster: cannot publish\n");
        bus_free(ctx);
        return 1;
    }
    loop_run();
    // The context and the reply buffer are released only after the loop has returned, when record
    // can no longer run.
    bus_free(ctx);
    blob_buf_free(&g_reply);
    loop_done();
    return 0;
}
