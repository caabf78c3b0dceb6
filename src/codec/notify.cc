// Encoding and decoding of notify messages. The decoder reads numbers by
// their type and strings by their order, never by name, and copies every
// text with a bound.
#include "codec/notify.h"

#include "codec/attr_number.h"
#include "codec/blob_view.h"
#include "codec/encoder.h"
#include "internal/text.h"

namespace vyn::codec {

bool notifyListToBlob(blob_buf *buf, const NotifyList &list) {
    // Without a root (no memory) there is nothing to add to.
    if (blob_buf_init(buf, BLOBMSG_TYPE_TABLE) < 0)
        return false;
    // Nothing is written after an add that failed: the receiver pairs names
    // and values by their order, so a hole would shift every later pair.
    if (!writeRows<kNotifyFields>(buf, &list))
        return false;
    if (list.ParamListHead == nullptr)
        return true;
    bool whole = true;
    forEachListedParam(list.ParamListHead, [buf, &whole](ParamList *p) {
        const unsigned int before = rootLen(buf);
        if (writeRows<kNotifyParamFields>(buf, p))
            return true;
        cutBack(buf, before);  // a name without its value must not go out
        whole = false;
        return false;
    });
    return whole;
}

void blobToNotifyList(const char *data, size_t len, NotifyList &list) {
    ParamList *head = HELP_CREATE_PARAM();
    char name[HELP_NAME_LEN] = "";
    char value[HELP_VALUE_LEN] = "";
    bool namePending = false;
    if (data != nullptr) {
        forEachAttr(data, len, [&](const AttrView &v) {
            if (v.type == BLOBMSG_TYPE_STRING) {
                if (!namePending) {
                    copyText(name, v.data, v.len);
                    namePending = true;
                    return;
                }
                copyText(value, v.data, v.len);
                namePending = false;
                // A pair without a name is dropped; so is every pair when
                // there is no list to hold it.
                if (name[0] != '\0' && head != nullptr)
                    help_paramListOnly(head, name, 0, value, 0);
                return;
            }
            uint32_t n = 0;
            if (!attrNumber(v, n))
                return;
            for (const Field &f : kNotifyFields)
                if (f.blobType == v.type)
                    setFieldNumber(&list, f, n);
        });
    }
    list.ParamListHead = head;
}

}  // namespace vyn::codec
