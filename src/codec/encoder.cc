// Encoding of messages and status replies.
#include "codec/encoder.h"

#include <cstdio>
#include <cstring>

#include "internal/status.h"
#include "internal/text.h"

namespace vyn::codec {

bool startPart(blob_buf *buf, const MsgHeader &msg) {
    if (blob_buf_init(buf, BLOBMSG_TYPE_TABLE) != 0)
        return false;
    const unsigned int empty = rootLen(buf);
    void *cookie = nullptr;
    bool ok = blobmsg_add_u32(buf, kKeyObjFlag, msg.SubOper) == 0 &&
              (cookie = blobmsg_open_table(buf, kKeyHeader)) != nullptr;
    for (const Field &f : kHeaderFields)
        ok = ok && blobmsg_add_u32(buf, f.key, fieldNumber(&msg, f)) == 0;
    if (!ok) {
        cutBack(buf, empty);
        return false;
    }
    blobmsg_close_table(buf, cookie);
    return true;
}

bool nextPart(blob_buf *buf, const MsgHeader &msg) {
    // The new part is made before the old one goes, so that a failure leaves
    // the buffer holding a valid (empty) message rather than none.
    blob_buf fresh{};
    if (!startPart(&fresh, msg)) {
        blob_buf_free(&fresh);
        (void)blob_buf_init(buf, BLOBMSG_TYPE_TABLE);  // reuses its storage: cannot fail
        return false;
    }
    blob_buf_free(buf);
    *buf = fresh;
    return true;
}

bool addCutText(blob_buf *buf, const char *key, const char *text, size_t width) {
    char cut[HELP_VALUE_LEN];
    static_assert(sizeof(cut) >= HELP_NAME_LEN, "the widest text field fits");
    width = width < sizeof(cut) ? width : sizeof(cut);
    copyText(cut, width, text, width);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, key, cut, static_cast<unsigned int>(width)) == 0;
}

bool writeRows(blob_buf *buf, const void *rec, const Field *rows, size_t count) {
    for (const Field *f = rows; f != rows + count; ++f) {
        int status;
        if (f->kind == FieldKind::Text) {
            const char *text = fieldText(rec, *f);
            const size_t len = strnlen(text, f->width);
            if (len == f->width) {
                if (!addCutText(buf, f->key, text, f->width))
                    return false;
                continue;
            }
            status = blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, f->key, text, static_cast<unsigned int>(len + 1));
        } else if (f->blobType == BLOBMSG_TYPE_INT8) {
            status = blobmsg_add_u8(buf, f->key, static_cast<uint8_t>(fieldNumber(rec, *f)));
        } else if (f->width == 2) {
            status = blobmsg_add_u16(buf, f->key, static_cast<uint16_t>(fieldNumber(rec, *f)));
        } else {
            status = blobmsg_add_u32(buf, f->key, fieldNumber(rec, *f));
        }
        if (status != 0)
            return false;
    }
    return true;
}

void *openCutTable(blob_buf *buf, const char *name, size_t width) {
    char cut[HELP_NAME_LEN];
    width = width < sizeof(cut) ? width : sizeof(cut);
    copyText(cut, width, name, width);
    return blobmsg_open_table(buf, cut);
}

bool objListToBlob(blob_buf *buf, const MsgHeader &msg, ubus_context *ctx, ubus_request_data *req) {
    // Whatever the outcome help_objListToBlob returns 0: a message that ran
    // out of memory stays in buf shorter, without a hole.
    const Encoded done = encodeMessage(buf, msg, replySink(ctx, req, [] {
        std::puts(" Your Msg May Not Be Sent Due To Overload ");
    }));
    return done == Encoded::Complete;
}

int statusReply(blob_buf *buf, int status) {
    if (blob_buf_init(buf, BLOBMSG_TYPE_TABLE) != 0)
        return kFailed;  // not even the root could be allocated
    return blobmsg_add_string(buf, "ReturnStatus", status != 0 ? "Success" : "Failure");
}

}  // namespace vyn::codec
