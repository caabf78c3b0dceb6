// Encoding of a message into blob buffers, split into parts when it is large.
#pragma once

#include <cstdint>

#include <libubox/blobmsg.h>

#include "codec/flavour.h"
#include "libvynhelper.h"

namespace vyn::codec {

// What the owner of the parts did with a buffer that reached the threshold.
enum class PartAction {
    Sent,   // the part went out: start a fresh buffer
    Keep,   // nowhere to send it: go on in the same buffer
    Abort,  // stop encoding; nothing more is written
};

// Starts a (new) part: initialises buf as a table and writes "objflag" and
// the "Mgh" table.
void startPart(blob_buf *buf, const MsgHeader &msg);

// Appends a table with a text field's content as its name.
void *openTextTable(blob_buf *buf, const char *name, size_t width);
// Appends one field of a record as its blob attribute.
void writeField(blob_buf *buf, const void *rec, const Field &f);

template <class F>
void writeObject(blob_buf *buf, typename F::Obj *obj) {
    void *cookie = openTextTable(buf, obj->ObjName, sizeof(obj->ObjName));
    for (const Field &f : F::kObjFields)
        writeField(buf, obj, f);
    forEachParam<F>(obj, [buf](typename F::Param *param) {
        for (const Field &f : F::kParamFields)
            writeField(buf, param, f);
    });
    blobmsg_close_table(buf, cookie);
}

// Encodes msg into buf. Before each object, when the allocation has reached
// VYN_PART_THRESHOLD, partFull(buf) decides what happens to the part. The last
// part gets "MsgSize": the allocations of the parts sent plus the current one.
// Returns false when partFull aborted (buf then holds the unsent part).
template <class PartFull>
[[nodiscard]] bool encodeMessage(blob_buf *buf, const MsgHeader &msg, PartFull &&partFull) {
    startPart(buf, msg);
    uint32_t total = 0;
    bool aborted = false;
    withFlavour(msg.SubOper, [&](auto flavour) {
        using F = decltype(flavour);
        auto *head = static_cast<typename F::Obj *>(msg.ObjListHead);
        if (head == nullptr)
            return;
        forEachObject<F>(head, [&](typename F::Obj *obj) {
            if (aborted)
                return;
            if (buf->buflen >= VYN_PART_THRESHOLD) {
                const uint32_t partLen = static_cast<uint32_t>(buf->buflen);
                switch (partFull(buf)) {
                    case PartAction::Abort:
                        aborted = true;
                        return;
                    case PartAction::Sent:
                        total += partLen;
                        blob_buf_free(buf);
                        *buf = blob_buf{};
                        startPart(buf, msg);
                        break;
                    case PartAction::Keep:
                        break;
                }
            }
            writeObject<F>(buf, obj);
        });
    });
    if (aborted)
        return false;
    blobmsg_add_u32(buf, kKeyMsgSize, total + static_cast<uint32_t>(buf->buflen));
    return true;
}

// help_objListToBlob: replies go out with ubus_send_reply when ctx and req are
// given; otherwise one buffer with an overload notice per further object.
void objListToBlob(blob_buf *buf, const MsgHeader &msg, ubus_context *ctx, ubus_request_data *req);

// help_RetStBlobMsg.
int statusReply(blob_buf *buf, int status);

}  // namespace vyn::codec
