// The batch-file reader over arbitrary bytes: the first two bytes are the record count the event
// claims (signed, big-endian, so negative counts and counts past 512 are tried too), the rest is
// the file.  Every
// record read is turned into the JSON text the upload function gets, so a read past a field or
// past the records shows up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"
#include "blob/blobmsg_json.h"
#include "upload/cloudpush.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int upload_num = static_cast<int16_t>(static_cast<uint16_t>(data[0] << 8 | data[1]));
    unique_fd fd(memfd_create("upload_records", MFD_CLOEXEC));
    if (!fd)
        return 0;
    size_t off = 2;
    while (off < size) {
        ssize_t n = write(fd.get(), data + off, size - off);
        if (n <= 0)
            return 0;
        off += static_cast<size_t>(n);
    }
    lseek(fd.get(), 0, SEEK_SET);
    // Exactly the buffer the program uses, so a record past it is caught.
    std::vector<upload_record> records(kUploadRecordMax);
    int got = read_upload_records(fd.get(), upload_num, records.data());
    if ((upload_num < 0 || upload_num > kUploadRecordMax) && got != -1)
        __builtin_trap();
    volatile size_t sink = 0;
    for (int i = 0; i < got; ++i) {
        json_ref obj(upload_record_json(records[static_cast<size_t>(i)]));
        if (obj)
            sink += strlen(json_object_to_json_string(obj.get()));
    }
    (void)sink;
    return 0;
}
