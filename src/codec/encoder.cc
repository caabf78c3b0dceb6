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

void addCutText(blob_buf *buf, const char *key, const char *text, size_t width) {
    char cut[HELP_VALUE_LEN];
    static_assert(sizeof(cut) >= HELP_NAME_LEN, "the widest text field fits");
    width = width < sizeof(cut) ? width : sizeof(cut);
    copyText(cut, width, text, width);
    blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, key, cut, static_cast<unsigned int>(width));
}

void *openCutTable(blob_buf *buf, const char *name, size_t width) {
    char cut[HELP_NAME_LEN];
    width = width < sizeof(cut) ? width : sizeof(cut);
    copyText(cut, width, name, width);
    return blobmsg_open_table(buf, cut);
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
