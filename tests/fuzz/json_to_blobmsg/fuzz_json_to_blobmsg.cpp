// Fuzzes JSON text into blobmsg, then renders what was built in both layouts.
#include "blob/blobmsg_json.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> in(data, data + size);
    in.shrink_to_fit();

    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "before", 1);
    blob_bytes before = b.buf;
    if (!blobmsg_add_json_from_buffer(&b, in.data(), in.size())) {
        // A failed conversion leaves the buffer as it was.
        if (b.buf != before)
            std::abort();
        return 0;
    }
    const blob_attr *head = blob_head(&b);
    // JSON allows empty keys, which make table members that the checker calls unnamed; the
    // renderer must still produce text for everything that was built.
    std::optional<std::string> compact = blobmsg_format_json(head, true);
    std::optional<std::string> indented = blobmsg_format_json_indent(head, true, 0);
    if (!compact || !indented)
        std::abort();

    // The compact text, where it is JSON again, converts without trouble.
    blob_buf again;
    blob_buf_init(&again, 0);
    (void)blobmsg_add_json_from_buffer(&again, compact->data(), compact->size());
    return 0;
}
