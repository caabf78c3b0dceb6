/* Shared by the bundled blob and blobmsg parsers only; not installed. */
#ifndef __LIBUBOX_BLOB_PRIV_H
#define __LIBUBOX_BLOB_PRIV_H

#include "blob.h"

/*
 * The parsers' walk, which gives what upstream's parsers give: an attribute
 * whose length is 1 to 3 (padded to the 4 bytes of a header) is still
 * visited, and the parser's own check decides (blob_parse passes over it and
 * goes on, blobmsg_parse refuses the area), where __blob_for_each_attr would
 * end there quietly. A length of 0 ends the walk.
 */
#define blob_parse_walk(pos, data, rem)						\
	for (pos = (struct blob_attr *) (data);					\
	     (rem) >= sizeof(struct blob_attr) &&				\
	     blob_pad_len(pos) >= sizeof(struct blob_attr) &&			\
	     blob_pad_len(pos) <= (rem);					\
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
