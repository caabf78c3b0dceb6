/* calloc_a: several objects in one zeroed allocation; mirrored ring
 * buffers; mkdir_p. */
#include <sys/mman.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "utils.h"

/* Every object after the first starts at a multiple of this. */
#define CALLOC_A_ALIGN sizeof(void *)

/* Adds len, rounded up to the alignment, to *total; false on overflow. */
static bool add_aligned(size_t *total, size_t len)
{
	size_t padded = len + (CALLOC_A_ALIGN - 1);

	if (padded < len)
		return false;
	padded &= ~(CALLOC_A_ALIGN - 1);
	if (*total + padded < *total)
		return false;
	*total += padded;
	return true;
}

void *__calloc_a(size_t len, ...)
{
	va_list ap;
	size_t total = 0;
	void **addr;
	char *block;

	if (!add_aligned(&total, len))
		return NULL;
	va_start(ap, len);
	while ((addr = va_arg(ap, void **)) != NULL) {
		if (!add_aligned(&total, va_arg(ap, size_t))) {
			va_end(ap);
			return NULL;
		}
	}
	va_end(ap);

	block = calloc(1, total ? total : 1);
	if (!block)
		return NULL;

	total = 0;
	add_aligned(&total, len);
	va_start(ap, len);
	while ((addr = va_arg(ap, void **)) != NULL) {
		*addr = block + total;
		add_aligned(&total, va_arg(ap, size_t));
	}
	va_end(ap);
	return block;
}

void *cbuf_alloc(unsigned int order)
{
	char path[] = "/tmp/cbuf-XXXXXX";
	unsigned long size = cbuf_size((int) order);
	char *area = NULL;
	int fd;

	if (order >= sizeof(unsigned long) * 8 - 1)
		return NULL;

	/* Two views of one unlinked file, side by side in a reserved range. */
	fd = mkstemp(path);
	if (fd < 0)
		return NULL;
	unlink(path);
	if (ftruncate(fd, (off_t) size) == 0) {
		area = mmap(NULL, size * 2, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (area == MAP_FAILED) {
			area = NULL;
		} else if (mmap(area, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != area ||
			   mmap(area + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) !=
				   area + size) {
			munmap(area, size * 2);
			area = NULL;
		}
	}
	close(fd);
	return area;
}

void cbuf_free(void *ptr, unsigned int order)
{
	if (ptr)
		munmap(ptr, cbuf_size((int) order) * 2);
}

int mkdir_p(char *dir, mode_t mask)
{
	char *slash;
	int ret, saved;

	if (mkdir(dir, mask) == 0 || errno == EEXIST)
		return 0;
	if (errno != ENOENT)
		return -1;

	slash = strrchr(dir, '/');
	if (!slash || slash == dir)
		return -1;

	*slash = 0;
	ret = mkdir_p(dir, mask);
	saved = errno;
	*slash = '/';
	if (ret) {
		errno = saved;
		return -1;
	}

	return mkdir(dir, mask) == 0 || errno == EEXIST ? 0 : -1;
}
