// Looking into received messages, time differences, and teardown of lists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libvynhelper.h"

namespace vyn::codec {

uint32_t firstInt32(const char *data, size_t len);
void dataModStat(const char *data, size_t len, DataModStat &stat);
int32_t diffTimeMs(const timeval &earlier, const timeval &later);
void delMsg(MsgHeader &msg, bool freeHead);

}  // namespace vyn::codec
