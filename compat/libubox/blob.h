/* Plain blob attributes: a big-endian header word (id, length) followed by a
 * payload padded to 4 bytes, and struct blob_buf to build nested messages. */
#ifndef _BLOB_H__
#define _BLOB_H__

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <errno.h>

#include "utils.h"

/* Added to the parent's offset so that a valid nesting cookie is never NULL. */
#define BLOB_COOKIE		0x01234567

enum {
	BLOB_ATTR_UNSPEC,
	BLOB_ATTR_NESTED,
	BLOB_ATTR_BINARY,
	BLOB_ATTR_STRING,
	BLOB_ATTR_INT8,
	BLOB_ATTR_INT16,
	BLOB_ATTR_INT32,
	BLOB_ATTR_INT64,
	BLOB_ATTR_DOUBLE,
	BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK	0x7f000000
#define BLOB_ATTR_ID_SHIFT	24
#define BLOB_ATTR_LEN_MASK	0x00ffffff
#define BLOB_ATTR_ALIGN		4
#define BLOB_ATTR_EXTENDED	0x80000000

struct blob_attr {
	uint32_t id_len;	/* big-endian: extended bit, id, raw length */
	char data[];
} __packed;

/* Per-id checks for blob_parse: type is a BLOB_ATTR_* (BLOB_ATTR_LAST or more
 * disables the type check), minlen/maxlen bound the raw length, the 4-byte
 * header included (0 = no bound). */
struct blob_attr_info {
	unsigned int type;
	unsigned int minlen;
	unsigned int maxlen;
	bool (*validate)(const struct blob_attr_info *, struct blob_attr *);
};

struct blob_buf {
	struct blob_attr *head;		/* root or innermost open container */
	bool (*grow)(struct blob_buf *buf, int minlen);
	int buflen;			/* bytes allocated at buf */
	void *buf;
};

/* Payload start of an attribute. */
static inline void *blob_data(const struct blob_attr *attr)
{
	return (void *) attr->data;
}

static inline uint32_t __blob_hdr(const struct blob_attr *attr)
{
	uint32_t v;

	memcpy(&v, &attr->id_len, sizeof(v));
	return be32_to_cpu(v);
}

static inline unsigned int blob_id(const struct blob_attr *attr)
{
	return (__blob_hdr(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const struct blob_attr *attr)
{
	return !!(__blob_hdr(attr) & BLOB_ATTR_EXTENDED);
}

/* Header word plus payload, without trailing padding. */
static inline size_t blob_raw_len(const struct blob_attr *attr)
{
	return __blob_hdr(attr) & BLOB_ATTR_LEN_MASK;
}

/* Payload length; 0 for a malformed header shorter than itself. */
static inline size_t blob_len(const struct blob_attr *attr)
{
	size_t len = blob_raw_len(attr);

	return len < sizeof(struct blob_attr) ? 0 : len - sizeof(struct blob_attr);
}

/* Space the attribute occupies: raw length rounded up to 4. */
static inline size_t blob_pad_len(const struct blob_attr *attr)
{
	size_t len = blob_raw_len(attr);

	return (len + BLOB_ATTR_ALIGN - 1) & ~(size_t) (BLOB_ATTR_ALIGN - 1);
}

static inline struct blob_attr *blob_next(const struct blob_attr *attr)
{
	return (struct blob_attr *) ((char *) attr + blob_pad_len(attr));
}

static inline uint8_t blob_get_u8(const struct blob_attr *attr)
{
	return *(const uint8_t *) attr->data;
}

static inline uint16_t blob_get_u16(const struct blob_attr *attr)
{
	uint16_t v;

	memcpy(&v, attr->data, sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t blob_get_u32(const struct blob_attr *attr)
{
	uint32_t v;

	memcpy(&v, attr->data, sizeof(v));
	return be32_to_cpu(v);
}

/* 64-bit values are only 4-aligned: read as two big-endian halves. */
static inline uint64_t blob_get_u64(const struct blob_attr *attr)
{
	uint32_t v[2];

	memcpy(v, attr->data, sizeof(v));
	return ((uint64_t) be32_to_cpu(v[0]) << 32) | be32_to_cpu(v[1]);
}

static inline int8_t blob_get_int8(const struct blob_attr *attr)
{
	return (int8_t) blob_get_u8(attr);
}

static inline int16_t blob_get_int16(const struct blob_attr *attr)
{
	return (int16_t) blob_get_u16(attr);
}

static inline int32_t blob_get_int32(const struct blob_attr *attr)
{
	return (int32_t) blob_get_u32(attr);
}

static inline int64_t blob_get_int64(const struct blob_attr *attr)
{
	return (int64_t) blob_get_u64(attr);
}

static inline const char *blob_get_string(const struct blob_attr *attr)
{
	return attr->data;
}

/* Returns 0, or -ENOMEM. Keeps an existing allocation; writes an empty root
 * attribute with the given id. */
int blob_buf_init(struct blob_buf *buf, int id);
/* Frees the allocation; the buffer may be initialised again. */
void blob_buf_free(struct blob_buf *buf);
/* Makes room for `required` more bytes, at least one growth step even for 0
 * (false past the 24-bit limit). */
bool blob_buf_grow(struct blob_buf *buf, int required);

void blob_fill_pad(struct blob_attr *attr);
void blob_set_raw_len(struct blob_attr *attr, unsigned int len);
bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2);
/* True when len payload bytes at ptr are valid for BLOB_ATTR_* type. */
bool blob_check_type(const void *ptr, unsigned int len, int type);

/* Appends an attribute with `payload` bytes (uninitialised except padding)
 * after head's padded end; NULL when the buffer cannot grow. Any add may move
 * the buffer, so earlier attribute pointers become invalid. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload);
/* blob_new plus a copy of len bytes from ptr (no copy when ptr is NULL). */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);
/* Appends len bytes of already encoded attributes. */
struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len);

/* Opens a nested attribute; returns a cookie for blob_nest_end, NULL on failure. */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

/* Copy of attr (padded length) with malloc; caller frees. */
struct blob_attr *blob_memdup(const struct blob_attr *attr);

/* Fills data[0..max-1] with the children of attr indexed by id; ids >= max
 * and attributes failing info[id] are dropped; a repeated id keeps the last.
 * Returns the number of distinct ids found. attr itself must be trusted. */
int blob_parse(struct blob_attr *attr, struct blob_attr **data,
	       const struct blob_attr_info *info, int max);
/* As blob_parse, but attr's own length is first checked against attr_len. */
int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
			 const struct blob_attr_info *info, int max);

static inline struct blob_attr *
blob_put_string(struct blob_buf *buf, int id, const char *str)
{
	return blob_put(buf, id, str, (unsigned int) strlen(str) + 1);
}

static inline struct blob_attr *
blob_put_u8(struct blob_buf *buf, int id, uint8_t val)
{
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *
blob_put_u16(struct blob_buf *buf, int id, uint16_t val)
{
	val = cpu_to_be16(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *
blob_put_u32(struct blob_buf *buf, int id, uint32_t val)
{
	val = cpu_to_be32(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *
blob_put_u64(struct blob_buf *buf, int id, uint64_t val)
{
	val = cpu_to_be64(val);
	return blob_put(buf, id, &val, sizeof(val));
}

#define blob_put_int8	blob_put_u8
#define blob_put_int16	blob_put_u16
#define blob_put_int32	blob_put_u32
#define blob_put_int64	blob_put_u64

/*
 * Iteration. Every step checks the attribute against what remains: the walk
 * ends at the first attribute whose header does not fit, whose length is
 * below the header size or whose padded length passes the end. rem may be
 * an int, unsigned or size_t.
 */
#define __blob_for_each_attr(pos, attr, rem)					\
	for (pos = (struct blob_attr *) (attr);				\
	     (rem) >= 4 && blob_raw_len(pos) >= 4 &&			\
	     blob_pad_len(pos) <= (size_t) (rem);			\
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#define blob_for_each_attr(pos, attr, rem)					\
	for (rem = (attr) ? blob_len(attr) : 0,				\
	     pos = (struct blob_attr *) ((attr) ? blob_data(attr) : NULL);	\
	     (rem) >= 4 && blob_raw_len(pos) >= 4 &&			\
	     blob_pad_len(pos) <= (size_t) (rem);			\
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#define blob_for_each_attr_len(pos, attr, attr_len, rem)			\
	for (rem = (attr) ? blob_len(attr) : 0,				\
	     pos = (struct blob_attr *) ((attr) ? blob_data(attr) : NULL);	\
	     (rem) >= 4 && (size_t) (rem) < (size_t) (attr_len) &&	\
	     blob_raw_len(pos) >= 4 &&					\
	     blob_pad_len(pos) <= (size_t) (rem);			\
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
