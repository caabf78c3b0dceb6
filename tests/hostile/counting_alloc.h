// A counting and failing allocator for the C library's malloc, calloc and
// realloc, for tests that make the Nth allocation of a call fail. libubox grows
// blob buffers with realloc and libubus allocates with malloc/calloc, so
// failing help_calloc alone would miss most allocations of a send.
//
// counting_alloc.cc defines malloc, calloc, realloc and free in the test
// executable: they win over the C library's (and the sanitizer runtime's weak
// ones) for the whole process, the shared libraries included, and forward to
// the real allocator (__libc_* in plain builds, the ASan interceptors in
// ASan builds). Only allocations made by the thread that started a watch are
// counted or failed; blocks it allocates are remembered, so the watch knows
// how many are still live whoever frees them.
#pragma once

#include <cstddef>

namespace vyn::test {

class AllocWatch {
  public:
    // Starts counting the calling thread's allocations; failAt > 0 makes the
    // failAt-th of them (1 = the next) return NULL.
    explicit AllocWatch(long failAt = 0);
    ~AllocWatch();  // stops counting; blocks stay remembered until freed
    AllocWatch(const AllocWatch &) = delete;
    AllocWatch &operator=(const AllocWatch &) = delete;

    // Stops counting and failing; live() still follows frees.
    void stop();
    long calls() const;    // allocations seen (failed ones included)
    bool injected() const; // the failAt-th allocation happened and failed
    static long live();    // blocks allocated under a watch and not yet freed
    static void forgetAll(); // drop what is remembered (after a reported leak)
};

}  // namespace vyn::test
