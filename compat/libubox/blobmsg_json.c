/* blobmsg <-> JSON: a small text writer for the blob -> text direction and
 * json-c for parsing text into blobmsg attributes. */
#include <float.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <inttypes.h>

#include "blobmsg_json.h"

/* ---- text -> blob ---- */

static bool blobmsg_add_array(struct blob_buf *b, struct json_object *obj)
{
	/* Elements are added unnamed in index order. A JSON null comes back as a NULL pointer, which
	   json-c types as json_type_null, so it still takes its slot. */
	size_t i, len = json_object_array_length(obj);

	for (i = 0; i < len; i++) {
		if (!blobmsg_add_json_element(b, NULL, json_object_array_get_idx(obj, i)))
			return false;
	}
	return true;
}

/* Opens no table itself, so the root of a text and a nested object can share it: the nested caller
   wraps the call in a table, the root caller does not. Members added before a failure stay in b. */
bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj)
{
	json_object_object_foreach(obj, key, val) {
		if (!blobmsg_add_json_element(b, key, val))
			return false;
	}
	return true;
}

/* Recurses through blobmsg_add_object and blobmsg_add_array, so the nesting of the JSON is the
   call depth here. */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj)
{
	void *c;
	bool ret;

	switch (json_object_get_type(obj)) {
	case json_type_object:
		c = blobmsg_open_table(b, name);
		if (!c)
			return false;
		/* The result is held back so that the container is closed even when a child failed;
		   otherwise later attributes would land inside it. */
		ret = blobmsg_add_object(b, obj);
		blobmsg_close_table(b, c);
		return ret;
	case json_type_array:
		c = blobmsg_open_array(b, name);
		if (!c)
			return false;
		ret = blobmsg_add_array(b, obj);
		blobmsg_close_array(b, c);
		return ret;
	case json_type_string:
		return blobmsg_add_string(b, name, json_object_get_string(obj)) == 0;
	case json_type_boolean:
		return blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
	case json_type_int: {
		int64_t i = json_object_get_int64(obj);

		/* The width follows the value, not the key: 2147483647 goes out as u32, 2147483648 as u64.
		   The cast through int32_t keeps -1 as 0xffffffff, which format_element casts back to -1. */
		if (i >= INT32_MIN && i <= INT32_MAX)
			return blobmsg_add_u32(b, name, (uint32_t) (int32_t) i) == 0;
		return blobmsg_add_u64(b, name, (uint64_t) i) == 0;
	}
	case json_type_double:
		return blobmsg_add_double(b, name, json_object_get_double(obj)) == 0;
	case json_type_null:
		/* The empty UNSPEC field keeps the name in the message, and format_element writes it back
		   as null. */
		return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0) == 0;
	default:
		return false;
	}
}

/* Consumes the caller's reference to obj whether or not it could be used, so callers must not
   touch obj afterwards. */
static bool blobmsg_add_json_root(struct blob_buf *b, struct json_object *obj)
{
	bool ret = false;

	if (!obj)
		return false;
	/* Only an object has named members to put at the top level; an array or scalar root gives
	   false and adds nothing. */
	if (json_object_get_type(obj) == json_type_object)
		ret = blobmsg_add_object(b, obj);
	json_object_put(obj);
	return ret;
}

bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
	if (!str)
		return false;
	/* Bad text parses to NULL, which the root helper turns into false. The text null gives NULL as
	   well. */
	return blobmsg_add_json_root(b, json_tokener_parse(str));
}

bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
	if (!file)
		return false;
	return blobmsg_add_json_root(b, json_object_from_file(file));
}

/* ---- blob -> text ---- */

struct strbuf {
	/* Stays NULL until the first write; strbuf_finish relies on that to recognise output that
	   stayed empty. */
	char *buf;
	/* Text length without the terminating NUL, so len + 1 never exceeds size once something is
	   written. */
	size_t len;
	size_t size;
	/* Sticky: after one failed allocation all later writes are dropped, so the format functions
	   need no checks and strbuf_finish reports the failure once. */
	bool failed;
	bool indent;
	int level;
	blobmsg_json_format_t cb;
	void *priv;
};

static bool strbuf_reserve(struct strbuf *s, size_t more)
{
	size_t need, size;
	char *p;

	if (s->failed)
		return false;
	/* The extra byte is for the NUL that strbuf_put writes after the data. */
	need = s->len + more + 1;
	if (need <= s->size)
		return true;

	size = s->size ? s->size : 256;
	/* Grows by half until it fits: a first write of 300 bytes needs 301, so 256 becomes 384. */
	while (size < need)
		size += size / 2;
	/* The result goes to p first because a failed realloc leaves the old block allocated; s keeps
	   it for strbuf_finish to free. */
	p = (char *) realloc(s->buf, size);
	if (!p) {
		s->failed = true;
		return false;
	}
	s->buf = p;
	s->size = size;
	return true;
}

static void strbuf_put(struct strbuf *s, const char *data, size_t len)
{
	if (!strbuf_reserve(s, len))
		return;
	memcpy(s->buf + s->len, data, len);
	s->len += len;
	s->buf[s->len] = 0;
}

static void strbuf_puts(struct strbuf *s, const char *str)
{
	strbuf_put(s, str, strlen(str));
}

#define MAX_INDENT 16

/* Pretty form only: newline and one tab per level (bounded). */
static void add_separator(struct strbuf *s)
{
	/* Exactly filled, with no room for a NUL, so it may only be written with an explicit length of
	   at most MAX_INDENT. */
	static const char tabs[MAX_INDENT] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
	int n = s->level;

	if (!s->indent)
		return;
	if (n > MAX_INDENT)
		n = MAX_INDENT;
	if (n < 0)
		n = 0;
	strbuf_put(s, "\n", 1);
	strbuf_put(s, tabs, (size_t) n);
}

static void format_string(struct strbuf *s, const char *str, size_t len)
{
	static const char hex[] = "0123456789abcdef";
	const unsigned char *p = (const unsigned char *) str;
	const unsigned char *end = p + len;

	strbuf_put(s, "\"", 1);
	while (p < end) {
		const unsigned char *run = p;
		char esc[6];
		const char *e;
		size_t elen = 2;

		/* Plain bytes are copied as one run. The unsigned pointer makes bytes from 0x80 up pass
		   the test, so UTF-8 sequences go through unchanged. */
		while (p < end && *p >= 0x20 && *p != '"' && *p != '\\')
			p++;
		if (p > run)
			strbuf_put(s, (const char *) run, (size_t) (p - run));
		if (p == end)
			break;

		switch (*p) {
		case '"': e = "\\\""; break;
		case '\\': e = "\\\\"; break;
		case '\b': e = "\\b"; break;
		case '\n': e = "\\n"; break;
		case '\t': e = "\\t"; break;
		case '\r': e = "\\r"; break;
		default:
			esc[0] = '\\';
			esc[1] = 'u';
			esc[2] = '0';
			esc[3] = '0';
			esc[4] = hex[*p >> 4];
			esc[5] = hex[*p & 0xf];
			e = esc;
			elen = 6;
			break;
		}
		strbuf_put(s, e, elen);
		p++;
	}
	strbuf_put(s, "\"", 1);
}

static void format_list(struct strbuf *s, struct blob_attr *first, size_t len, bool array);

/* The longest "%f" text of a double: sign, DBL_MAX's integer digits, the
 * point, six decimals and the terminating NUL (inf and nan are shorter). */
#define DOUBLE_TEXT_MAX (1 + DBL_MAX_10_EXP + 1 + 1 + 6 + 1)

/* One element: optional "name": prefix, then the value. An attribute that
 * fails validation prints nothing. */
static void format_element(struct strbuf *s, struct blob_attr *attr, bool no_name)
{
	char num[DOUBLE_TEXT_MAX];
	const char *text = NULL;
	void *data;
	size_t len;

	if (!blobmsg_check_attr(attr, false))
		return;

	data = blobmsg_data(attr);
	len = blobmsg_data_len(attr);

	if (!no_name && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
		format_string(s, blobmsg_name(attr), strlen(blobmsg_name(attr)));
		strbuf_puts(s, s->indent ? ": " : ":");
	}

	/* The callback is asked for containers too. Its text is inserted as it stands, without
	   quoting, and the children of a replaced container are not visited. */
	if (s->cb) {
		text = s->cb(s->priv, attr);
		if (text) {
			strbuf_puts(s, text);
			return;
		}
	}

	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_UNSPEC:
		text = "null";
		break;
	case BLOBMSG_TYPE_BOOL:
		text = *(const uint8_t *) data ? "true" : "false";
		break;
	case BLOBMSG_TYPE_INT16:
		snprintf(num, sizeof(num), "%d", (int) (int16_t) blobmsg_get_u16(attr));
		text = num;
		break;
	case BLOBMSG_TYPE_INT32:
		snprintf(num, sizeof(num), "%d", (int) (int32_t) blobmsg_get_u32(attr));
		text = num;
		break;
	case BLOBMSG_TYPE_INT64:
		snprintf(num, sizeof(num), "%" PRId64, (int64_t) blobmsg_get_u64(attr));
		text = num;
		break;
	case BLOBMSG_TYPE_DOUBLE:
		/* Always six decimals: 0.5 prints as 0.500000. */
		snprintf(num, sizeof(num), "%lf", blobmsg_get_double(attr));
		text = num;
		break;
	case BLOBMSG_TYPE_STRING:
		format_string(s, (const char *) data, strlen((const char *) data));
		return;
	case BLOBMSG_TYPE_ARRAY:
		format_list(s, (struct blob_attr *) data, len, true);
		return;
	case BLOBMSG_TYPE_TABLE:
		format_list(s, (struct blob_attr *) data, len, false);
		return;
	default:
		return;
	}
	strbuf_puts(s, text);
}

static void format_list(struct strbuf *s, struct blob_attr *first, size_t len, bool array)
{
	struct blob_attr *pos;
	size_t rem = len;
	bool any = false;

	strbuf_put(s, array ? "[" : "{", 1);
	s->level++;
	/* Also runs for an empty list, so a pretty empty table at level 0 is a brace, newline, tab,
	   newline and brace. */
	add_separator(s);
	__blob_for_each_attr(pos, first, rem) {
		if (any) {
			strbuf_put(s, ",", 1);
			add_separator(s);
		}
		format_element(s, pos, array);
		any = true;
	}
	/* Lowered before the separator so that the closing bracket lines up with the line that opened
	   the list. */
	s->level--;
	add_separator(s);
	strbuf_put(s, array ? "]" : "}", 1);
}

/* Upstream's result for a text that stayed empty: NULL when the attribute
 * has no payload (or is shorter than its header, which is refused whatever
 * was printed), else "". */
static char *strbuf_finish(struct strbuf *s, const struct blob_attr *attr)
{
	if (blob_raw_len(attr) < sizeof(struct blob_attr) || (!s->buf && !blob_len(attr))) {
		free(s->buf);
		return NULL;
	}
	/* A write of no bytes still allocates and terminates the buffer, so the caller gets an empty
	   string it can free. */
	if (!s->failed && !s->buf)
		strbuf_put(s, "", 0);
	if (s->failed) {
		free(s->buf);
		return NULL;
	}
	return s->buf;
}

static void strbuf_start(struct strbuf *s, blobmsg_json_format_t cb, void *priv, int indent)
{
	memset(s, 0, sizeof(*s));
	s->cb = cb;
	s->priv = priv;
	s->indent = indent >= 0;
	s->level = indent >= 0 ? indent : 0;
}

char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list,
				  blobmsg_json_format_t cb, void *priv, int indent)
{
	struct strbuf s;

	if (!attr)
		return NULL;

	strbuf_start(&s, cb, priv, indent);
	if (list) {
		/* The type is only trusted on an extended attribute; the children of a plain blob are
		   printed as an object. */
		bool array = blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;

		format_list(&s, (struct blob_attr *) blobmsg_data(attr), blobmsg_data_len(attr), array);
	} else {
		format_element(&s, attr, false);
	}
	return strbuf_finish(&s, attr);
}

char *blobmsg_format_json_value_with_cb(struct blob_attr *attr,
					blobmsg_json_format_t cb, void *priv, int indent)
{
	struct strbuf s;

	if (!attr)
		return NULL;

	strbuf_start(&s, cb, priv, indent);
	/* Passing true for no_name drops the prefix of this attribute only; members of a table inside
	   it keep theirs. */
	format_element(&s, attr, true);
	return strbuf_finish(&s, attr);
}
