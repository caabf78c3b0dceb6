// The indented JSON text of a message's objects and parameters, and the
// diagnostic print of a whole message.
#pragma once

#include "libvynhelper.h"

namespace vyn::json {

// help_getJsonFormat: the text in one block from help_calloc of exactly its
// length plus the terminator, or null when that cannot be allocated.
char *renderMessage(const MsgHeader &msg);

// help_printMsg.
int printMessage(const MsgHeader &msg);

}  // namespace vyn::json
