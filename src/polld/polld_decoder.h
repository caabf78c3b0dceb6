// Decoding of polling messages into a message record and a timer list.
#pragma once

#include <cstddef>

#include "libvynhelper.h"

namespace vyn::polld {

// The walk's process-wide states: the position in an object table (0..7),
// in "Mgh" (1..5) and in a timer triple (4..6 after an object's numbers,
// 8..10 after a parameter). Every decode starts them afresh.
extern unsigned nPolldObjParamCount;
extern unsigned nPolldMsgHeaderCount;
extern unsigned nPolldTimerCount;

// help_blobToObjListPolld on the value area [data, data + len) of a message,
// with msg's SubOper, list head and the timer list already checked.
void blobToObjListPolld(const char *data, size_t len, MsgHeader &msg, TimeInfo &timers);

}  // namespace vyn::polld
