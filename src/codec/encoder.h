// Encoding of a message into blob buffers, split into parts when it is large.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/ubox.h"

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

// Texts are sent up to their terminator. A field without one (a caller's own
// record filled to the brim) is sent cut to its width less one, as the add
// operations would have stored it, instead of reading past the field.
void addCutText(blob_buf *buf, const char *key, const char *text, size_t width);
void *openCutTable(blob_buf *buf, const char *name, size_t width);

inline void addText(blob_buf *buf, const char *key, const char *text, size_t width) {
    const void *end = std::memchr(text, '\0', width);
    if (end == nullptr)
        return addCutText(buf, key, text, width);
    const size_t len = static_cast<size_t>(static_cast<const char *>(end) - text);
    blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, key, text, static_cast<unsigned int>(len + 1));
}

inline void *openTextTable(blob_buf *buf, const char *name, size_t width) {
    if (std::memchr(name, '\0', width) == nullptr)
        return openCutTable(buf, name, width);
    return blobmsg_open_table(buf, name);
}

// Appends field I of the rows as its blob attribute; the row is known at
// compile time, so each field is one direct blobmsg call.
template <const auto &Rows, size_t I>
void writeField(blob_buf *buf, const void *rec) {
    constexpr const Field &f = Rows[I];
    const char *p = static_cast<const char *>(rec) + f.offset;
    if constexpr (f.kind == FieldKind::Text) {
        addText(buf, f.key, p, f.width);
    } else if constexpr (f.blobType == BLOBMSG_TYPE_INT8) {
        // One byte travels, whatever the member's width: its low 8 bits.
        blobmsg_add_u8(buf, f.key, static_cast<uint8_t>(fieldNumber(rec, f)));
    } else if constexpr (f.width == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        blobmsg_add_u16(buf, f.key, v);
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        blobmsg_add_u32(buf, f.key, v);
    }
}

template <const auto &Rows, size_t... I>
void writeFields(blob_buf *buf, const void *rec, std::index_sequence<I...>) {
    (writeField<Rows, I>(buf, rec), ...);
}

template <const auto &Rows>
void writeFields(blob_buf *buf, const void *rec) {
    writeFields<Rows>(buf, rec, std::make_index_sequence<Rows.size()>{});
}

template <class F>
void writeObject(blob_buf *buf, typename F::Obj *obj) {
    void *cookie = openTextTable(buf, obj->ObjName, sizeof(obj->ObjName));
    writeFields<F::kObjFields>(buf, obj);
    forEachParam<F>(obj, [buf](typename F::Param *param) { writeFields<F::kParamFields>(buf, param); });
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
            if (buf->buflen >= VYN_PART_THRESHOLD) {
                const uint32_t partLen = static_cast<uint32_t>(buf->buflen);
                switch (partFull(buf)) {
                    case PartAction::Abort:
                        aborted = true;
                        return false;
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
            return true;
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
