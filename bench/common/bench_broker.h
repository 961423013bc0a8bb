// The broker of a benchmark: the real one of the build tree the benchmark is in, on the
// root's socket, and objects served by a forked copy of the benchmark itself.
#pragma once

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "bus/bus.h"
#include "integration/daemon/harness.h"
#include "loop/loop.h"
#include "paths/paths.h"

// The build tree holding this benchmark (…/bench/<folder>/<program>).
inline std::string bench_build_dir()
{
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    size_t at = self.rfind("/bench/");
    return at == std::string::npos ? "." : self.substr(0, at);
}

// A program of the tree with both streams into <root>/program.out.
inline lrtest::child bench_start(const std::vector<std::string> &args)
{
    std::string out = path_of("/program.out");
    return lrtest::spawn(args, {}, out, out);
}

inline bool bench_socket_up(const std::string &socket_path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// The broker on the root's socket, once it accepts connections (not running when it never did).
inline lrtest::child bench_start_broker(const std::string &build)
{
    lrtest::child broker = bench_start({build + "/tools/ubusd/ubusd"});
    std::string socket_path = path_of(BUS_DEFAULT_SOCKET);
    for (int i = 0; i < 1000 && !bench_socket_up(socket_path); ++i)
        usleep(10000);
    if (!bench_socket_up(socket_path))
        broker.stop();
    return broker;
}

// A forked copy of the process serving what publish adds to a connection of its own, until it is
// stopped.
inline lrtest::child bench_serve(bool (*publish)(bus_context *))
{
    pid_t pid = fork();
    if (pid != 0)
        return lrtest::child(pid);
    if (loop_init() != 0)
        _exit(1);
    bus_context *ctx = bus_connect(path_of(BUS_DEFAULT_SOCKET).c_str());
    if (!ctx)
        _exit(1);
    bus_add_loop(ctx);
    if (!publish(ctx))
        _exit(1);
    loop_run();
    _exit(0);
}
