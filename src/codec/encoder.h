// Encoding of a message into blob buffers, split into parts when it is large.
#pragma once
#include "bus/transport.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/ubox.h"

#include "codec/blob_append.h"
#include "codec/flavour.h"
#include "internal/text.h"
#include "libvynhelper.h"

namespace vyn::codec {

// What the owner of the parts did with a buffer that reached the threshold.
enum class PartAction {
    Sent,   // the part went out: start a fresh buffer
    Keep,   // nowhere to send it: go on in the same buffer
    Abort,  // stop encoding; nothing more is written
};

// How an encoding ended.
enum class Encoded {
    Complete,     // the whole message, "MsgSize" last
    Aborted,      // partFull aborted; buf holds the part it was given
    OutOfMemory,  // an attribute could not be added: buf holds the message
                  // written so far, cut after its last whole object (or
                  // holds no storage at all when even its root failed)
};

// Starts a (new) part: initialises buf as a table and writes "objflag" and
// the "Mgh" table. False when that could not be allocated: buf then has no
// storage (a fresh buffer) or holds an empty table.
[[nodiscard]] bool startPart(blob_buf *buf, const MsgHeader &msg);

// Replaces a part that went out with a new one (startPart). When the new one
// cannot be had, the old storage stays, emptied, and false is returned.
[[nodiscard]] bool nextPart(blob_buf *buf, const MsgHeader &msg);

// The length of the message so far, and cutting it back to such a length: a
// failed add leaves the buffer as it was, but an object half written must go
// as a whole, or the receiver would read the next object's fields into it.
// The root stays at the start of the storage; nested tables end with it.
inline unsigned int rootLen(const blob_buf *buf) {
    return blob_raw_len(static_cast<const blob_attr *>(buf->buf));
}
inline void cutBack(blob_buf *buf, unsigned int len) {
    buf->head = static_cast<blob_attr *>(buf->buf);
    blob_set_raw_len(buf->head, len);
}

// Texts are sent up to their terminator. A field without one (a caller's own
// record filled to the brim) is sent cut to its width less one, as the add
// operations would have stored it, instead of reading past the field.
[[nodiscard]] bool addCutText(blob_buf *buf, const char *key, const char *text, size_t width);
void *openCutTable(blob_buf *buf, const char *name, size_t width);

template <size_t Width>
inline void *openTextTable(blob_buf *buf, const char (&name)[Width]) {
    if (fieldTextLen<Width>(name) == Width)
        return openCutTable(buf, name, Width);
    return blobmsg_open_table(buf, name);
}

// The name header of field I of the rows, built at compile time.
template <const auto &Rows, size_t I>
inline constexpr KeyHeader<constLen(Rows[I].key)> kFieldHeader{Rows[I].key};

// Appends field I of the rows as its blob attribute, the bytes
// blobmsg_add_u8, blobmsg_add_u16, blobmsg_add_u32 or blobmsg_add_field would
// write; false (nothing written) when the buffer cannot grow.
template <const auto &Rows, size_t I>
bool writeField(blob_buf *buf, const void *rec) {
    constexpr const Field &f = Rows[I];
    constexpr auto &hdr = kFieldHeader<Rows, I>.bytes;
    const char *p = static_cast<const char *>(rec) + f.offset;
    if constexpr (f.kind == FieldKind::Text) {
        const size_t textLen = fieldTextLen<f.width>(p);
        if (textLen == f.width)
            return addCutText(buf, f.key, p, f.width);
        const size_t len = textLen + 1;
        char *data = appendAttr(buf, BLOBMSG_TYPE_STRING, hdr, len);
        if (data != nullptr)
            std::memcpy(data, p, len);
        return data != nullptr;
    } else if constexpr (f.blobType == BLOBMSG_TYPE_INT8) {
        // One byte travels, whatever the member's width: its low 8 bits.
        char *data = appendAttr(buf, BLOBMSG_TYPE_INT8, hdr, 1);
        if (data != nullptr)
            *data = static_cast<char>(static_cast<uint8_t>(fieldNumber(rec, f)));
        return data != nullptr;
    } else if constexpr (f.width == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        v = cpu_to_be16(v);
        char *data = appendAttr(buf, BLOBMSG_TYPE_INT16, hdr, 2);
        if (data != nullptr)
            std::memcpy(data, &v, 2);
        return data != nullptr;
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        char *data = appendAttr(buf, BLOBMSG_TYPE_INT32, hdr, 4);
        if (data != nullptr)
            storeBe32(data, v);
        return data != nullptr;
    }
}

// False at the first field that did not go in.
template <const auto &Rows, size_t... I>
bool writeFields(blob_buf *buf, const void *rec, std::index_sequence<I...>) {
    return (writeField<Rows, I>(buf, rec) && ...);
}

template <const auto &Rows>
bool writeFields(blob_buf *buf, const void *rec) {
    return writeFields<Rows>(buf, rec, std::make_index_sequence<Rows.size()>{});
}

// The same attributes as writeFields, the bytes and growth of
// blobmsg_add_field, through one body that reads each row at run time: for
// the records whose encoding is not on the hot path of bulk messages (the
// attribute and ACS flavours, notifications, web socket daemon data), which
// then share one copy of the code instead of one per field of every table.
// False at the first field that did not go in.
[[nodiscard]] bool writeRows(blob_buf *buf, const void *rec, const Field *rows, size_t count);

template <const auto &Rows>
[[nodiscard]] bool writeRows(blob_buf *buf, const void *rec) {
    return writeRows(buf, rec, Rows.data(), Rows.size());
}

// A record's fields as its flavour encodes them: unrolled, each row's
// writer its own code, for the value flavour of bulk messages; through
// writeRows for the others.
template <class F, const auto &Rows>
bool writeRecordFields(blob_buf *buf, const void *rec) {
    if constexpr (F::kUnrolledEncoder)
        return writeFields<Rows>(buf, rec);
    else
        return writeRows<Rows>(buf, rec);
}

// Writes the object's table whole, or (when an add fails) not at all. A table
// that could not be opened is never closed: upstream libubox would write
// through the null cookie. afterItem(buf, bare) runs after each parameter,
// and once after the object's own fields when it has no parameter (bare
// true): where a polling message puts an item's timer; false from it counts
// as a failed add.
template <class F, class AfterItem>
[[nodiscard]] bool writeObject(blob_buf *buf, typename F::Obj *obj, AfterItem &&afterItem) {
    const unsigned int before = rootLen(buf);
    void *cookie = openTextTable(buf, obj->ObjName);
    if (cookie == nullptr)
        return false;
    bool ok = writeRecordFields<F, F::kObjFields>(buf, obj);
    bool anyParam = false;
    if (ok) {
        forEachParam<F>(obj, [buf, &ok, &anyParam, &afterItem](typename F::Param *param) {
            ok = writeRecordFields<F, F::kParamFields>(buf, param) && afterItem(buf, false);
            anyParam = true;
            return ok;
        });
    }
    if (ok && !anyParam)
        ok = afterItem(buf, true);
    if (!ok) {
        cutBack(buf, before);
        return false;
    }
    blobmsg_close_table(buf, cookie);
    return true;
}

template <class F>
[[nodiscard]] bool writeObject(blob_buf *buf, typename F::Obj *obj) {
    return writeObject<F>(buf, obj, [](blob_buf *, bool) { return true; });
}

// The part boundary, tested before each object: when the allocation has
// reached VYN_PART_THRESHOLD, partFull(buf) decides what happens to the part;
// after a part was sent the next one starts with the same header, and total
// gains the sent part's allocation. Complete to go on; Aborted when partFull
// aborted; OutOfMemory when the next part could not be started.
template <class PartFull>
[[nodiscard]] Encoded partBoundary(blob_buf *buf, const MsgHeader &msg, PartFull &partFull,
                                   uint32_t &total) {
    if (buf->buflen < VYN_PART_THRESHOLD)
        return Encoded::Complete;
    const uint32_t partLen = static_cast<uint32_t>(buf->buflen);
    switch (partFull(buf)) {
        case PartAction::Abort:
            return Encoded::Aborted;
        case PartAction::Sent:
            total += partLen;
            if (!nextPart(buf, msg))
                return Encoded::OutOfMemory;
            break;
        case PartAction::Keep:
            break;
    }
    return Encoded::Complete;
}

// The sink of an encoder run by a method handler: with ctx and req a full
// part goes out as a reply once the daemon has read the ones before it
// (paceReplies; a failed reply is neither retried nor reported); without them it stays and notice() tells that the message may
// be too large.
template <class Notice>
auto replySink(ubus_context *ctx, ubus_request_data *req, Notice notice) {
    return [ctx, req, notice](blob_buf *part) {
        if (ctx == nullptr || req == nullptr) {
            notice();
            return PartAction::Keep;
        }
        bus::paceReplies(ctx);
        ubus_send_reply(ctx, req, part->head);
        return PartAction::Sent;
    };
}

// Encodes msg into buf. Before each object partBoundary applies the part
// threshold: partFull(buf) decides what happens to a full part. The last
// part gets "MsgSize": the allocations of the parts sent plus the current one.
// Once an attribute cannot be added nothing more is written: the buffer keeps
// a shorter message, never one with a hole.
template <class PartFull>
[[nodiscard]] Encoded encodeMessage(blob_buf *buf, const MsgHeader &msg, PartFull &&partFull) {
    if (!startPart(buf, msg))
        return Encoded::OutOfMemory;
    uint32_t total = 0;
    Encoded result = Encoded::Complete;
    withFlavour(msg.SubOper, [&](auto flavour) {
        using F = decltype(flavour);
        auto *head = static_cast<typename F::Obj *>(msg.ObjListHead);
        if (head == nullptr)
            return;
        forEachObject<F>(head, [&](typename F::Obj *obj) {
            result = partBoundary(buf, msg, partFull, total);
            if (result != Encoded::Complete)
                return false;
            if (!writeObject<F>(buf, obj)) {
                result = Encoded::OutOfMemory;
                return false;
            }
            return true;
        });
    });
    if (result != Encoded::Complete)
        return result;
    if (blobmsg_add_u32(buf, kKeyMsgSize, total + static_cast<uint32_t>(buf->buflen)) != 0)
        return Encoded::OutOfMemory;
    return Encoded::Complete;
}

// help_objListToBlob: replies go out with ubus_send_reply when ctx and req are
// given; otherwise one buffer with an overload notice per further object.
// True when the whole message (with "MsgSize") is in buf, so that a caller
// may write more after it.
bool objListToBlob(blob_buf *buf, const MsgHeader &msg, ubus_context *ctx, ubus_request_data *req);

// help_RetStBlobMsg.
int statusReply(blob_buf *buf, int status);

}  // namespace vyn::codec
