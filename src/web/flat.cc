// Conversion between flat parameter-list messages and bare parameter lists.
#include "web/flat.h"

#include <array>
#include <cstdlib>

#include "codec/attr_number.h"
#include "codec/blob_view.h"
#include "internal/number_text.h"
#include "internal/status.h"
#include "internal/text.h"

namespace vyn::web {
namespace {

constexpr const char kFunc[] = "help_constructBlobMessageFromParamList";

// ParamFlag is the value's type marker: the blob type of each marker.
constexpr std::array<unsigned, 2> kFlagTypes{{BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_STRING}};
constexpr uint32_t kFlagInteger = 0;
constexpr uint32_t kFlagString = 1;
static_assert(kFlagTypes[kFlagInteger] == BLOBMSG_TYPE_INT32 &&
              kFlagTypes[kFlagString] == BLOBMSG_TYPE_STRING, "markers index their types");

// atoi as glibc does it on 64-bit systems, on every target: the text read as
// a 64-bit integer (strtoll: leading blanks, a sign, digits; saturated at the
// 64-bit range) and cut to its low 32 bits, so "4294967296" is 0 whatever the
// width of long. atoi itself is undefined on out-of-range text, and strtol
// saturates at 2^31 - 1 where long has 32 bits.
int32_t textToInt(const char *text) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text, nullptr, 10)));
}

int finish(int result) {
    HELP_LOG(INFO, "libvynhelper{%s, %d}:help_constructBlobMessageFromParamList returned with %d \n",
             kFunc, __LINE__, result);
    return result;
}

}  // namespace

void paramListFromBlob(const char *data, size_t len, ParamList *head) {
    codec::forEachAttr(data, len, [head](const codec::AttrView &v) {
        char name[HELP_NAME_LEN];
        char value[HELP_VALUE_LEN];
        uint32_t n = 0;
        if (v.type == kFlagTypes[kFlagString]) {
            copyText(value, v.data, v.len);
        } else if (v.type == kFlagTypes[kFlagInteger] && codec::attrNumber(v, n)) {
            *writeDecimal(value, static_cast<int32_t>(n)) = '\0';
        } else {
            return;
        }
        copyText(name, v.name, v.nameLen);
        help_paramListOnly(head, name, 0, value,
                           v.type == kFlagTypes[kFlagString] ? kFlagString : kFlagInteger);
    });
}

int blobMessageFromParamList(blob_buf *buf, ParamList *head) {
    HELP_LOG(INFO, "libvynhelper{%s, %d}:Entered help_constructBlobMessageFromParamList\n", kFunc,
             __LINE__);
    if (buf == nullptr || head == nullptr) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:NULL argument\n", kFunc, __LINE__);
        return finish(kFailed);
    }
    if (blob_buf_init(buf, 0) < 0) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:blob message initialization has failed\n", kFunc,
                 __LINE__);
        return finish(kFailed);
    }
    int result = kOk;
    codec::forEachListedParam(head, [&](ParamList *p) {
        // The records may be the caller's own: never read past a field.
        char name[HELP_NAME_LEN];
        char value[HELP_VALUE_LEN];
        copyText(name, p->ParamName, sizeof p->ParamName);
        copyText(value, p->ParamValue, sizeof p->ParamValue);
        // An attribute that did not go in ends the message: the ones after it
        // would leave a hole where it belongs.
        if (p->ParamFlag == kFlagInteger) {
            if (blobmsg_add_u32(buf, name, static_cast<uint32_t>(textToInt(value))) < 0) {
                HELP_LOG(ERROR, "libvynhelper{%s, %d}:Adding integer to blob message has failed\n",
                         kFunc, __LINE__);
                result = kFailed;
                return false;
            }
            return true;
        }
        if (p->ParamFlag != kFlagString) {
            result = kFailed;
            return false;
        }
        if (blobmsg_add_string(buf, name, value) < 0) {
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:Adding string to blob message has failed\n",
                     kFunc, __LINE__);
            result = kFailed;
            return false;
        }
        return true;
    });
    return finish(result);
}

}  // namespace vyn::web
