/* Counting allocator for the memory tests: a shared library that takes the
 * place of malloc and friends (linked into a test, or put in front of a
 * program with LD_PRELOAD) and keeps the bytes live and the highest count
 * seen. Sizes are the usable sizes of the blocks, what the process holds.
 *
 * With VYN_ALLOC_REPORT=<path> in the environment, the process writes
 * "peak <bytes>\n" to <path> when it exits. */
#ifndef VYN_TESTS_MEMORY_ALLOC_COUNT_H
#define VYN_TESTS_MEMORY_ALLOC_COUNT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes held now. */
int64_t vyn_alloc_live(void);
/* Highest value of vyn_alloc_live() since the start or the last reset. */
int64_t vyn_alloc_peak(void);
/* Starts a new peak from the bytes held now. */
void vyn_alloc_reset_peak(void);

#ifdef __cplusplus
}
#endif

#endif
