// Cost of one full client-list message: building, policy parsing and both JSON text layouts.
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace
{

const int CLIENTS = 512;

enum {
    C_MAC,
    C_WIRE_TYPE,
    C_IP,
    C_HOSTNAME,
    C_IS_GUEST,
    C_NETWORK_TYPE,
    C_SOURCE_TYPE,
    C_CONNECTION_TYPE,
    C_DEVICE_ID,
    C_SIGNAL_2G,
    C_SIGNAL_5G,
    C_SIGNAL_6G,
    C_DEVICE_LEVEL,
    C_CLIENT_TYPE,
    C_MAX
};

// Row n describes what parsing leaves in tb[n], so the rows must keep the order of the C_
// constants above.
const blobmsg_policy client_policy[C_MAX] = {
    {"mac", BLOBMSG_TYPE_STRING},
    {"wire_type", BLOBMSG_TYPE_STRING},
    {"ip", BLOBMSG_TYPE_STRING},
    {"hostname", BLOBMSG_TYPE_STRING},
    {"is_guest", BLOBMSG_TYPE_INT32},
    {"network_type", BLOBMSG_TYPE_INT32},
    {"source_type", BLOBMSG_TYPE_INT32},
    {"connection_type", BLOBMSG_TYPE_STRING},
    {"device_id", BLOBMSG_TYPE_STRING},
    {"signal_level_2g", BLOBMSG_TYPE_INT32},
    {"signal_level_5g", BLOBMSG_TYPE_INT32},
    {"signal_level_6g", BLOBMSG_TYPE_INT32},
    {"device_level", BLOBMSG_TYPE_INT32},
    {"client_type", BLOBMSG_TYPE_INT32},
};

// One get_myself-style element per client, as unnamed tables in the root (array = false) or
// as an array "clients" (which is also valid JSON text).
void build(blob_buf *b, bool array)
{
    // Starts the message afresh, so BM_Encode can call this repeatedly on one buffer without the
    // lists piling up.
    blob_buf_init(b, 0);
    size_t list = array ? blobmsg_open_array(b, "clients") : 0;
    char mac[18], ip[16], host[32];
    for (int i = 0; i < CLIENTS; i++) {
        bool wired = i % 4 == 0;
        // The fourth and fifth bytes hold i and already make each address unique; the last only
        // varies the text. Client 300 gives 3c:22:fb:01:2c:34.
        std::snprintf(mac, sizeof(mac), "3c:22:fb:%02x:%02x:%02x", i >> 8, i & 0xff,
                      (i * 7) & 0xff);
        std::snprintf(ip, sizeof(ip), "192.168.%d.%d", 1 + i / 250, 2 + i % 250);
        std::snprintf(host, sizeof(host), "client-%03d-laptop", i);
        size_t t = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "mac", mac);
        blobmsg_add_string(b, "wire_type", wired ? "wired" : "wireless");
        blobmsg_add_string(b, "ip", ip);
        blobmsg_add_string(b, "hostname", host);
        blobmsg_add_u32(b, "is_guest", i % 9 == 0);
        blobmsg_add_u32(b, "network_type", uint32_t(i % 3));
        blobmsg_add_u32(b, "source_type", uint32_t(i % 2));
        // The wired test comes first: client 12 is wired although it divides by 3, client 3 gets
        // 2.4G and client 5 gets 5G.
        blobmsg_add_string(b, "connection_type", wired ? "wired" : i % 3 ? "5G" : "2.4G");
        blobmsg_add_string(b, "device_id", "A4C3F0E1B2D9");
        blobmsg_add_u32(b, "signal_level_2g", wired ? 0 : uint32_t(40 + i % 50));
        blobmsg_add_u32(b, "signal_level_5g", wired ? 0 : uint32_t(30 + i % 60));
        blobmsg_add_u32(b, "signal_level_6g", 0);
        blobmsg_add_u32(b, "device_level", 1);
        // Runs from -1 to 3; the -1 of clients 0, 5, 10 and so on is stored as 0xffffffff.
        blobmsg_add_u32(b, "client_type", uint32_t(int32_t(i % 5 - 1)));
        blobmsg_close_table(b, t);
    }
    if (array)
        blobmsg_close_array(b, list);
}

// bytes is the size of one message; the totals scale it by the iterations, so the item rate counts
// clients, not messages.
void report(benchmark::State &state, size_t bytes)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * CLIENTS);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetLabel("one iteration = one 512-client message");
}

void BM_Encode(benchmark::State &state)
{
    blob_buf b;
    for (auto _ : state) {
        build(&b, false);
        benchmark::DoNotOptimize(b.buf.data());
    }
    report(state, b.buf.size());
}

void BM_Parse(benchmark::State &state)
{
    blob_buf b;
    build(&b, false);
    blob_attr *tb[C_MAX];
    for (auto _ : state) {
        uint32_t sum = 0;
        const blob_attr *pos;
        size_t rem;
        // The list was built without the array, so this walk meets the client tables directly, one
        // per step.
        blobmsg_for_each_attr(pos, blob_head(&b), rem)
        {
            blobmsg_parse_attr(client_policy, C_MAX, tb, pos);
            // Both fields are read without a null check, which holds because build() adds them to
            // every client. Using them in the sum keeps the parse from being optimised away;
            // client 1 adds 31 plus the character code of '3', 51, so 82.
            sum += blobmsg_get_u32(tb[C_SIGNAL_5G]) + uint32_t(blobmsg_get_string(tb[C_MAC])[0]);
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, b.buf.size());
}

void BM_RenderCompact(benchmark::State &state)
{
    blob_buf b;
    build(&b, false);
    size_t n = 0;
    for (auto _ : state) {
        // The string is created and freed inside the loop, so its allocation is part of the
        // measured time.
        std::optional<std::string> s = blobmsg_format_json(blob_head(&b), true);
        n = s->size();
        benchmark::DoNotOptimize(s->data());
    }
    report(state, n);
}

void BM_RenderIndented(benchmark::State &state)
{
    blob_buf b;
    build(&b, false);
    size_t n = 0;
    for (auto _ : state) {
        std::optional<std::string> s = blobmsg_format_json_indent(blob_head(&b), true, 0);
        n = s->size();
        benchmark::DoNotOptimize(s->data());
    }
    // Throughput here is per byte of text produced, not per byte of the binary message.
    report(state, n);
}

void BM_JsonToBlobmsg(benchmark::State &state)
{
    blob_buf b;
    build(&b, true);
    // Rendered once before the loop, so only the conversion back is timed. The array form is
    // needed because this text must parse as JSON.
    std::string text = *blobmsg_format_json(blob_head(&b), true);
    blob_buf out;
    for (auto _ : state) {
        // Without this reset each iteration would add another "clients" array to the same message.
        blob_buf_init(&out, 0);
        if (!blobmsg_add_json_from_buffer(&out, text.data(), text.size()))
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.buf.data());
    }
    report(state, text.size());
}

BENCHMARK(BM_Encode);
BENCHMARK(BM_Parse);
BENCHMARK(BM_RenderCompact);
BENCHMARK(BM_RenderIndented);
BENCHMARK(BM_JsonToBlobmsg);

} // namespace

BENCHMARK_MAIN();
