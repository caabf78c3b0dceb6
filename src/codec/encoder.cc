// Encoding of messages and status replies.
#include "codec/encoder.h"

#include <cstdio>
#include <cstring>

#include "internal/text.h"

namespace vyn::codec {

void startPart(blob_buf *buf, const MsgHeader &msg) {
    blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(buf, kKeyObjFlag, msg.SubOper);
    void *cookie = blobmsg_open_table(buf, kKeyHeader);
    for (const Field &f : kHeaderFields)
        blobmsg_add_u32(buf, f.key, fieldNumber(&msg, f));
    blobmsg_close_table(buf, cookie);
}

// Texts are sent up to their terminator. A field without one (a caller's own
// record filled to the brim) is sent cut to its width less one, as the add
// operations would have stored it, instead of reading past the field.
template <class Use>
static auto withBoundedText(const char *text, size_t width, Use &&use) {
    size_t len = boundedLen(text, width);
    if (len < width)
        return use(text, len);
    char cut[HELP_VALUE_LEN];
    copyText(cut, width, text, width);
    return use(static_cast<const char *>(cut), width - 1);
}

void *openTextTable(blob_buf *buf, const char *name, size_t width) {
    return withBoundedText(name, width, [buf](const char *text, size_t) {
        return blobmsg_open_table(buf, text);
    });
}

void writeField(blob_buf *buf, const void *rec, const Field &f) {
    switch (f.kind) {
        case FieldKind::Text:
            withBoundedText(fieldText(rec, f), f.width, [&](const char *text, size_t len) {
                return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, f.key, text,
                                         static_cast<unsigned int>(len + 1));
            });
            break;
        case FieldKind::U16:
        case FieldKind::I16:
            blobmsg_add_u16(buf, f.key, static_cast<uint16_t>(fieldNumber(rec, f)));
            break;
        case FieldKind::U32:
        case FieldKind::I32:
            blobmsg_add_u32(buf, f.key, fieldNumber(rec, f));
            break;
    }
}

void objListToBlob(blob_buf *buf, const MsgHeader &msg, ubus_context *ctx, ubus_request_data *req) {
    bool done = encodeMessage(buf, msg, [ctx, req](blob_buf *part) {
        if (ctx == nullptr || req == nullptr) {
            std::puts(" Your Msg May Not Be Sent Due To Overload ");
            return PartAction::Keep;
        }
        // A failed reply part is neither retried nor reported.
        ubus_send_reply(ctx, req, part->head);
        return PartAction::Sent;
    });
    (void)done;  // this sink never aborts
}

int statusReply(blob_buf *buf, int status) {
    blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
    return blobmsg_add_string(buf, "ReturnStatus", status != 0 ? "Success" : "Failure");
}

}  // namespace vyn::codec
