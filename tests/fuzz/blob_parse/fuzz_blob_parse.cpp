// Fuzzes every reader of outside blob data: id and policy parsing, validation, accessors and
// both JSON layouts, over the input as one attribute and as a bare member list.
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void walk(const blob_attr *attr, int depth)
{
    if (depth > BLOBMSG_MAX_DEPTH + 2)
        return;
    const blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, attr, rem)
    {
        (void)blobmsg_name(pos);
        (void)blobmsg_get_string(pos);
        (void)blobmsg_get_double(pos);
        (void)blobmsg_format_json_indent(pos, false, 1);
        if (blobmsg_check_attr(pos, false)) {
            // A valid element copies into a fresh buffer with its name, type and value.
            blob_buf b;
            blob_buf_init(&b, 0);
            if (blobmsg_add_blob(&b, pos) == 0) {
                const blob_attr *copy = static_cast<const blob_attr *>(blob_data(blob_head(&b)));
                if (blobmsg_type(copy) != blobmsg_type(pos) ||
                    std::strcmp(blobmsg_name(copy), blobmsg_name(pos)) != 0 ||
                    blobmsg_data_len(copy) != blobmsg_data_len(pos) ||
                    std::memcmp(blobmsg_data(copy), blobmsg_data(pos), blobmsg_data_len(pos)) != 0)
                    std::abort();
            }
        }
        if (blobmsg_type(pos) == BLOBMSG_TYPE_TABLE || blobmsg_type(pos) == BLOBMSG_TYPE_ARRAY)
            walk(pos, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so that any read past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    in.shrink_to_fit();

    blob_attr *tb[16];
    blob_attr_info info[16];
    for (int i = 0; i < 16; i++)
        info[i].type = static_cast<blob_attr_type>(i % 9);
    (void)blob_parse(in.data(), in.size(), tb, info, 16);

    static const blobmsg_policy policy[] = {
        {"a", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_TYPE_INT32},  {"c", BLOBMSG_TYPE_TABLE},
        {"d", BLOBMSG_TYPE_ARRAY},  {"e", BLOBMSG_TYPE_UNSPEC}, {"f", BLOBMSG_TYPE_DOUBLE},
    };
    const int n = int(sizeof(policy) / sizeof(policy[0]));
    blob_attr *ptb[n];
    if (blobmsg_parse(policy, n, ptb, in.data(), in.size()) == 0) {
        for (blob_attr *a : ptb) {
            if (a && !blobmsg_check_attr(a, true))
                std::abort();
        }
    }
    (void)blobmsg_parse_array(policy, n, ptb, in.data(), in.size());

    const blob_attr *attr = blob_attr_from_buffer(in.data(), in.size());
    if (!attr)
        return 0;
    (void)blob_parse_attr(attr, tb, nullptr, 16);
    (void)blobmsg_check_attr(attr, false);
    (void)blobmsg_check_array(attr, BLOBMSG_TYPE_UNSPEC);
    (void)blobmsg_format_json(attr, true);
    (void)blobmsg_format_json(attr, false);
    (void)blobmsg_format_json_indent(attr, true, 0);
    walk(attr, 0);
    return 0;
}
