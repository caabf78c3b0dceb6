/* The comparators of avl-cmp.h. */
#include <string.h>

#include "avl-cmp.h"
#include "blob.h"

/* Both comparators order keys by their bytes alone and ignore ptr. */
int avl_strcmp(const void *k1, const void *k2, void *ptr)
{
	(void) ptr;
	return strcmp((const char *) k1, (const char *) k2);
}

int avl_blobcmp(const void *k1, const void *k2, void *ptr)
{
	size_t len1 = blob_raw_len((const struct blob_attr *) k1);
	size_t len2 = blob_raw_len((const struct blob_attr *) k2);

	(void) ptr;
	/* Stopping at the shorter length keeps memcmp from reading past either attribute. */
	return memcmp(k1, k2, len1 < len2 ? len1 : len2);
}
