/* blobmsg: named, typed attributes on top of blob (extended bit set, a name
 * header at the start of the payload), plus policy-driven parsing. */
#ifndef __BLOBMSG_H
#define __BLOBMSG_H

#include <stdarg.h>
#include "blob.h"

#define BLOBMSG_ALIGN	2
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC,
	BLOBMSG_TYPE_ARRAY,
	BLOBMSG_TYPE_TABLE,
	BLOBMSG_TYPE_STRING,
	BLOBMSG_TYPE_INT64,
	BLOBMSG_TYPE_INT32,
	BLOBMSG_TYPE_INT16,
	BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE,
	__BLOBMSG_TYPE_LAST,
	BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
	BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST
};

/* Name header: big-endian length (without the NUL), name, NUL, padding. */
struct blobmsg_hdr {
	uint16_t namelen;
	uint8_t name[];
} __packed;

struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

static inline int blobmsg_hdrlen(unsigned int namelen)
{
	return (int) BLOBMSG_PADDING(sizeof(struct blobmsg_hdr) + namelen + 1);
}

static inline unsigned int blobmsg_namelen(const struct blobmsg_hdr *hdr)
{
	uint16_t v;

	memcpy(&v, &hdr->namelen, sizeof(v));
	return be16_to_cpu(v);
}

/* Size of the name header of attr, bounded by its payload (0 if not extended). */
static inline size_t __blobmsg_hdr_size(const struct blob_attr *attr)
{
	size_t len = blob_len(attr), hdr;

	if (!blob_is_extended(attr))
		return 0;
	if (len < sizeof(struct blobmsg_hdr))
		return len;
	hdr = (size_t) blobmsg_hdrlen(blobmsg_namelen((const struct blobmsg_hdr *) blob_data(attr)));
	return hdr < len ? hdr : len;
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return (int) blob_id(attr);
}

/* Makes the name of an extended attribute empty (its length stays). */
static inline void blobmsg_clear_name(struct blob_attr *attr)
{
	((char *) attr->data)[sizeof(struct blobmsg_hdr)] = 0;
}

/* Meaningful on extended attributes only. */
static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	return (const char *) attr->data + sizeof(struct blobmsg_hdr);
}

/* Value start; falls back to blob_data on a non-extended attribute. */
static inline void *blobmsg_data(const struct blob_attr *attr)
{
	if (!attr)
		return NULL;
	return (char *) blob_data(attr) + __blobmsg_hdr_size(attr);
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	if (!attr)
		return 0;
	return blob_len(attr) - __blobmsg_hdr_size(attr);
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	return *(uint8_t *) blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr)
{
	return !!blobmsg_get_u8(attr);
}

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	uint16_t v;

	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	uint32_t v;

	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be32_to_cpu(v);
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	uint32_t v[2];

	memcpy(v, blobmsg_data(attr), sizeof(v));
	return ((uint64_t) be32_to_cpu(v[0]) << 32) | be32_to_cpu(v[1]);
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	uint64_t bits = blobmsg_get_u64(attr);
	double d;

	memcpy(&d, &bits, sizeof(d));
	return d;
}

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	if (!attr)
		return NULL;
	return (char *) blobmsg_data(attr);
}

/* Any integer type widened to 64 bits; 0 for other types. */
static inline uint64_t blobmsg_cast_u64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT64: return blobmsg_get_u64(attr);
	case BLOBMSG_TYPE_INT32: return blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT16: return blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT8: return blobmsg_get_u8(attr);
	default: return 0;
	}
}

static inline int64_t blobmsg_cast_s64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT64: return (int64_t) blobmsg_get_u64(attr);
	case BLOBMSG_TYPE_INT32: return (int32_t) blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT16: return (int16_t) blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT8: return (int8_t) blobmsg_get_u8(attr);
	default: return 0;
	}
}

/*
 * Validation. blobmsg_check_attr trusts attr's own length; use
 * blobmsg_check_attr_len with the bytes actually available for data from
 * outside. name = true requires a non-empty name. Containers are not
 * descended into (see blobmsg_check_array).
 */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);
/* Checks a TABLE or ARRAY whose children all have type (UNSPEC: any);
 * returns the child count or -1. */
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len);
bool blobmsg_check_attr_list(const struct blob_attr *attr, int type);
bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len);

/*
 * Fills tb[0..policy_len-1] from the attributes in the len bytes at data
 * (e.g. blobmsg_data(msg), blobmsg_data_len(msg)). The first attribute with
 * a matching name and type wins. Returns 0, -EINVAL for no data, -1 when an
 * attribute is malformed (entries found before it stay set).
 *
 * As upstream's, the walk ends without an error at the first attribute that
 * does not fit in what remains (or at a tail too short for a header): 0 then
 * means every attribute that fits was looked at, not that all len bytes were
 * used. Nothing past len is read either way, and tb only ever points at
 * attributes that fit.
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
		  struct blob_attr **tb, void *data, unsigned int len);
/* tb[i] is the next element whose type is policy[i]'s (any type for
 * BLOBMSG_TYPE_UNSPEC; BLOBMSG_CAST_INT64 matches none) after the element
 * taken for tb[i - 1]; elements of other types are passed over. Returns 0,
 * or -1 when an element taken is malformed; the tail rule is blobmsg_parse's. */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
			struct blob_attr **tb, void *data, unsigned int len);

static inline int blobmsg_parse_attr(const struct blobmsg_policy *policy, int policy_len,
				     struct blob_attr **tb, struct blob_attr *data)
{
	return blobmsg_parse(policy, policy_len, tb, blobmsg_data(data),
			     (unsigned int) blobmsg_data_len(data));
}

static inline int blobmsg_parse_array_attr(const struct blobmsg_policy *policy, int policy_len,
					   struct blob_attr **tb, struct blob_attr *data)
{
	return blobmsg_parse_array(policy, policy_len, tb, blobmsg_data(data),
				   (unsigned int) blobmsg_data_len(data));
}

/* Adds a named attribute with len value bytes from data; 0 or -1. A NULL
 * name is stored as "". */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		      const void *data, unsigned int len);

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	uint64_t bits;

	memcpy(&bits, &val, sizeof(bits));
	bits = cpu_to_be64(bits);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &bits, 8);
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	val = cpu_to_be16(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, 2);
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	val = cpu_to_be32(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, 4);
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	val = cpu_to_be64(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, 8);
}

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string,
				 (unsigned int) strlen(string) + 1);
}

/* Copies an existing blobmsg attribute (type, name, value). */
static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr),
				 blobmsg_data(attr), (unsigned int) blobmsg_data_len(attr));
}

/* Opens a named TABLE or ARRAY; returns a cookie for blob_nest_end, NULL on failure. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline int blobmsg_buf_init(struct blob_buf *buf)
{
	return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

/*
 * In-place strings: reserve room for maxlen characters and their NUL (both
 * calls), write the text, then commit it with blobmsg_add_string_buffer.
 * Nothing else may be added in between.
 */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen);
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen);
void blobmsg_add_string_buffer(struct blob_buf *buf);

/* STRING from printf formatting; returns the printed length or -1. */
int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg);
int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

#define blobmsg_for_each_attr(pos, attr, rem)				\
	for (rem = (attr) ? blobmsg_data_len(attr) : 0,			\
	     pos = (struct blob_attr *) ((attr) ? blobmsg_data(attr) : NULL);	\
	     (rem) >= 4 && blob_raw_len(pos) >= 4 &&			\
	     blob_pad_len(pos) <= (size_t) (rem);			\
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#define __blobmsg_for_each_attr(pos, attr, rem)				\
	for (pos = (struct blob_attr *) ((attr) ? blobmsg_data(attr) : NULL);	\
	     (rem) >= 4 && blob_raw_len(pos) >= 4 &&			\
	     blob_pad_len(pos) <= (size_t) (rem);			\
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
