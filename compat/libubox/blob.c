/* blob_buf building (growth, nesting, raw puts) and blob-level parsing. */
#include <stdlib.h>
#include <string.h>
#include <errno.h>

#include "blob.h"
#include "blob-priv.h"

/* A missing buffer or attribute counts as offset 0, which is how the very first blob_add places
   the root attribute before any memory exists. */
static inline int attr_to_offset(struct blob_buf *buf, struct blob_attr *attr)
{
	if (!buf->buf || !attr)
		return 0;
	return (int) ((char *) attr - (char *) buf->buf);
}

static inline struct blob_attr *offset_to_attr(struct blob_buf *buf, int offset)
{
	return (struct blob_attr *) ((char *) buf->buf + offset);
}

/* Default growth: whole 256-byte steps strictly larger than the deficit,
 * new bytes zeroed, so buflen stays a multiple of 256. */
static bool blob_buffer_grow(struct blob_buf *buf, int minlen)
{
	/* For example, a deficit of 4 adds 256 bytes and a deficit of 256 adds 512. The slack also
	   leaves room for the up to 3 pad bytes that blob_add does not count. */
	int delta = ((minlen / 256) + 1) * 256;
	void *p;

	/* The result stays in p until it is checked: when realloc fails, the old block is still valid
	   and still owned by buf. */
	p = realloc(buf->buf, (size_t) buf->buflen + (size_t) delta);
	if (!p)
		return false;

	buf->buf = p;
	memset((char *) p + buf->buflen, 0, (size_t) delta);
	buf->buflen += delta;
	return true;
}

/* Growing may move the block, so head is carried across as an offset and rebuilt. Any other
   attribute pointer held by a caller is stale afterwards. */
bool blob_buf_grow(struct blob_buf *buf, int required)
{
	int offset_head = attr_to_offset(buf, buf->head);

	if (required < 0)
		return true;
	if ((long long) buf->buflen + required > BLOB_ATTR_LEN_MASK)
		return false;
	if (!buf->grow || !buf->grow(buf, required))
		return false;

	buf->head = offset_to_attr(buf, offset_head);
	return true;
}

/* Rewrites only the length bits; the id and remaining high bits survive. The length includes the
   header but not the padding. */
void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	uint32_t v;

	memcpy(&v, &attr->id_len, sizeof(v));
	v = be32_to_cpu(v);
	v = (v & ~(uint32_t) BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK);
	v = cpu_to_be32(v);
	memcpy(&attr->id_len, &v, sizeof(v));
}

static void blob_init(struct blob_attr *attr, int id, unsigned int len)
{
	uint32_t v;

	v = ((uint32_t) id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
	v |= len & BLOB_ATTR_LEN_MASK;
	v = cpu_to_be32(v);
	memcpy(&attr->id_len, &v, sizeof(v));
}

/* Zeroes the bytes between the raw and the padded end. They may hold old content when a buffer is
   reused, and blob_attr_equal compares them. */
void blob_fill_pad(struct blob_attr *attr)
{
	size_t len = blob_pad_len(attr);
	size_t raw = blob_raw_len(attr);

	if (len > raw)
		memset((char *) attr + raw, 0, len - raw);
}

/* Places a new attribute at pos, growing the buffer when its unpadded end
 * does not fit. Does not touch the parent's length. */
static struct blob_attr *blob_add(struct blob_buf *buf, struct blob_attr *pos, int id, int payload)
{
	int offset = attr_to_offset(buf, pos);
	long long required;
	struct blob_attr *attr;

	if (payload < 0 || payload > BLOB_ATTR_LEN_MASK)
		return NULL;

	/* Computed in long long so that a large offset plus payload cannot overflow int. On an empty
	   buffer with payload 0 this is 0 + 4 + 0 - 0 = 4, which triggers the first allocation. */
	required = (long long) offset + (long long) sizeof(struct blob_attr) + payload - buf->buflen;
	if (required > 0) {
		if (required > BLOB_ATTR_LEN_MASK || !blob_buf_grow(buf, (int) required))
			return NULL;
		attr = offset_to_attr(buf, offset);
	} else {
		attr = pos;
	}

	blob_init(attr, id, (unsigned int) payload + sizeof(struct blob_attr));
	blob_fill_pad(attr);
	return attr;
}

/* Starts a new message with an empty root and keeps memory already allocated. The struct must be
   zeroed before its first use, because grow and buf are read here. */
int blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_buffer_grow;

	buf->head = (struct blob_attr *) buf->buf;
	if (blob_add(buf, (struct blob_attr *) buf->buf, id, 0) == NULL)
		return -ENOMEM;

	return 0;
}

/* The grow callback is kept, so blob_buf_init can start over on the same struct. */
void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
	struct blob_attr *attr;

	attr = blob_add(buf, blob_next(buf->head), id, payload);
	if (!attr)
		return NULL;

	/* Only the current head is extended; outer levels catch up in blob_nest_end. With an empty
	   head (4) and a 5-byte payload, the child is 9 bytes raw and 12 padded, so head becomes 16. */
	blob_set_raw_len(buf->head, (unsigned int) (blob_pad_len(buf->head) + blob_pad_len(attr)));
	return attr;
}

struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len < sizeof(struct blob_attr) || !ptr)
		return NULL;

	/* The id 0 header written here is a placeholder: the memcpy below overwrites it with the
	   header found in ptr. */
	attr = blob_add(buf, blob_next(buf->head), 0, (int) (len - sizeof(struct blob_attr)));
	if (!attr)
		return NULL;

	blob_set_raw_len(buf->head, (unsigned int) blob_pad_len(buf->head) + len);
	memcpy(attr, ptr, len);
	return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len > BLOB_ATTR_LEN_MASK)
		return NULL;

	attr = blob_new(buf, id, (int) len);
	if (!attr)
		return NULL;

	/* With a null ptr the payload space is reserved but not written. */
	if (ptr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
	/* The cookie holds the parent's offset rather than its address, since the buffer may move
	   while the nest is open. BLOB_COOKIE keeps the root's offset 0 distinct from the NULL that
	   reports failure. */
	unsigned long offset = (unsigned long) attr_to_offset(buf, buf->head) + BLOB_COOKIE;
	struct blob_attr *attr;

	attr = blob_new(buf, id, 0);
	if (!attr)
		return NULL;

	buf->head = attr;
	return (void *) offset;
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	struct blob_attr *attr;

	if (!cookie)
		return;

	attr = offset_to_attr(buf, (int) ((unsigned long) cookie - BLOB_COOKIE));
	/* The parent already counted the child's 4-byte header in blob_nest_start, so only the payload
	   is added. Nests must therefore be closed innermost first. */
	blob_set_raw_len(attr, (unsigned int) (blob_pad_len(attr) + blob_len(buf->head)));
	buf->head = attr;
}

/* Fixed sizes for integers; minimum sizes for the rest, a double included
 * (its value is the first 8 bytes). */
static const unsigned int blob_type_minlen[BLOB_ATTR_LAST] = {
	[BLOB_ATTR_STRING] = 1,
	[BLOB_ATTR_INT8] = 1,
	[BLOB_ATTR_INT16] = 2,
	[BLOB_ATTR_INT32] = 4,
	[BLOB_ATTR_INT64] = 8,
	[BLOB_ATTR_DOUBLE] = 8,
};

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	const char *data = (const char *) ptr;

	if (type < 0 || type >= BLOB_ATTR_LAST)
		return false;

	/* Relies on the integer types being consecutive in the enum. Types without a table entry have
	   minimum 0 and accept any length. */
	if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_INT64) {
		if (len != blob_type_minlen[type])
			return false;
	} else if (len < blob_type_minlen[type]) {
		return false;
	}

	/* The minimum of 1 checked above makes data[len - 1] valid. */
	if (type == BLOB_ATTR_STRING && data[len - 1] != 0)
		return false;

	return true;
}

static int blob_parse_attr(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
			   const struct blob_attr_info *info, int max)
{
	unsigned int id;
	size_t len;

	if (attr_len < sizeof(struct blob_attr))
		return 0;

	id = blob_id(attr);
	if ((int) id >= max)
		return 0;

	len = blob_raw_len(attr);
	if (len > attr_len || len < sizeof(struct blob_attr))
		return 0;

	if (info) {
		const struct blob_attr_info *ai = &info[id];

		if (ai->type < BLOB_ATTR_LAST &&
		    !blob_check_type(blob_data(attr), (unsigned int) blob_len(attr), (int) ai->type))
			return 0;
		/* Both limits are compared with the raw length, header included: a minlen of 8 asks for 4
		   payload bytes. */
		if (ai->minlen && len < ai->minlen)
			return 0;
		if (ai->maxlen && len > ai->maxlen)
			return 0;
		if (ai->validate && !ai->validate(ai, attr))
			return 0;
	}

	/* A repeated id replaces the earlier one but is counted once. */
	if (data[id]) {
		data[id] = attr;
		return 0;
	}
	data[id] = attr;
	return 1;
}

int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
			 const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	size_t len, rem;
	int found = 0;

	/* Cleared before any check, so callers see NULL for absent attributes even when parsing stops
	   early. */
	if (max > 0)
		memset(data, 0, sizeof(struct blob_attr *) * (size_t) max);
	if (!attr || attr_len < sizeof(struct blob_attr))
		return 0;

	len = blob_raw_len(attr);
	if (len > attr_len || len < sizeof(struct blob_attr))
		return 0;

	rem = blob_len(attr);
	blob_parse_walk(pos, blob_data(attr), rem)
		found += blob_parse_attr(pos, rem, data, info, max);

	return found;
}

int blob_parse(struct blob_attr *attr, struct blob_attr **data,
	       const struct blob_attr_info *info, int max)
{
	if (!attr) {
		if (max > 0)
			memset(data, 0, sizeof(struct blob_attr *) * (size_t) max);
		return 0;
	}
	/* The attribute's own length serves as the area size, so the caller must know that many bytes
	   are readable. */
	return blob_parse_untrusted(attr, blob_raw_len(attr), data, info, max);
}

/* Copies the padding too, so the source must be readable up to its padded length. The caller frees
   the result. */
struct blob_attr *blob_memdup(const struct blob_attr *attr)
{
	size_t size = blob_pad_len(attr);
	struct blob_attr *ret;

	ret = (struct blob_attr *) malloc(size);
	if (!ret)
		return NULL;

	memcpy(ret, attr, size);
	return ret;
}

bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
	if (!a1 && !a2)
		return true;
	if (!a1 || !a2)
		return false;
	if (blob_pad_len(a1) != blob_pad_len(a2))
		return false;

	/* Covers header, payload and padding, so a differing id or raw length also makes the
	   attributes unequal. */
	return !memcmp(a1, a2, blob_pad_len(a1));
}
