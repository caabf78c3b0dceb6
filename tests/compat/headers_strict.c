/* Compiled as strict C99 (-pedantic, warnings as errors) with the POSIX
 * declarations uloop.h needs, as a C caller of libubox builds: the compat
 * headers must be clean when merely included, and their inline helpers
 * usable. */
#define _POSIX_C_SOURCE 200809L

#include <libubox/utils.h>
#include <libubox/list.h>
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>

int compat_strict_count_children(struct blob_attr *attr);

/* Counts the children of a container with the iteration macro. */
int compat_strict_count_children(struct blob_attr *attr)
{
	struct blob_attr *pos;
	int rem;
	int n = 0;

	blobmsg_for_each_attr(pos, attr, rem)
		n++;
	return n;
}

struct blob_attr *compat_strict_copy(const struct blob_attr *attr);
const char *compat_strict_string(const struct blob_attr *attr);

/* A const blob is copied and read without a cast, as with upstream's. */
struct blob_attr *compat_strict_copy(const struct blob_attr *attr)
{
	return blob_memdup(attr);
}

const char *compat_strict_string(const struct blob_attr *attr)
{
	return blob_get_string(attr);
}
