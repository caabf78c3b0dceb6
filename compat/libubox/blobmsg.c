/* blobmsg: validation, policy parsing and building of named attributes. */
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>

#include "blobmsg.h"
#include "blob-priv.h"

/* Blob-level check applied to each blobmsg value type; 0 = not checked. */
static const int blob_type[__BLOBMSG_TYPE_LAST] = {
	[BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_BINARY,
	[BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
	[BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,
	[BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
	[BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,
	[BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
	[BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
};

/* A plain attribute has no name header, so it passes only when no name is demanded. An extended
   one must hold its whole header inside the payload, even when name is false. */
static bool blobmsg_check_name(const struct blob_attr *attr, bool name)
{
	const struct blobmsg_hdr *hdr;
	unsigned int namelen;

	if (!blob_is_extended(attr))
		return !name;

	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return false;

	hdr = (const struct blobmsg_hdr *) blob_data(attr);
	namelen = blobmsg_namelen(hdr);
	if (name && !namelen)
		return false;
	/* blobmsg_hdrlen counts the NUL and the padding: a 3-character name needs 2 + 3 + 1 = 6 bytes,
	   rounded to 8. Passing this test also puts name[namelen] inside the payload, so the read
	   below stays in bounds. */
	if (blob_len(attr) < (size_t) blobmsg_hdrlen(namelen))
		return false;

	return hdr->name[namelen] == 0;
}

/* The checks build on each other: the raw length is held against len before anything in the
   payload is read, and the name header is verified before the value behind it is located. */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	size_t raw;
	unsigned int id;

	if (!attr || len < sizeof(struct blob_attr))
		return false;

	raw = blob_raw_len(attr);
	if (raw < sizeof(struct blob_attr) || raw > len)
		return false;

	if (!blobmsg_check_name(attr, name))
		return false;

	id = blob_id(attr);
	/* The id field is 7 bits wide and can reach 127, while blob_type ends at BLOBMSG_TYPE_LAST, so
	   this must come before the lookup. */
	if (id > BLOBMSG_TYPE_LAST)
		return false;
	/* ARRAY and TABLE have no entry in blob_type; their children are left to
	   blobmsg_check_array_len. */
	if (!blob_type[id])
		return true;

	return blob_check_type(blobmsg_data(attr), (unsigned int) blobmsg_data_len(attr), blob_type[id]);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	if (!attr)
		return false;
	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len)
{
	struct blob_attr *cur;
	size_t rem;
	bool name;
	int size = 0;

	/* BLOBMSG_CAST_INT64 lies above BLOBMSG_TYPE_LAST and is refused here too. */
	if (type < 0 || type > BLOBMSG_TYPE_LAST)
		return -1;
	if (!blobmsg_check_attr_len(attr, false, len))
		return -1;

	switch (blobmsg_type(attr)) {
	/* Table children must carry a non-empty name; array children need none. */
	case BLOBMSG_TYPE_TABLE:
		name = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		name = false;
		break;
	default:
		return -1;
	}

	rem = blobmsg_data_len(attr);
	__blobmsg_for_each_attr(cur, attr, rem) {
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;
		/* rem still includes cur itself at this point, so it is the right bound for cur's length. */
		if (!blobmsg_check_attr_len(cur, name, rem))
			return -1;
		size++;
	}

	/* A child that could not be walked (truncated, bad length) is an error. */
	if (rem)
		return -1;

	/* An empty container gives 0, which is why the list variants test for >= 0. */
	return size;
}

int blobmsg_check_array(const struct blob_attr *attr, int type)
{
	if (!attr)
		return -1;
	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len)
{
	return blobmsg_check_array_len(attr, type, len) >= 0;
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

static bool blobmsg_type_matches(enum blobmsg_type want, unsigned int have)
{
	if (want == BLOBMSG_TYPE_UNSPEC)
		return true;
	/* Relies on the enum order INT64, INT32, INT16, INT8; a type inserted between them would be
	   accepted as an integer. DOUBLE follows INT8 and is excluded. */
	if (want == BLOBMSG_CAST_INT64)
		return have >= BLOBMSG_TYPE_INT64 && have <= BLOBMSG_TYPE_INT8;
	return have == (unsigned int) want;
}

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
		  struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;
	size_t rem = len;
	int i;

	/* Cleared before the data check, so the caller sees NULL entries even when -EINVAL is
	   returned. */
	if (policy_len > 0)
		memset(tb, 0, (size_t) policy_len * sizeof(*tb));
	if (!data || !len)
		return -EINVAL;

	blob_parse_walk(attr, data, rem) {
		const struct blobmsg_hdr *hdr;
		unsigned int namelen;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		/* Without a name header there is nothing to compare with a policy name, so the attribute
		   is validated but ignored. */
		if (!blob_is_extended(attr))
			continue;

		hdr = (const struct blobmsg_hdr *) blob_data(attr);
		namelen = blobmsg_namelen(hdr);
		for (i = 0; i < policy_len; i++) {
			/* Skipping filled slots makes the first match win. The loop does not stop at a match,
			   so one attribute can fill several slots, such as the same name listed as INT32 and
			   as BLOBMSG_CAST_INT64. */
			if (!policy[i].name || tb[i])
				continue;
			if (!blobmsg_type_matches(policy[i].type, blob_id(attr)))
				continue;
			/* Comparing lengths first keeps "ab" from matching "abc" and keeps memcmp within both
			   names. */
			if (strlen(policy[i].name) != namelen ||
			    memcmp(policy[i].name, hdr->name, namelen) != 0)
				continue;
			tb[i] = attr;
		}
	}

	return 0;
}

int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
			struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;
	size_t rem = len;
	int i = 0;

	if (policy_len > 0)
		memset(tb, 0, (size_t) policy_len * sizeof(*tb));
	if (!data || !len)
		return 0;

	/* tb[i] is the next element of policy[i]'s exact type after the one
	 * that filled tb[i - 1]: elements of another type are passed over
	 * unchecked (they are never handed out). */
	blob_parse_walk(attr, data, rem) {
		if (i >= policy_len)
			break;
		/* i stays put on a mismatch, so an entry whose type never turns up leaves its own slot and
		   all later ones NULL, still with a return of 0. */
		if (policy[i].type != BLOBMSG_TYPE_UNSPEC &&
		    blob_id(attr) != (unsigned int) policy[i].type)
			continue;
		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		tb[i++] = attr;
	}

	return 0;
}

/* Appends a blobmsg attribute with its name header and room for
 * payload_len value bytes; *data points at the value. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
				     unsigned int payload_len, void **data)
{
	struct blob_attr *attr;
	struct blobmsg_hdr *hdr;
	size_t namelen;
	int hdrlen;
	uint16_t be_len;
	uint32_t v;
	char *pad_start, *pad_end;

	if (!name)
		name = "";
	namelen = strlen(name);
	/* The name length is stored in 16 bits. Capping both parts also keeps their sum within int for
	   blob_new. */
	if (namelen > 0xffff || payload_len > BLOB_ATTR_LEN_MASK)
		return NULL;

	hdrlen = blobmsg_hdrlen((unsigned int) namelen);
	attr = blob_new(buf, type, (int) ((unsigned int) hdrlen + payload_len));
	if (!attr)
		return NULL;

	/* The header word is edited in its big-endian form, hence the converted flag. This bit is what
	   makes readers expect a name header. */
	memcpy(&v, &attr->id_len, sizeof(v));
	v |= cpu_to_be32(BLOB_ATTR_EXTENDED);
	memcpy(&attr->id_len, &v, sizeof(v));

	hdr = (struct blobmsg_hdr *) blob_data(attr);
	be_len = cpu_to_be16((uint16_t) namelen);
	memcpy(&hdr->namelen, &be_len, sizeof(be_len));
	memcpy(hdr->name, name, namelen);
	hdr->name[namelen] = 0;

	/* blob_new leaves the payload uninitialised, so the gap after the NUL is zeroed to keep stale
	   memory out of the message. The name "abc" ends at byte 6 of 8, leaving two bytes to clear. */
	pad_start = (char *) &hdr->name[namelen + 1];
	pad_end = (char *) blob_data(attr) + hdrlen;
	if (pad_start < pad_end)
		memset(pad_start, 0, (size_t) (pad_end - pad_start));

	*data = pad_end;
	return attr;
}

/* data must not point into buf's own storage, since making room may move it before the copy. It
   may be NULL when len is 0. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		      const void *data, unsigned int len)
{
	struct blob_attr *attr;
	void *data_dest;

	attr = blobmsg_new(buf, type, name, len, &data_dest);
	if (!attr)
		return -1;

	if (len > 0)
		memcpy(data_dest, data, len);
	return 0;
}

/* The cookie holds the parent's offset, not its address, so it stays usable if the buffer moves
   while the container is open. It is taken before blobmsg_new, which may itself move the buffer. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	unsigned long offset = (unsigned long) ((char *) buf->head - (char *) buf->buf) + BLOB_COOKIE;
	struct blob_attr *head;
	void *data;

	if (!name)
		name = "";

	head = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &data);
	if (!head)
		return NULL;

	/* The parent grows by the header word now, by the rest at the close. */
	blob_set_raw_len(buf->head, (unsigned int) (blob_pad_len(buf->head) -
				    (size_t) blobmsg_hdrlen((unsigned int) strlen(name))));
	/* From here on, additions land inside the new container. */
	buf->head = head;
	return (void *) offset;
}

void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
	struct blob_attr *attr;
	void *data_dest;

	/* Room for maxlen characters and their NUL. */
	if (maxlen >= BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen + 1, &data_dest);
	if (!attr)
		return NULL;

	/* Not committed to the parent until blobmsg_add_string_buffer. */
	blob_set_raw_len(buf->head, (unsigned int) (blob_pad_len(buf->head) - blob_pad_len(attr)));
	/* Must follow the parent's update, which needs the attribute's full padded length. What
	   remains is the header word and name header, so blobmsg_data still finds the start of the
	   text. */
	blob_set_raw_len(attr, (unsigned int) (blob_raw_len(attr) - (maxlen + 1)));
	return data_dest;
}

/* Needs a string opened by blobmsg_alloc_string_buffer. The parent does not count it yet, so it
   sits exactly at blob_next(head). */
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
	struct blob_attr *attr = blob_next(buf->head);
	long long offset = (char *) attr - (char *) buf->buf + (long long) blob_pad_len(attr);
	/* Bytes missing beyond the allocation: with buflen 256, text starting at offset 100 and maxlen
	   199, 200 - 156 = 44. A result of 0 or less means the text already fits. */
	long long required = (long long) maxlen + 1 - (buf->buflen - offset);

	if (required > 0) {
		if (required > BLOB_ATTR_LEN_MASK || !blob_buf_grow(buf, (int) required))
			return NULL;
		/* Growth may have moved the buffer, so the old pointer is dropped; callers must likewise
		   switch to the returned one. */
		attr = blob_next(buf->head);
	}

	return blobmsg_data(attr);
}

/* The length comes from strlen, so the text must be NUL-terminated. With the name "ab", the raw
   length goes from 4 + 8 = 12 to 15 for "hi", and the parent grows by the padded 16. */
void blobmsg_add_string_buffer(struct blob_buf *buf)
{
	struct blob_attr *attr = blob_next(buf->head);
	size_t len = strlen((const char *) blobmsg_data(attr)) + 1;

	blob_set_raw_len(attr, (unsigned int) (blob_raw_len(attr) + len));
	blob_fill_pad(attr);
	blob_set_raw_len(buf->head, (unsigned int) (blob_pad_len(buf->head) + blob_pad_len(attr)));
}

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list arg2;
	char cbuf;
	char *sbuf;
	int len, ret;

	va_copy(arg2, arg);
	/* A one-byte buffer takes just the NUL, while the return value is the full length. The pass
	   runs on a copy because arg is needed again for the real print. */
	len = vsnprintf(&cbuf, sizeof(cbuf), format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;

	sbuf = (char *) blobmsg_alloc_string_buffer(buf, name, (unsigned int) len);
	if (!sbuf)
		return -1;

	/* On failure the string stays uncommitted, so the parent's length does not include it. */
	ret = vsnprintf(sbuf, (size_t) len + 1, format, arg);
	if (ret < 0)
		return -1;

	blobmsg_add_string_buffer(buf);
	return ret;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
	va_list ap;
	int ret;

	va_start(ap, format);
	ret = blobmsg_vprintf(buf, name, format, ap);
	va_end(ap);

	return ret;
}
