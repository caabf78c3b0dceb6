/* libFuzzer target: untrusted bytes through the blobmsg validators, policy
 * parsing, iteration and JSON formatting. Any over-read traps under ASan. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>

/* Each input is used twice from one heap copy: first as a bare run of attributes, parsed against
   the policy and walked recursively, then as the payload of a newly built message that is
   formatted whole. A broken expectation ends in abort(), which libFuzzer reports as a crash. No
   state is carried from one run to the next. */
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Order matters: slot 3, the table, is parsed again with this same policy. */
static const struct blobmsg_policy policy[] = {
	{ "a", BLOBMSG_TYPE_UNSPEC },
	{ "id", BLOBMSG_CAST_INT64 },
	{ "name", BLOBMSG_TYPE_STRING },
	{ "data", BLOBMSG_TYPE_TABLE },
	{ "list", BLOBMSG_TYPE_ARRAY },
};

#define N_POLICY (int) (sizeof(policy) / sizeof(policy[0]))

static void check_text(char *s)
{
	/* strlen reads up to the terminator, so ASan traps on an unterminated result; NULL is
	   accepted. */
	if (s && strlen(s) > (size_t) 1 << 30)
		abort();
	free(s);
}

static void walk(struct blob_attr *first, size_t len, int depth)
{
	struct blob_attr *pos;
	size_t rem = len;

	__blob_for_each_attr(pos, first, rem) {
		if (blob_pad_len(pos) > rem || blob_raw_len(pos) < 4)
			abort();
		if (!blobmsg_check_attr_len(pos, false, rem))
			continue;
		if (blobmsg_data_len(pos) > blob_len(pos))
			abort();
		(void) blobmsg_cast_u64(pos);
		check_text(blobmsg_format_json(pos, false));
		/* A negative result means no valid container to descend into; the depth cap bounds stack
		   use on deeply nested input. */
		if (blobmsg_check_array_len(pos, BLOBMSG_TYPE_UNSPEC, rem) >= 0 && depth < 32)
			walk((struct blob_attr *) blobmsg_data(pos), blobmsg_data_len(pos), depth + 1);
	}
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct blob_attr *tb[N_POLICY];
	struct blob_buf b;
	uint8_t *copy;
	int i;

	if (size > VYN_FUZZ_MAX_LEN)
		return 0;
	/* Exactly sized heap copy so a read past the end is caught. */
	copy = (uint8_t *) malloc(size ? size : 1);
	if (!copy)
		return 0;
	memcpy(copy, data, size);

	if (blobmsg_parse(policy, N_POLICY, tb, copy, (unsigned int) size) == 0) {
		for (i = 0; i < N_POLICY; i++) {
			if (!tb[i])
				continue;
			/* Whatever the parser accepted must also pass the standalone check. */
			if (!blobmsg_check_attr(tb[i], false))
				abort();
			check_text(blobmsg_format_json_value(tb[i]));
		}
		if (tb[3]) {
			struct blob_attr *inner[N_POLICY];
			(void) blobmsg_parse_attr(policy, N_POLICY, inner, tb[3]);
		}
	}
	walk((struct blob_attr *) copy, size, 0);

	/* The same bytes as the payload of a built message. */
	memset(&b, 0, sizeof(b));
	if (blobmsg_buf_init(&b) == 0) {
		/* Under 4 bytes there is no room for an attribute header. */
		if (size >= 4 && size < 0x10000 && blob_put_raw(&b, copy, (unsigned int) size)) {
			check_text(blobmsg_format_json(b.head, true));
			check_text(blobmsg_format_json_indent(b.head, true, 0));
		}
		blob_buf_free(&b);
	}

	free(copy);
	return 0;
}
