/* libFuzzer target over the daemon's subscription, notification, monitor
 * and ACL paths. The input starts with an ACL rule file (16-bit
 * little-endian length, then its text); four socketless clients follow:
 * 0 and 1 are root (0 monitors from the start), 2 is user nobody, 3 another
 * non-root user. Records as in the plain daemon target; an op byte with
 * 0x40 set (and not 0xc0) first replaces every 32-bit big-endian value
 * 0xFEEDciNN in the chunk with the id of object NN of client ci, so seeds
 * can name objects. Checked: no crash or leak, every queued message is well
 * formed, non-root clients never get MONITOR copies, and nothing is left
 * behind once every client is gone. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"
#include "ubusd_fuzz_check.h"

#define N_CLIENTS FUZZ_N_CLIENTS

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static const struct {
	uid_t uid;
	gid_t gid;
	const char *user, *group;
} creds[N_CLIENTS] = {
	{ 0, 0, "root", "root" },
	{ 0, 0, "root", "root" },
	{ 65534, 65534, "nobody", "nogroup" },
	{ 1000, 65534, "user1000", "nogroup" },
};

/* INVOKE of object 3 "add" with seq 1 */
static const uint8_t monitor_add[] = {
	0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x18,
	0x03, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x08,
	'a', 'd', 'd', 0x00, 0x07, 0x00, 0x00, 0x04,
};

static struct ubusd_client *new_client(int i)
{
	struct ubusd_client *cl = ubusd_client_new(-1, creds[i].uid, creds[i].gid, creds[i].user,
						   creds[i].group);

	if (cl)
		ubusd_send_hello(cl);
	return cl;
}

static uint32_t object_of(struct ubusd_client **clients, unsigned int ci, unsigned int n)
{
	struct ubusd_object *obj;

	if (ci >= N_CLIENTS || !clients[ci])
		return 0;
	list_for_each_entry(obj, &clients[ci]->objects, client_list)
		if (n-- == 0)
			return obj->id.id;
	return 0;
}

static void prepare(uint8_t op, uint8_t *p, size_t len, struct ubusd_client **clients)
{
	size_t i;

	if (!(op & 0x40))
		return;
	for (i = 0; i + 4 <= len; i++) {
		uint32_t v = (uint32_t) p[i] << 24 | (uint32_t) p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3];

		if ((v >> 16) != 0xfeed)
			continue;
		v = object_of(clients, (v >> 8) & 0xff, v & 0xff);
		p[i] = v >> 24;
		p[i + 1] = v >> 16;
		p[i + 2] = v >> 8;
		p[i + 3] = v;
		i += 3;
	}
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubusd_client *clients[N_CLIENTS];
	size_t pos = 0, acl_len;
	int i;

	if (size < 2 || size > VYN_FUZZ_MAX_LEN)
		return 0;
	acl_len = data[0] | (size_t) data[1] << 8;
	pos = 2;
	if (acl_len > size - pos)
		acl_len = size - pos;
	ubusd_id_seed(1);
	if (acl_len) {
		char *text = malloc(acl_len);

		if (!text)
			abort();
		memcpy(text, data + pos, acl_len);
		ubusd_acl_load_text("fuzz", text, acl_len);
		free(text);
	}
	pos += acl_len;

	for (i = 0; i < N_CLIENTS; i++)
		clients[i] = new_client(i);
	if (clients[0])
		ubusd_client_feed(clients[0], monitor_add, sizeof(monitor_add));

	fuzz_run_records(data + pos, size - pos, clients, new_client, prepare);
	ubusd_shutdown();
	ubusd_acl_clear();
	if (!list_empty(&ubusd_clients) || !avl_is_empty(&ubusd_objects_by_path) ||
	    !list_empty(&ubusd_monitors))
		abort();
	return 0;
}
