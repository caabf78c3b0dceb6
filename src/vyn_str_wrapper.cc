// C entry points: string duplication through the object-list library's allocator.
#include <cstring>

#include "libhelper.h"
#include "libvynhelper.h"

// Copies strings into memory from help_calloc and releases them through help_free under the same
// origin name. A null input or a failed allocation is logged and gives nullptr.
char *HELP_STRDUP(const char *s) noexcept {
    if (s == nullptr) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:NULL string given\n", __func__, __LINE__);
        return nullptr;
    }
    size_t n = std::strlen(s);
    char *copy = static_cast<char *>(help_calloc(1, n + 1, "vyn_str_wrapper", __LINE__));
    if (copy == nullptr) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", __func__, __LINE__);
        return nullptr;
    }
    // The extra byte carries the terminator: "abc" copies 4 bytes.
    std::memcpy(copy, s, n + 1);
    return copy;
}

int HELP_STRDUP_FREE(void *p) noexcept {
    return help_free(p, "vyn_str_wrapper", __LINE__);
}
