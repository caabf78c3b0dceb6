/*
 * One side of the library comparison: built once against the bundled
 * libubox and once against upstream's, it reads inputs from standard input
 * and writes, for each, what the library's calls return, as "key=value"
 * lines ending with a line "." (see README.md beside it for the format).
 *
 * Input records: a kind byte, a 32-bit little-endian length, the bytes.
 *   'B' blob bytes through the check, parse, get and JSON calls;
 *   'J' a JSON text through blobmsg_add_json_from_string and back;
 *   'P' a buffer-building program (opcodes below);
 *   '6' bytes through base64 both ways.
 *
 * The calls get only what upstream's own documentation allows (an
 * attribute's length checked against its buffer before its payload is
 * read), with checks written here and the same in both builds, so that
 * neither side reads outside an input: the bytes sit in an exactly sized
 * heap block.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/utils.h>

/* Caps nesting in two places: area() stops going deeper at this depth, and run_prog() sizes its
   cookie stack with it, so both must keep testing against it. */
#define MAX_DEPTH 8

/* The format attribute lets the compiler check each call's arguments against fmt, counted from
   parameter 3. */
static void out(const char *key, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void out(const char *key, const char *fmt, ...)
{
	va_list ap;

	fputs(key, stdout);
	putchar('=');
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
}

/* A zero length gives "key=" with nothing after it, so an empty result still has its line. */
static void out_hex(const char *key, const void *data, size_t len)
{
	const uint8_t *p = data;
	size_t i;

	fputs(key, stdout);
	putchar('=');
	for (i = 0; i < len; i++)
		printf("%02x", p[i]);
	putchar('\n');
}

/* A text (NULL printed as "(null)"), escaped to stay on one line. */
static void out_text(const char *key, const char *s)
{
	fputs(key, stdout);
	putchar('=');
	if (!s) {
		fputs("(null)\n", stdout);
		return;
	}
	putchar('"');
	for (; *s; s++) {
		unsigned char c = (unsigned char) *s;

		/* The backslash is escaped too, so a literal "\x0a" in the text cannot be mistaken for an
		   escaped newline. Going through unsigned char keeps bytes from 0x80 up out of the
		   negative range, so they print as two digits. */
		if (c < 0x20 || c >= 0x7f || c == '\\')
			printf("\\x%02x", c);
		else
			putchar(c);
	}
	fputs("\"\n", stdout);
}

/* A JSON text and, under key_len, its length (-1 for NULL). */
static void out_json(const char *key, char *s)
{
	char key_len[72];

	out_text(key, s);
	/* The length goes on a line of its own because it counts the raw bytes, while the escaped text
	   can be up to four times as long. */
	snprintf(key_len, sizeof(key_len), "%s_len", key);
	out(key_len, "%ld", s ? (long) strlen(s) : -1L);
	/* Takes ownership of s: callers pass a formatter's result straight in and must not use it
	   afterwards. NULL is fine here. */
	free(s);
}

/* ---- checks of our own, the same in both builds ---- */

static uint32_t hdr_word(const void *p)
{
	const uint8_t *b = p;

	/* Reads big-endian byte by byte, so p needs no alignment. The casts come before the shifts
	   because a byte of 0x80 or more shifted by 24 as an int would overflow. */
	return (uint32_t) b[0] << 24 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 8 | b[3];
}

/* The attribute's header and payload lie within avail bytes, and an
 * extended one's name header within its payload. */
static int sane_attr(const void *p, size_t avail)
{
	const uint8_t *b = p;
	uint32_t w, raw, namelen;

	/* The order of the tests matters: each one proves that the bytes read by the next lie inside
	   avail. */
	if (avail < 4)
		return 0;
	w = hdr_word(b);
	raw = w & BLOB_ATTR_LEN_MASK;
	if (raw < 4 || raw > avail)
		return 0;
	if (!(w & BLOB_ATTR_EXTENDED))
		return 1;
	/* Bytes 4 and 5 hold the name length. With raw at least 6 and at most avail, reading them
	   stays inside the buffer, and raw - 4 below cannot wrap. */
	if (raw < 6)
		return 0;
	namelen = (uint32_t) b[4] << 8 | b[5];
	/* Two length bytes, the name and its NUL, rounded up to 4. A one-letter name needs (2 + 1 + 1
	   + 3) & ~3 = 4 bytes, so raw must be at least 8; a two-letter name needs 8, so raw must be at
	   least 12. */
	return ((2 + namelen + 1 + 3) & ~3u) <= raw - 4;
}

/* ---- 'B': blob bytes ---- */

static const struct blobmsg_policy policy[] = {
	{ "a", BLOBMSG_TYPE_UNSPEC },
	{ "d", BLOBMSG_TYPE_DOUBLE },
	{ "s", BLOBMSG_TYPE_STRING },
	{ "t", BLOBMSG_TYPE_TABLE },
	{ "l", BLOBMSG_TYPE_ARRAY },
	{ "n", BLOBMSG_CAST_INT64 },
	{ "b", BLOBMSG_TYPE_BOOL },
	{ "", BLOBMSG_TYPE_INT32 },
};
#define N_POLICY (int) (sizeof(policy) / sizeof(policy[0]))

/* Names are NULL because blobmsg_parse_array matches entries by position, not by name. */
static const struct blobmsg_policy array_policy[] = {
	{ NULL, BLOBMSG_TYPE_INT32 },
	{ NULL, BLOBMSG_TYPE_UNSPEC },
	{ NULL, BLOBMSG_TYPE_STRING },
};
#define N_ARRAY_POLICY (int) (sizeof(array_policy) / sizeof(array_policy[0]))

/* Indexed by attribute id. Entry 0 and the bounds left out are zero. */
static const struct blob_attr_info info[8] = {
	[1] = { .type = BLOB_ATTR_INT32 },
	[2] = { .type = BLOB_ATTR_STRING, .minlen = 6 },
	[3] = { .type = BLOB_ATTR_BINARY, .maxlen = 10 },
	[4] = { .type = BLOB_ATTR_DOUBLE },
	[5] = { .type = BLOB_ATTR_NESTED, .minlen = 8, .maxlen = 40 },
	[6] = { .type = BLOB_ATTR_INT64 },
	[7] = { .type = BLOB_ATTR_LAST, .minlen = 5 },
};

/* Prints where each table entry points as an offset from base, since raw addresses would differ
   between the two builds. An unset entry gives -1: a table with only its second entry set, 8 bytes
   in, prints "-1,8". */
static void out_tb(const char *key, struct blob_attr **tb, int n, const void *base)
{
	int i;

	fputs(key, stdout);
	putchar('=');
	for (i = 0; i < n; i++)
		printf(i ? ",%ld" : "%ld", tb[i] ? (long) ((const char *) tb[i] - (const char *) base) : -1L);
	putchar('\n');
}

/* Call only after blobmsg_check_attr_len has accepted the attribute: the getters read a full value
   of their type without looking at the length. */
static void values(const char *pfx, struct blob_attr *a)
{
	char key[64];

	snprintf(key, sizeof(key), "%s.name", pfx);
	out_text(key, blob_is_extended(a) ? blobmsg_name(a) : "");
	snprintf(key, sizeof(key), "%s.dlen", pfx);
	out(key, "%zu", blobmsg_data_len(a));
	snprintf(key, sizeof(key), "%s.val", pfx);
	switch (blobmsg_type(a)) {
	case BLOBMSG_TYPE_INT8:
		out(key, "%u,%d", blobmsg_get_u8(a), blobmsg_get_bool(a));
		break;
	case BLOBMSG_TYPE_INT16:
		out(key, "%u", blobmsg_get_u16(a));
		break;
	case BLOBMSG_TYPE_INT32:
		out(key, "%" PRIu32, blobmsg_get_u32(a));
		break;
	case BLOBMSG_TYPE_INT64:
		out(key, "%" PRIu64, blobmsg_get_u64(a));
		break;
	/* The double is printed as its 64-bit pattern, so the comparison does not depend on decimal
	   formatting and tells NaNs apart. 0.5 prints as 4602678819172646912. */
	case BLOBMSG_TYPE_DOUBLE:
		out(key, "%" PRIu64, blobmsg_get_u64(a));
		break;
	case BLOBMSG_TYPE_STRING:
		out_text(key, blobmsg_get_string(a));
		break;
	default:
		break;
	}
	/* The enum numbers the integer types from INT64 up to INT8, so this range takes the integers
	   and leaves out strings, containers and doubles. */
	if (blobmsg_type(a) >= BLOBMSG_TYPE_INT64 && blobmsg_type(a) <= BLOBMSG_TYPE_INT8) {
		snprintf(key, sizeof(key), "%s.cast", pfx);
		out(key, "%" PRIu64 ",%" PRId64, blobmsg_cast_u64(a), blobmsg_cast_s64(a));
	}
}

/* The calls on an area of attributes (a container's payload). */
static void area(const char *pfx, struct blob_attr *first, size_t len, int depth)
{
	struct blob_attr *tb[N_POLICY], *atb[N_ARRAY_POLICY], *pos;
	char key[64], sub[48];
	size_t rem = len;
	int i = 0;

	/* Upstream's parsers leave the table alone on some early returns. */
	memset(tb, 0, sizeof(tb));
	memset(atb, 0, sizeof(atb));
	snprintf(key, sizeof(key), "%s.parse", pfx);
	out(key, "%d", blobmsg_parse(policy, N_POLICY, tb, first, (unsigned int) len));
	snprintf(key, sizeof(key), "%s.tb", pfx);
	out_tb(key, tb, N_POLICY, first);
	snprintf(key, sizeof(key), "%s.parse_array", pfx);
	out(key, "%d", blobmsg_parse_array(array_policy, N_ARRAY_POLICY, atb, first, (unsigned int) len));
	snprintf(key, sizeof(key), "%s.atb", pfx);
	out_tb(key, atb, N_ARRAY_POLICY, first);

	/* The macro lowers rem as it goes: inside the loop it is the number of bytes from pos to the
	   end of the area, which makes it the right bound for the checks below. */
	__blob_for_each_attr(pos, first, rem) {
		snprintf(sub, sizeof(sub), "%s.%d", pfx, i++);
		snprintf(key, sizeof(key), "%s.hdr", sub);
		out(key, "%u,%zu,%zu,%d", blob_id(pos), blob_raw_len(pos), blob_pad_len(pos),
		    blob_is_extended(pos));
		snprintf(key, sizeof(key), "%s.check", sub);
		out(key, "%d,%d", blobmsg_check_attr_len(pos, false, rem), blobmsg_check_attr_len(pos, true, rem));
		snprintf(key, sizeof(key), "%s.array", sub);
		out(key, "%d,%d,%d,%d", blobmsg_check_array_len(pos, BLOBMSG_TYPE_UNSPEC, rem),
		    blobmsg_check_array_len(pos, BLOBMSG_TYPE_INT32, rem),
		    blobmsg_check_array_len(pos, BLOBMSG_TYPE_STRING, rem),
		    blobmsg_check_attr_list_len(pos, BLOBMSG_TYPE_UNSPEC, rem));
		/* An element is checked before it is printed; a list is not. */
		snprintf(key, sizeof(key), "%s.json", sub);
		out_json(key, blobmsg_format_json(pos, false));
		snprintf(key, sizeof(key), "%s.json_value", sub);
		out_json(key, blobmsg_format_json_value(pos));
		/* From here on the calls trust the attribute's own lengths, so one whose header or name
		   does not fit is skipped. The walk itself goes on to the next attribute. */
		if (!sane_attr(pos, rem))
			continue;
		snprintf(key, sizeof(key), "%s.json_list", sub);
		out_json(key, blobmsg_format_json_indent(pos, true, 0));
		/* A second, stricter gate: the library's check also looks at the payload against its type,
		   which values() and the descent rely on. */
		if (!blobmsg_check_attr_len(pos, false, rem))
			continue;
		values(sub, pos);
		/* A container's payload is again a run of attributes, so it goes through the same calls,
		   with the index added to the key: the third member of the first one prints under "a.0.2". */
		if (depth < MAX_DEPTH && (blobmsg_type(pos) == BLOBMSG_TYPE_TABLE ||
					  blobmsg_type(pos) == BLOBMSG_TYPE_ARRAY))
			area(sub, blobmsg_data(pos), blobmsg_data_len(pos), depth + 1);
	}
	snprintf(key, sizeof(key), "%s.walk", pfx);
	/* A rem other than zero shows where the walk gave up. An area of 11 bytes with one 8-byte
	   attribute prints "1,3", as 3 bytes cannot hold a header. */
	out(key, "%d,%zu", i, rem);
}

static void run_blob(uint8_t *data, size_t len)
{
	struct blob_attr *root = (struct blob_attr *) data, *tb[8], *copy, *pos;
	size_t rem;
	int n;

	/* First the input is taken as a bare run of attributes, which needs no valid root; the rest of
	   the function takes it as one attribute. */
	area("a", root, len, 0);

	if (len < 4)
		return;
	/* The input as one root attribute. */
	out("r.blob_len", "%zu", blob_len(root));
	out("r.raw_len", "%zu", blob_raw_len(root));
	/* For an extended attribute this call reads the name header after the first four bytes, so a
	   bare header is not enough. */
	if (len >= 8)
		out("r.dlen", "%zu", blobmsg_data_len(root));
	memset(tb, 0, sizeof(tb));
	out("r.untrusted", "%d", blob_parse_untrusted(root, len, tb, info, 8));
	out_tb("r.untrusted_tb", tb, 8, data);
	memset(tb, 0, sizeof(tb));
	/* Claims one byte less than there is, so a root that fills the input exactly no longer fits. */
	out("r.untrusted_short", "%d", blob_parse_untrusted(root, len - 1, tb, info, 8));
	/* A raw length below 4 does not even cover the header, so the calls that work out a payload
	   size from it are left out. */
	if (blob_raw_len(root) < 4) {
		out_json("r.json_short", blobmsg_format_json(root, true));
		return;
	}
	/* blob_parse and the walks below take their bounds from the root's header alone. A root
	   claiming more than len would lead them past the end of the heap block. */
	if (blob_raw_len(root) > len)
		return;
	out_json("r.json_elem", blobmsg_format_json(root, false));
	memset(tb, 0, sizeof(tb));
	out("r.parse", "%d", blob_parse(root, tb, info, 8));
	out_tb("r.parse_tb", tb, 8, data);
	n = 0;
	blob_for_each_attr(pos, root, rem)
		n++;
	out("r.children", "%d,%zu", n, rem);
	/* blob_memdup copies the padded length, which can exceed the raw one: a raw length of 5 pads
	   to 8, so with a 6-byte input the copy is skipped. */
	if (blob_pad_len(root) <= len) {
		copy = blob_memdup(root);
		out("r.memdup", "%d", copy && blob_attr_equal(copy, root));
		free(copy);
	}
	if (!sane_attr(root, len))
		return;
	out("r.check_array", "%d", blobmsg_check_array(root, BLOBMSG_TYPE_UNSPEC));
	out("r.check_list", "%d", blobmsg_check_attr_list(root, BLOBMSG_TYPE_UNSPEC));
	n = 0;
	/* Unlike the blob_for_each_attr walk above, this one starts after the root's name, so the two
	   counts can differ for an extended root. */
	blobmsg_for_each_attr(pos, root, rem)
		n++;
	out("r.members", "%d,%zu", n, rem);
	out_json("r.json", blobmsg_format_json(root, true));
	out_json("r.json_indent", blobmsg_format_json_indent(root, true, 1));
	/* tb has 8 slots and policy has 8 entries; a longer policy needs a larger tb here. */
	out("r.parse_attr", "%d", blobmsg_parse_attr(policy, N_POLICY, tb, root));
}

/* ---- 'J': JSON text ---- */

static void run_json(const char *text)
{
	struct blob_buf b = { 0 };

	blobmsg_buf_init(&b);
	/* The blob is dumped whatever this returns, so what a failed parse leaves in the buffer is
	   compared as well. */
	out("j.add", "%d", blobmsg_add_json_from_string(&b, text));
	out_hex("j.blob", b.head, blob_raw_len(b.head));
	out("j.buflen", "%d", b.buflen);
	out_json("j.json", blobmsg_format_json(b.head, true));
	out_json("j.pretty", blobmsg_format_json_indent(b.head, true, 0));
	blob_buf_free(&b);
}

/* ---- 'P': buffer-building program ---- */

struct prog {
	const uint8_t *p, *end;
};

/* Reads a big-endian number. Past the end of the program the missing bytes count as zero, so a
   cut-off operand is still defined: with only 01 left, take(pr, 2) gives 0x0100, or 256. */
static unsigned int take(struct prog *pr, int bytes)
{
	unsigned int v = 0;

	while (bytes-- > 0) {
		v <<= 8;
		if (pr->p < pr->end)
			v |= *pr->p++;
	}
	return v;
}

/* A name or string: a length byte (up to 255; 0xff means a 300-byte run)
 * and that many bytes from the program, NULs dropped. */
static char *take_text(struct prog *pr, char *buf, size_t size)
{
	unsigned int n = take(pr, 1), i, k = 0;

	/* This run fills 301 bytes of buf with its NUL, which the 320-byte buffers in run_prog() hold. */
	if (n == 0xff) {
		memset(buf, 'n', 300);
		buf[300] = 0;
		return buf;
	}
	/* The limit on k keeps a byte for the terminator. Dropped NULs still count towards n, so a
	   length of 3 followed by 'a', 0, 'b' gives "ab". */
	for (i = 0; i < n && k + 1 < size; i++) {
		unsigned int c = take(pr, 1);

		if (c)
			buf[k++] = (char) c;
	}
	buf[k] = 0;
	return buf;
}

/* The order is part of the input format: run_prog() takes the opcode byte modulo OP_LAST, so byte
   20 means 20 % 18 = 2, OP_U16. Inserting or reordering entries changes what existing programs do. */
enum {
	OP_STRING, OP_U8, OP_U16, OP_U32, OP_U64, OP_DOUBLE, OP_TABLE, OP_ARRAY, OP_CLOSE,
	OP_STRBUF, OP_STRBUF_REALLOC, OP_PRINTF, OP_BLOB_PUT, OP_GROW, OP_FIELD, OP_NEST,
	OP_NULL_NAME, OP_ADD_BLOB, OP_LAST
};

static void run_prog(const uint8_t *data, size_t len)
{
	struct prog pr = { data, data + len };
	struct blob_buf b = { 0 };
	void *cookies[MAX_DEPTH];
	char name[320], text[320], key[32];
	int depth = 0, step = 0, ret;

	/* The first byte picks the root: with its low bit set, the other seven bits are the root's id
	   (0x05 gives id 2), otherwise it is a blobmsg root. */
	if (len && data[0] & 1)
		blob_buf_init(&b, data[0] >> 1 & 0x7f);
	else
		blobmsg_buf_init(&b);
	if (len)
		pr.p++;

	while (pr.p < pr.end && step < 64) {
		unsigned int op = take(&pr, 1) % OP_LAST, n;
		char *s;

		snprintf(key, sizeof(key), "p.%d", step++);
		switch (op) {
		case OP_STRING:
			/* The name is read in a statement of its own because C leaves the order of argument
			   evaluation open, and each read moves the program pointer. */
			take_text(&pr, name, sizeof(name));
			out(key, "string %d", blobmsg_add_string(&b, name, take_text(&pr, text, sizeof(text))));
			break;
		case OP_U8:
			take_text(&pr, name, sizeof(name));
			out(key, "u8 %d", blobmsg_add_u8(&b, name, (uint8_t) take(&pr, 1)));
			break;
		case OP_U16:
			take_text(&pr, name, sizeof(name));
			out(key, "u16 %d", blobmsg_add_u16(&b, name, (uint16_t) take(&pr, 2)));
			break;
		case OP_U32:
			take_text(&pr, name, sizeof(name));
			out(key, "u32 %d", blobmsg_add_u32(&b, name, take(&pr, 4)));
			break;
		case OP_U64:
			take_text(&pr, name, sizeof(name));
			out(key, "u64 %d", blobmsg_add_u64(&b, name, (uint64_t) take(&pr, 4) << 32 | take(&pr, 4)));
			break;
		case OP_DOUBLE: {
			uint64_t bits = (uint64_t) take(&pr, 4) << 32 | take(&pr, 4);
			double d;

			memcpy(&d, &bits, sizeof(d));
			take_text(&pr, name, sizeof(name));
			out(key, "double %d", blobmsg_add_double(&b, name, d));
			break;
		}
		case OP_TABLE:
		case OP_ARRAY:
			take_text(&pr, name, sizeof(name));
			/* Tested after the name is read, so a refused open still uses up its operand and the
			   next opcode is found in the right place. */
			if (depth >= MAX_DEPTH)
				break;
			cookies[depth] = op == OP_TABLE ? blobmsg_open_table(&b, name) : blobmsg_open_array(&b, name);
			out(key, "open %d", cookies[depth] != NULL);
			/* A failed open is not pushed, so OP_CLOSE pairs with the latest container that did
			   open. */
			if (cookies[depth])
				depth++;
			break;
		case OP_CLOSE:
			if (depth > 0) {
				blob_nest_end(&b, cookies[--depth]);
				out(key, "close");
			}
			break;
		case OP_STRBUF:
			take_text(&pr, name, sizeof(name));
			n = take(&pr, 2) % 3000;
			s = blobmsg_alloc_string_buffer(&b, name, n);
			out(key, "strbuf %d", s != NULL);
			if (s) {
				memset(s, 'x', n);
				/* The terminator must be in place before the buffer is added, since the library
				   takes the final length from the text. */
				s[n] = 0;
				blobmsg_add_string_buffer(&b);
			}
			break;
		case OP_STRBUF_REALLOC:
			take_text(&pr, name, sizeof(name));
			n = take(&pr, 2) % 3000;
			s = blobmsg_alloc_string_buffer(&b, name, 2);
			if (s) {
				s[0] = 'y';
				s[1] = 0;
				/* Growing may move the whole buffer, so the old s is dead after this call and the
				   text is written afresh through the new one. */
				s = blobmsg_realloc_string_buffer(&b, n);
			}
			out(key, "realloc %d", s != NULL);
			if (s) {
				memset(s, 'y', n);
				s[n] = 0;
				blobmsg_add_string_buffer(&b);
			}
			break;
		case OP_PRINTF:
			take_text(&pr, name, sizeof(name));
			take_text(&pr, text, sizeof(text));
			/* With text "ab" and the operand 7 this formats as "ab/7/0.500". */
			ret = blobmsg_printf(&b, name, "%s/%u/%.3f", text, take(&pr, 2), 0.5);
			out(key, "printf %d", ret);
			break;
		case OP_BLOB_PUT:
			n = take(&pr, 1);
			take_text(&pr, text, sizeof(text));
			out(key, "put %d", blob_put(&b, (int) (n & 0x7f), text, (unsigned int) strlen(text)) != NULL);
			break;
		case OP_GROW:
			n = take(&pr, 2) % 5000;
			ret = blob_buf_grow(&b, (int) n);
			out(key, "grow %d %d", ret, b.buflen);
			break;
		case OP_FIELD:
			/* Takes 0 to BLOBMSG_TYPE_LAST + 1, so one number past the last type is tried too. */
			n = take(&pr, 1) % (BLOBMSG_TYPE_LAST + 2);
			take_text(&pr, name, sizeof(name));
			take_text(&pr, text, sizeof(text));
			out(key, "field %d", blobmsg_add_field(&b, (int) n, name, text, (unsigned int) strlen(text)));
			break;
		case OP_NEST:
			n = take(&pr, 1);
			if (depth >= MAX_DEPTH)
				break;
			cookies[depth] = blob_nest_start(&b, (int) (n & 0x7f));
			out(key, "nest %d", cookies[depth] != NULL);
			if (cookies[depth])
				depth++;
			break;
		case OP_NULL_NAME:
			out(key, "null-name %d,%d", blobmsg_add_u32(&b, NULL, take(&pr, 1)),
			    blobmsg_add_string(&b, NULL, ""));
			break;
		case OP_ADD_BLOB: {
			/* A copy of the last complete member of the open container. */
			struct blob_attr *pos, *last = NULL;
			size_t rem, last_rem = 0;

			/* b.head is the innermost open container. An extended one has a name ahead of its
			   members, which only the blobmsg walk steps over. */
			if (blob_is_extended(b.head)) {
				blobmsg_for_each_attr(pos, b.head, rem) {
					last = pos;
					last_rem = rem;
				}
			} else {
				blob_for_each_attr(pos, b.head, rem) {
					last = pos;
					last_rem = rem;
				}
			}
			if (last && blob_is_extended(last) && sane_attr(last, last_rem)) {
				/* Copied first because adding can reallocate b, and last points into b's own
				   memory. */
				struct blob_attr *copy = blob_memdup(last);

				out(key, "add_blob %d", copy ? blobmsg_add_blob(&b, copy) : -9);
				free(copy);
			}
			break;
		}
		}
		out("p.buflen", "%d", b.buflen);
	}
	/* Closing sets each container's final length and moves b.head back out to the root, so the
	   dump below covers the whole message. */
	while (depth > 0)
		blob_nest_end(&b, cookies[--depth]);
	out_hex("p.blob", b.head, blob_raw_len(b.head));
	out("p.final_buflen", "%d", b.buflen);
	/* The first program byte may have given the root any id; only a table or array root is
	   formatted. */
	if (blob_id(b.head) == BLOBMSG_TYPE_TABLE || blob_id(b.head) == BLOBMSG_TYPE_ARRAY)
		out_json("p.json", blobmsg_format_json(b.head, true));
	blob_buf_free(&b);
}

/* ---- '6': base64 ---- */

static void run_b64(const uint8_t *data, size_t len)
{
	size_t room = B64_ENCODE_LEN(len), sizes[3], i;
	char *text = malloc(room + 1), *in;
	uint8_t *bin;
	char key[32];
	int ret;

	if (!text)
		return;
	/* Three output sizes: the full room, one byte less and four bytes less, never under 1, to
	   compare how each side handles a short buffer. */
	sizes[0] = room;
	sizes[1] = room > 1 ? room - 1 : 1;
	sizes[2] = room > 4 ? room - 4 : 1;
	for (i = 0; i < 3; i++) {
		memset(text, 0, room + 1);
		ret = b64_encode(data, len, text, sizes[i]);
		snprintf(key, sizeof(key), "e.%zu", i);
		if (ret >= 0)
			out_text(key, text);
		else
			out(key, "%d", ret);
	}
	free(text);

	/* The same bytes as a text to decode. */
	in = malloc(len + 1);
	bin = malloc(len + 2);
	if (in && bin) {
		/* The input has no terminator, so it is copied to get one. A NUL within the bytes ends the
		   text early. */
		memcpy(in, data, len);
		in[len] = 0;
		sizes[0] = len + 2;
		sizes[1] = B64_DECODE_LEN(len) > 1 ? B64_DECODE_LEN(len) - 1 : 1;
		sizes[2] = 1;
		for (i = 0; i < 3; i++) {
			/* Whatever the size macro gives, the decoder is never told of more room than bin has. */
			size_t room2 = sizes[i] < len + 2 ? sizes[i] : len + 2;

			memset(bin, 0, len + 2);
			ret = b64_decode(in, bin, room2);
			snprintf(key, sizeof(key), "d.%zu", i);
			if (ret >= 0)
				out_hex(key, bin, (size_t) ret);
			else
				out(key, "%d", ret);
		}
	}
	free(in);
	free(bin);
}

int main(void)
{
	uint8_t hdr[5];

	/* A short or absent header ends the run normally, while a record whose body is cut off returns
	   1. */
	while (fread(hdr, 1, sizeof(hdr), stdin) == sizeof(hdr)) {
		size_t len = (size_t) hdr[1] | (size_t) hdr[2] << 8 | (size_t) hdr[3] << 16 |
			     (size_t) hdr[4] << 24;
		/* malloc(0) may return NULL, which would look like a failure, so an empty record gets one
		   byte. */
		uint8_t *data = malloc(len ? len : 1);

		if (!data || fread(data, 1, len, stdin) != len)
			return 1;
		switch (hdr[0]) {
		case 'B':
			run_blob(data, len);
			break;
		case 'J': {
			char *text = malloc(len + 1);

			if (!text)
				return 1;
			memcpy(text, data, len);
			text[len] = 0;
			run_json(text);
			free(text);
			break;
		}
		case 'P':
			run_prog(data, len);
			break;
		case '6':
			run_b64(data, len);
			break;
		}
		free(data);
		/* Written for an unknown kind as well, so answers stay in step with records. The flush
		   lets a reader have each answer before it sends the next record. */
		fputs(".\n", stdout);
		fflush(stdout);
	}
	return 0;
}
