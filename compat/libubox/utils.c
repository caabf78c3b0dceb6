/* calloc_a: several objects in one zeroed allocation. */
#include <stdarg.h>
#include <stdlib.h>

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
