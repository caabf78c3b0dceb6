// Argument checks of the C entry points.
#pragma once

#include <initializer_list>

#include "help_log.h"

namespace vyn {

// Logs a NULL argument that the calling entry point does not allow; true when
// one of args is NULL.
inline bool missingArgument(const char *func, std::initializer_list<const void *> args) {
    for (const void *arg : args) {
        if (arg == nullptr) {
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:NULL argument\n", func, __LINE__);
            return true;
        }
    }
    return false;
}

}  // namespace vyn
