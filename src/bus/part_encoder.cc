/*
 * Walks the message's object list with a cursor kept between calls, building each part in the same
 * buffer. Only a pointer to the message is held, so it and its list must stay alive and unchanged
 * until the last part is made.
 */
#include "bus/part_encoder.h"

#include <cstddef>

#include "codec/encoder.h"

namespace vyn::bus {

PartEncoder::~PartEncoder() {
    if (buf_.buf != nullptr)
        blob_buf_free(&buf_);
}

PartEncoder::Fill PartEncoder::begin(const MsgHeader &msg) {
    msg_ = &msg;
    total_ = 0;
    cursor_ = nullptr;
    withFlavour(msg.SubOper, [&](auto flavour) {
        using F = decltype(flavour);
        auto *head = static_cast<typename F::Obj *>(msg.ObjListHead);
        if (head != nullptr)
            cursor_ = head->ObjLink.next;
    });
    return codec::startPart(&buf_, msg) ? fill() : Fill::OutOfMemory;
}

PartEncoder::Fill PartEncoder::fill() {
    Fill result = Fill::Last;
    withFlavour(msg_->SubOper, [&](auto flavour) {
        using F = decltype(flavour);
        using Obj = typename F::Obj;
        auto *head = static_cast<Obj *>(msg_->ObjListHead);
        // Without a list head the result stays Last: a single part with no objects.
        if (head == nullptr || cursor_ == nullptr)
            return;
        for (; cursor_ != &head->ObjLink; cursor_ = cursor_->next) {
            // Tested before each object, so a part may overshoot by its last object, and Part
            // means at least one object remains.
            if (buf_.buflen >= VYN_PART_THRESHOLD) {
                result = Fill::Part;
                return;
            }
            auto *obj = reinterpret_cast<Obj *>(const_cast<char *>(
                reinterpret_cast<const char *>(cursor_) - offsetof(Obj, ObjLink)));
            if (!codec::writeObject<F>(&buf_, obj)) {
                result = Fill::OutOfMemory;
                return;
            }
        }
    });
    // Sums allocated sizes, not payload, read before this field can grow the buffer: total_ 70000
    // and buflen 512 give 70512.
    if (result == Fill::Last &&
        blobmsg_add_u32(&buf_, kKeyMsgSize, total_ + static_cast<uint32_t>(buf_.buflen)) != 0)
        result = Fill::OutOfMemory;
    return result;
}

PartEncoder::Fill PartEncoder::next() {
    total_ += static_cast<uint32_t>(buf_.buflen);
    return codec::nextPart(&buf_, *msg_) ? fill() : Fill::OutOfMemory;
}

}  // namespace vyn::bus
