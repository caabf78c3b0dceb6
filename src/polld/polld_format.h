// The polling message: a value-flavour message without "MsgSize" whose items
// (parameters, and objects without parameters) may each carry the three
// timer attributes, and the bus names and time-out of the polling daemon.
#pragma once

#include <array>
#include <cstdint>

#include "codec/flavour.h"
#include "libvynhelper.h"

namespace vyn::polld {

// The timer attributes after an item, in wire order.
constexpr std::array<Field, 3> kTimerFields{{
    VYN_FIELD(TimeInfo, unRequest_type, "rt", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(TimeInfo, unOccurrence, "oc", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(TimeInfo, unTimeOut, "to", BLOBMSG_TYPE_INT32, U32),
}};

constexpr const char kPolldObject[] = "polld";
constexpr const char kPolldMethod[] = "get";
constexpr int kPolldTimeoutMs = 3000;

// Only the value flavour travels; other SubOper values send the head alone.
inline bool carriesObjects(uint32_t subOper) {
    return help_msgFlavour(subOper) == HELP_FLAVOUR_VALUE;
}

}  // namespace vyn::polld
