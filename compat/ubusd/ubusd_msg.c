/* Message bodies of the bus daemon: shared buffers, a builder for the
 * daemon's own replies, and the complete check of every received body. */
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include "ubusd.h"

/* Manages reference-counted buffers holding one message body each, builds bodies from attributes
   and checks received ones. A builder goes from ubusd_builder_init through its put calls to one
   finish call, which hands the buffer to the caller; a failure on the way sets a flag that turns
   later puts into no-ops and makes finish return NULL, so callers test once. ubusd_validate_body
   walks the top-level attributes and passes nested data to ubusd_validate_blobmsg, filling a table
   of pointers into the body itself. A new buffer starts with one reference and uninitialised data. */
struct ubusd_msgbuf *ubusd_msgbuf_new(size_t len)
{
	struct ubusd_msgbuf *mb = malloc(sizeof(*mb) + len);

	if (!mb)
		return NULL;
	mb->refcount = 1;
	mb->len = len;
	return mb;
}

struct ubusd_msgbuf *ubusd_msgbuf_ref(struct ubusd_msgbuf *mb)
{
	mb->refcount++;
	return mb;
}

struct ubusd_msgbuf *ubusd_msgbuf_resize(struct ubusd_msgbuf *mb, size_t cap)
{
	/* The block may move, so nobody else may hold a pointer to it. On NULL the old buffer stays
	   valid and owned by the caller; len is left as it was. */
	return realloc(mb, sizeof(*mb) + cap);
}

void ubusd_msgbuf_unref(struct ubusd_msgbuf *mb)
{
	if (mb && --mb->refcount == 0)
		free(mb);
}

static size_t pad4(size_t len)
{
	return (len + 3) & ~(size_t) 3;
}

static uint32_t get_be32(const uint8_t *p)
{
	return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = v >> 24;
	p[1] = v >> 16;
	p[2] = v >> 8;
	p[3] = v;
}

void ubusd_builder_init(struct ubusd_builder *b)
{
	b->cap = 256;
	b->failed = false;
	b->mb = ubusd_msgbuf_new(b->cap);
	if (!b->mb) {
		b->failed = true;
		return;
	}
	/* Room for the outer header, whose final length is written by finish. */
	b->mb->len = sizeof(struct blob_attr);
	put_be32(b->mb->data, sizeof(struct blob_attr));
}

/* Returns where to write but does not advance len; the caller adds the size once the bytes are in
   place. The pointer holds only until the next reserve, which may move the buffer. */
static uint8_t *builder_reserve(struct ubusd_builder *b, size_t len)
{
	struct ubusd_msgbuf *mb;
	size_t need, cap;

	if (b->failed)
		return NULL;
	need = b->mb->len + len;
	if (need > UBUS_MAX_MSGLEN) {
		b->failed = true;
		return NULL;
	}
	if (need > b->cap) {
		cap = b->cap;
		/* Doubling from 256: a need of 600 goes through 512 to 1024. */
		while (cap < need)
			cap *= 2;
		mb = realloc(b->mb, sizeof(*mb) + cap);
		if (!mb) {
			/* The old block is still in b->mb, and finish releases it. */
			b->failed = true;
			return NULL;
		}
		b->mb = mb;
		b->cap = cap;
	}
	return b->mb->data + b->mb->len;
}

void ubusd_builder_put(struct ubusd_builder *b, int id, const void *data, size_t len)
{
	size_t total = pad4(sizeof(struct blob_attr) + len);
	uint8_t *p;

	/* A longer value would spill from the length bits of the header into the id. */
	if (len > BLOB_ATTR_LEN_MASK - sizeof(struct blob_attr)) {
		b->failed = true;
		return;
	}
	p = builder_reserve(b, total);
	if (!p)
		return;
	/* The stored length leaves out the padding: a 5-byte value is recorded as 9 but occupies 12
	   bytes. */
	put_be32(p, ((uint32_t) id << BLOB_ATTR_ID_SHIFT) | (uint32_t) (sizeof(struct blob_attr) + len));
	if (len)
		memcpy(p + sizeof(struct blob_attr), data, len);
	memset(p + sizeof(struct blob_attr) + len, 0, total - sizeof(struct blob_attr) - len);
	b->mb->len += total;
}

void ubusd_builder_put_u32(struct ubusd_builder *b, int id, uint32_t val)
{
	uint8_t v[4];

	put_be32(v, val);
	ubusd_builder_put(b, id, v, sizeof(v));
}

void ubusd_builder_put_string(struct ubusd_builder *b, int id, const char *str)
{
	ubusd_builder_put(b, id, str, strlen(str) + 1);
}

void ubusd_builder_put_attr(struct ubusd_builder *b, const struct blob_attr *attr)
{
	size_t raw = blob_raw_len(attr), total = pad4(raw);
	uint8_t *p = builder_reserve(b, total);

	if (!p)
		return;
	memcpy(p, attr, raw);
	/* Padding is written fresh, not copied, because the source need not have any after its raw
	   length. */
	memset(p + raw, 0, total - raw);
	b->mb->len += total;
}

struct ubusd_msgbuf *ubusd_builder_finish(struct ubusd_builder *b)
{
	struct ubusd_msgbuf *mb = b->mb;

	b->mb = NULL;
	if (b->failed) {
		ubusd_msgbuf_unref(mb);
		return NULL;
	}
	put_be32(mb->data, (uint32_t) mb->len);
	/* a small body waits in queues: it keeps no spare room */
	if (b->cap - mb->len >= 64) {
		/* With cap 256, a 40-byte body is shrunk and a 200-byte one is left alone. If shrinking
		   fails, the larger buffer is still good. */
		struct ubusd_msgbuf *fit = ubusd_msgbuf_resize(mb, mb->len);

		if (fit)
			mb = fit;
	}
	return mb;
}

struct ubusd_msgbuf *ubusd_builder_finish_tail(struct ubusd_builder *b, int id, size_t tail_len)
{
	struct ubusd_msgbuf *mb;
	uint8_t *p;

	/* Ends the body with only the header of a last attribute; its tail_len value bytes are not in
	   this buffer, and whoever sends the body must add them with their padding. Setting failed
	   makes the reserve below return NULL. */
	if (tail_len > BLOB_ATTR_LEN_MASK - sizeof(struct blob_attr))
		b->failed = true;
	p = builder_reserve(b, sizeof(struct blob_attr));
	if (!p || b->mb->len + sizeof(struct blob_attr) + pad4(tail_len) > UBUS_MAX_MSGLEN) {
		ubusd_msgbuf_unref(b->mb);
		b->mb = NULL;
		return NULL;
	}
	put_be32(p, ((uint32_t) id << BLOB_ATTR_ID_SHIFT) |
		    (uint32_t) (sizeof(struct blob_attr) + tail_len));
	b->mb->len += sizeof(struct blob_attr);
	mb = ubusd_builder_finish(b);
	/* finish counted only the bytes in the buffer, but the outer length must cover the padded
	   tail: 24 bytes here and a tail of 10 give 36. */
	if (mb)
		put_be32(mb->data, (uint32_t) (mb->len + pad4(tail_len)));
	return mb;
}

bool ubusd_check_body_header(const struct blob_attr *body)
{
	/* Reads nothing beyond the header itself, so it can run before the rest of the body is there. */
	return blob_raw_len(body) >= sizeof(struct blob_attr) &&
	       blob_pad_len(body) <= UBUS_MAX_MSGLEN;
}

/* Value sizes of blobmsg types; -1 = any length, -2 = container. */
static const int blobmsg_value_len[BLOBMSG_TYPE_LAST + 1] = {
	[BLOBMSG_TYPE_UNSPEC] = -1,
	[BLOBMSG_TYPE_ARRAY] = -2,
	[BLOBMSG_TYPE_TABLE] = -2,
	[BLOBMSG_TYPE_STRING] = -1,
	[BLOBMSG_TYPE_INT64] = 8,
	[BLOBMSG_TYPE_INT32] = 4,
	[BLOBMSG_TYPE_INT16] = 2,
	[BLOBMSG_TYPE_INT8] = 1,
	[BLOBMSG_TYPE_DOUBLE] = 8,
};

/* Walks nested blobmsg attributes without recursion: ends[] holds where each
 * open container's children stop. Offsets are relative to data, which is
 * 4-aligned, so children start at multiples of 4. */
bool ubusd_validate_blobmsg(const void *data, size_t len, bool named)
{
	const uint8_t *base = data;
	size_t ends[UBUSD_MAX_NESTING + 1];
	size_t pos = 0;
	int depth = 0;

	ends[0] = len;
	for (;;) {
		size_t end = ends[depth], rem, raw, payload, namelen, hdrlen, vlen;
		const uint8_t *a, *value;
		uint32_t word;
		unsigned int type;

		/* End of a container: go on in its parent at the next multiple of 4. The last child may
		   lack padding, so a container ending at 22 in a parent ending at 22 is clamped back from
		   24. */
		if (pos == end) {
			if (depth == 0)
				return true;
			depth--;
			pos = pad4(pos);
			if (pos > ends[depth])
				pos = ends[depth];
			continue;
		}
		rem = end - pos;
		if (rem < sizeof(struct blob_attr))
			return false;
		a = base + pos;
		word = get_be32(a);
		raw = word & BLOB_ATTR_LEN_MASK;
		if (raw < sizeof(struct blob_attr) || raw > rem)
			return false;
		if (!(word & BLOB_ATTR_EXTENDED))
			return false;
		type = (word & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
		if (type > BLOBMSG_TYPE_LAST)
			return false;

		payload = raw - sizeof(struct blob_attr);
		/* The two bytes of the name length must exist before they are read. */
		if (payload < 2)
			return false;
		namelen = ((size_t) a[4] << 8) | a[5];
		hdrlen = (2 + namelen + 1 + 3) & ~(size_t) 3;
		/* The order matters: once hdrlen fits the payload, the terminator's position is inside it
		   too. For a 2-byte name hdrlen is 8 and the terminator is a[8]. */
		if (hdrlen > payload || a[4 + 2 + namelen] != 0)
			return false;
		/* Only the outermost level must have names; nested attributes, such as array elements, may
		   go without. */
		if (named && depth == 0 && namelen == 0)
			return false;
		value = a + sizeof(struct blob_attr) + hdrlen;
		vlen = payload - hdrlen;

		if (blobmsg_value_len[type] == -2) {
			/* Keeps ends[] within its bounds. The container's own end cannot pass its parent's,
			   since raw was checked against rem. */
			if (depth == UBUSD_MAX_NESTING)
				return false;
			ends[++depth] = pos + raw;
			pos = pos + sizeof(struct blob_attr) + hdrlen;
			continue;
		}
		if (blobmsg_value_len[type] >= 0 && vlen != (size_t) blobmsg_value_len[type])
			return false;
		if (type == BLOBMSG_TYPE_STRING && (vlen == 0 || value[vlen - 1] != 0))
			return false;
		pos += pad4(raw);
		if (pos > end)
			pos = end;
	}
}

enum attr_kind { K_IGNORE, K_INT32, K_INT8, K_STRING, K_BLOBMSG, K_IDLIST };

/* Ids without a row would default to K_IGNORE and pass with any payload, so a new attribute id
   needs its kind here. */
static const enum attr_kind attr_kinds[UBUS_ATTR_MAX] = {
	[UBUS_ATTR_UNSPEC] = K_IGNORE,
	[UBUS_ATTR_STATUS] = K_INT32,
	[UBUS_ATTR_OBJPATH] = K_STRING,
	[UBUS_ATTR_OBJID] = K_INT32,
	[UBUS_ATTR_METHOD] = K_STRING,
	[UBUS_ATTR_OBJTYPE] = K_INT32,
	[UBUS_ATTR_SIGNATURE] = K_BLOBMSG,
	[UBUS_ATTR_DATA] = K_BLOBMSG,
	[UBUS_ATTR_TARGET] = K_INT32,
	[UBUS_ATTR_ACTIVE] = K_INT8,
	[UBUS_ATTR_NO_REPLY] = K_INT8,
	[UBUS_ATTR_SUBSCRIBERS] = K_IDLIST,
	[UBUS_ATTR_USER] = K_STRING,
	[UBUS_ATTR_GROUP] = K_STRING,
};

/* A list of id-0 INT32 plain attributes. */
static bool validate_idlist(const uint8_t *data, size_t len)
{
	size_t pos = 0;

	while (pos < len) {
		uint32_t word;

		if (len - pos < 8)
			return false;
		word = get_be32(data + pos);
		/* The value 8 means id 0, no extended flag and a length of 8: a 4-byte header and a 4-byte
		   value. */
		if (word != 8)
			return false;
		pos += 8;
	}
	return true;
}

static bool validate_attr(const struct blob_attr *attr, const uint8_t *payload, size_t len)
{
	unsigned int id = blob_id(attr);

	if (id >= UBUS_ATTR_MAX)
		return true;	/* unknown attributes are carried, not interpreted */
	switch (attr_kinds[id]) {
	case K_IGNORE:
		return true;
	case K_INT32:
		return len == 4;
	case K_INT8:
		return len == 1;
	case K_STRING:
		/* The final NUL lets later code use the payload as a C string; an empty payload is refused
		   before the index is formed. */
		return len >= 1 && payload[len - 1] == 0;
	case K_BLOBMSG:
		return true;	/* content is checked by the caller */
	case K_IDLIST:
		return validate_idlist(payload, len);
	}
	return false;
}

bool ubusd_validate_body(const struct blob_attr *body, size_t len, struct ubusd_parsed *out)
{
	const uint8_t *base = (const uint8_t *) body;
	size_t pos = sizeof(struct blob_attr);
	bool bad_signature = false;

	memset(out, 0, sizeof(*out));
	/* Only a bad outer header or length returns false. Later problems are reported through the
	   flags in out, with true as the result, so callers must look at both. */
	if (len < sizeof(struct blob_attr) || blob_raw_len(body) != len ||
	    blob_pad_len(body) > UBUS_MAX_MSGLEN)
		return false;

	while (pos < len) {
		const struct blob_attr *attr = (const struct blob_attr *) (base + pos);
		size_t rem = len - pos, raw;
		unsigned int id;

		if (rem < sizeof(struct blob_attr))
			goto unframed;
		raw = blob_raw_len(attr);
		if (raw < sizeof(struct blob_attr) || raw > rem)
			goto unframed;
		id = blob_id(attr);
		/* framed right, so the next attribute is found: refused, not fatal */
		if (blob_is_extended(attr) ||
		    !validate_attr(attr, base + pos + sizeof(struct blob_attr),
				   raw - sizeof(struct blob_attr))) {
			/* A refused attribute is not entered in tb, but an earlier good one with the same id
			   stays there. */
			out->attr_refused = true;
			pos += pad4(raw);
			continue;
		}
		/* Every occurrence, since bodies may be forwarded whole. */
		if ((id == UBUS_ATTR_DATA || id == UBUS_ATTR_SIGNATURE) &&
		    !ubusd_validate_blobmsg(blob_data(attr), blob_len(attr), false)) {
			/* Refused DATA still lands in tb, so data_refused must be tested before its content is
			   walked. One bad SIGNATURE drops the entry altogether, even if another was good. */
			if (id == UBUS_ATTR_DATA)
				out->data_refused = true;
			else
				bad_signature = true;
		}
		/* For a repeated id the last accepted one wins. The pointers lead into the body and live
		   only as long as its buffer. */
		if (id < UBUS_ATTR_MAX)
			out->tb[id] = (struct blob_attr *) attr;
		pos += pad4(raw);
	}

	if (bad_signature)
		out->tb[UBUS_ATTR_SIGNATURE] = NULL;
	return true;

unframed:
	/* the message is whole, so the stream stays in step: only this
	 * message is refused, and none of its attributes is used */
	memset(out->tb, 0, sizeof(out->tb));
	out->attr_refused = true;
	out->framing_refused = true;
	return true;
}
