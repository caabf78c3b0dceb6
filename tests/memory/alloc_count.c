/* Counting allocator (alloc_count.h): every allocation call goes to glibc's
 * own functions; the usable size of each block is added to the live count
 * and taken off again when the block goes back. */
#define _GNU_SOURCE
#include "alloc_count.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Replaces the C allocation functions for a whole process. The allocating calls get their block
   from the glibc entry points named here and pass it through counted(), which adds its size to the
   live total and raises the peak; free() takes the size off first, and realloc() does both. The
   two totals are atomics shared by all threads, and a destructor writes the peak to a file if the
   environment names one. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t align, size_t size);
extern void __libc_free(void *p);

static _Atomic int64_t live_bytes;
static _Atomic int64_t peak_bytes;

static void *counted(void *p)
{
	if (p != NULL) {
		/* fetch_add returns the total before the addition, so the size is added once more: 100
		   live plus a 24-byte block gives 124. */
		int64_t now = atomic_fetch_add(&live_bytes, (int64_t)malloc_usable_size(p)) +
			      (int64_t)malloc_usable_size(p);
		int64_t peak = atomic_load(&peak_bytes);

		/* A failed exchange reloads peak, so the loop also ends once another thread has stored a
		   peak at least as high. */
		while (now > peak && !atomic_compare_exchange_weak(&peak_bytes, &peak, now))
			;
	}
	return p;
}

static void uncount(void *p)
{
	if (p != NULL)
		atomic_fetch_sub(&live_bytes, (int64_t)malloc_usable_size(p));
}

void *malloc(size_t size)
{
	return counted(__libc_malloc(size));
}

void *calloc(size_t n, size_t size)
{
	return counted(__libc_calloc(n, size));
}

void *realloc(void *p, size_t size)
{
	/* Taken before the call, since p may be gone after it. */
	size_t before = p != NULL ? malloc_usable_size(p) : 0;
	void *q = __libc_realloc(p, size);

	/* A failed realloc leaves the old block; realloc(p, 0) frees it. */
	if (q == NULL && (size != 0 || p == NULL))
		return NULL;
	/* Old size off before new size on: growing 100 bytes to 300 never shows up as 400 in the peak. */
	atomic_fetch_sub(&live_bytes, (int64_t)before);
	return counted(q);
}

void free(void *p)
{
	/* The size can only be read while the block is still allocated. */
	uncount(p);
	__libc_free(p);
}

void *memalign(size_t align, size_t size)
{
	return counted(__libc_memalign(align, size));
}

void *aligned_alloc(size_t align, size_t size)
{
	return counted(__libc_memalign(align, size));
}

int posix_memalign(void **out, size_t align, size_t size)
{
	void *p;

	/* Only powers of two pass the mask: 24 & 23 is 16, 16 & 15 is 0. */
	if (align < sizeof(void *) || (align & (align - 1)) != 0)
		return EINVAL;
	p = counted(__libc_memalign(align, size));
	if (p == NULL)
		return ENOMEM;
	*out = p;
	return 0;
}

void *valloc(size_t size)
{
	return counted(__libc_memalign((size_t)sysconf(_SC_PAGESIZE), size));
}

int64_t vyn_alloc_live(void)
{
	return atomic_load(&live_bytes);
}

int64_t vyn_alloc_peak(void)
{
	return atomic_load(&peak_bytes);
}

void vyn_alloc_reset_peak(void)
{
	atomic_store(&peak_bytes, atomic_load(&live_bytes));
}

__attribute__((destructor)) static void report_peak(void)
{
	const char *path = getenv("VYN_ALLOC_REPORT");
	char line[64];
	int fd, n;

	if (path == NULL || *path == '\0')
		return;
	fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	n = snprintf(line, sizeof(line), "peak %lld\n", (long long)vyn_alloc_peak());
	if (n > 0 && write(fd, line, (size_t)n) != n)
		n = -1;
	close(fd);
}
