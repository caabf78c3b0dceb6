// Fuzzes help_constructParamListFromBlob. Guarantees checked on any input:
// no read outside the input, texts terminated within their fields, ids 0,
// flags 0 or 1 with the integers' texts in canonical decimal, and the list
// stable: help_constructBlobMessageFromParamList writes it (result 0), that
// reads back to the same list, and writing that gives the same bytes.
#include <cerrno>

#include "fuzz_support.h"

using namespace vyn::fuzz;

namespace {

ParamRows readRows(blob_attr *root) {
    ParamList *head = HELP_CREATE_PARAM();
    check(help_constructParamListFromBlob(root, head) == 0);
    ParamRows rows = rowsOf(head);
    help_delParam(head, HELP_DELPARAM_ALL);
    for (const auto &row : rows) {
        check(std::get<2>(row) == 0);
        const uint32_t flag = std::get<3>(row);
        check(flag == 0 || flag == 1);
        if (flag == 0) {
            const std::string &text = std::get<1>(row);
            char *end = nullptr;
            errno = 0;
            const long v = std::strtol(text.c_str(), &end, 10);
            check(errno == 0 && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX);
            check(std::to_string(v) == text);
        }
    }
    return rows;
}

std::vector<uint8_t> writeBack(blob_attr *root) {
    ParamList *head = HELP_CREATE_PARAM();
    check(help_constructParamListFromBlob(root, head) == 0);
    blob_buf buf{};
    check(help_constructBlobMessageFromParamList(&buf, head) == 0);
    std::vector<uint8_t> out = bytesOf(buf);
    blob_buf_free(&buf);
    help_delParam(head, HELP_DELPARAM_ALL);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    checkStable(data, size, readRows, writeBack);
    return 0;
}
