/* Base64 text from bytes and back (RFC 4648 alphabet, '=' padding). */
#include <ctype.h>
#include <string.h>

#include "utils.h"

static const char b64_alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_encode(const void *src, size_t src_len, void *dest, size_t dest_len)
{
	const unsigned char *in = (const unsigned char *) src;
	char *out = (char *) dest;
	size_t groups = src_len / 3 + (src_len % 3 != 0);
	size_t n = 0;

	if (!dest || dest_len == 0 || groups > (dest_len - 1) / 4)
		return -1;

	for (; src_len > 0; in += 3) {
		size_t take = src_len < 3 ? src_len : 3;
		uint32_t v = (uint32_t) in[0] << 16;

		if (take > 1)
			v |= (uint32_t) in[1] << 8;
		if (take > 2)
			v |= in[2];
		out[n++] = b64_alphabet[(v >> 18) & 0x3f];
		out[n++] = b64_alphabet[(v >> 12) & 0x3f];
		out[n++] = take > 1 ? b64_alphabet[(v >> 6) & 0x3f] : '=';
		out[n++] = take > 2 ? b64_alphabet[v & 0x3f] : '=';
		src_len -= take;
	}
	out[n] = 0;
	return (int) n;
}

static int b64_value(int ch)
{
	const char *p;

	if (!ch)
		return -1;
	p = strchr(b64_alphabet, ch);
	return p ? (int) (p - b64_alphabet) : -1;
}

/* The rest of the text after the first '=': white space and, when one byte
 * of the last group was decoded (two characters), one more '='. */
static bool b64_padding_ok(const char *p, int chars_in_group)
{
	if (chars_in_group < 2)
		return false;
	if (chars_in_group == 2) {
		while (isspace((unsigned char) *p))
			p++;
		if (*p++ != '=')
			return false;
	}
	while (isspace((unsigned char) *p))
		p++;
	return *p == 0;
}

int b64_decode(const void *src, void *dest, size_t dest_len)
{
	const char *p = (const char *) src;
	unsigned char *out = (unsigned char *) dest;
	size_t n = 0;
	unsigned int bits = 0;	/* pending bits of the next byte */
	int nbits = 0, chars = 0, ch;

	if (!src || !dest || dest_len == 0)
		return -1;

	for (; (ch = (unsigned char) *p) != 0 && ch != '='; p++) {
		int v;

		if (isspace(ch))
			continue;
		v = b64_value(ch);
		if (v < 0)
			return -1;
		bits = (bits << 6) | (unsigned int) v;
		nbits += 6;
		chars = (chars + 1) % 4;
		if (n >= dest_len)
			return -1;
		if (nbits >= 8) {
			nbits -= 8;
			out[n++] = (unsigned char) (bits >> nbits);
			bits &= (1u << nbits) - 1;
			/* A character whose spare bits are set needs room for
			 * the byte they start. */
			if (bits && n >= dest_len)
				return -1;
		}
	}

	if (ch == '=') {
		if (!b64_padding_ok(p + 1, chars) || bits)
			return -1;
	} else if (chars) {
		return -1;
	}

	if (n < dest_len)
		out[n] = 0;
	return (int) n;
}
