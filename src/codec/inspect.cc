// Inspection of received messages and teardown of object lists.
#include "codec/inspect.h"

#include <cstdlib>

#include "codec/blob_view.h"
#include "codec/flavour.h"

namespace vyn::codec {

// The result is 0 both when no INT32 attribute of four or more bytes exists and when the first
// such one holds 0.
uint32_t firstInt32(const char *data, size_t len) {
    uint32_t found = 0;
    forEachAttr(data, len, [&](const AttrView &v) {
        if (v.type != BLOBMSG_TYPE_INT32 || v.len < 4)
            return true;
        found = v.u32();
        return false;
    });
    return found;
}

// A repeated name overwrites the earlier count; an absent one leaves its field in stat as the
// caller set it.
void dataModStat(const char *data, size_t len, DataModStat &stat) {
    forEachAttr(data, len, [&](const AttrView &v) {
        if (v.type != BLOBMSG_TYPE_INT32 || v.len < 4)
            return;
        if (v.named("ObjCnt"))
            stat.ObjCnt = v.u32();
        else if (v.named("PramCnt"))
            stat.PramCnt = v.u32();
    });
}

int32_t diffTimeMs(const timeval &earlier, const timeval &later) {
    // 32-bit arithmetic as on the devices, wrapping instead of overflowing.
    const uint32_t sec = static_cast<uint32_t>(later.tv_sec) - static_cast<uint32_t>(earlier.tv_sec);
    // Signed, since it may be negative: from 1.900000 to 2.100000 gives sec 1 and usec -800000, so
    // 1000 - 800 = 200 ms.
    const int32_t usec = static_cast<int32_t>(later.tv_usec) - static_cast<int32_t>(earlier.tv_usec);
    return static_cast<int32_t>(sec * 1000u + static_cast<uint32_t>(usec / 1000));
}

void delMsg(MsgHeader &msg, bool freeHead) {
    if (msg.ObjListHead != nullptr) {
        withFlavour(msg.SubOper, [&](auto flavour) {
            using F = decltype(flavour);
            auto *head = static_cast<typename F::Obj *>(msg.ObjListHead);
            // The callbacks free the record they are handed, so both walks must fetch the next
            // link before calling them.
            forEachObject<F>(head, [](typename F::Obj *obj) {
                // Parameters go first because their list is reached through obj.
                forEachParam<F>(obj, [](typename F::Param *param) {
                    list_del(&param->ParamLink);
                    std::free(param);
                });
                list_del(&obj->ObjLink);
                std::free(obj);
            });
        });
    }
    // Without freeHead the head stays allocated and still belongs to msg.
    if (freeHead) {
        std::free(msg.ObjListHead);
        msg.ObjListHead = nullptr;
    }
}

}  // namespace vyn::codec
