// Every status the library returns, named once.
#pragma once

#include "libvynhelper.h"

namespace vyn {

enum Status : int {
    kOk = VYN_STATUS_OK,
    kFailed = VYN_STATUS_FAILED,          // no connection or no object id
    kTimeout = VYN_STATUS_TIMEOUT,        // an invocation of a chunked send timed out
    kNoMemory = VYN_STATUS_NOMEM,         // the JSON text could not be allocated
    kIncomplete = VYN_STATUS_INCOMPLETE,  // an answer arrived without some of its parts
};

}  // namespace vyn
