// Fuzzes help_blobToNotifyList. Guarantees checked on any input: no read
// outside the input, a new list every time, texts terminated within their
// fields, no pair without a name, ids and flags 0, and the decoded
// notification stable: encoding it and decoding that gives it back, and the
// second encoding the same bytes as the first.
#include "fuzz_support.h"

using namespace vyn::fuzz;

namespace {

struct Decoded {
    uint32_t id;
    uint8_t type;
    ParamRows rows;
    bool operator==(const Decoded &o) const { return id == o.id && type == o.type && rows == o.rows; }
};

Decoded decode(blob_attr *root) {
    NotifyList list{};
    check(help_blobToNotifyList(root, &list) == 0);
    Decoded d{list.NotifyId, list.NotifyType, rowsOf(list.ParamListHead)};
    for (const auto &row : d.rows) {
        check(!std::get<0>(row).empty());
        check(std::get<2>(row) == 0 && std::get<3>(row) == 0);
    }
    help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
    return d;
}

// Decodes root and encodes what came out.
std::vector<uint8_t> encode(blob_attr *root) {
    NotifyList list{};
    check(help_blobToNotifyList(root, &list) == 0);
    blob_buf buf{};
    check(help_notifyListToBlob(&buf, &list) == 0);
    std::vector<uint8_t> out = bytesOf(buf);
    blob_buf_free(&buf);
    help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    checkStable(data, size, decode, encode);
    return 0;
}
