/* libFuzzer target over the bus daemon's framing, validator and dispatcher:
 * four socketless clients take turns feeding chunks of the input. Checked:
 * no crash or leak, and every message the daemon queues passes its own
 * validator (content included; MONITOR copies their own layout) and
 * announces exactly its length. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"
#include "ubusd_fuzz_check.h"

#define N_CLIENTS 4

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static struct ubusd_client *new_client(void)
{
	struct ubusd_client *cl = ubusd_client_new(-1, 0, 0, "root", "root");

	if (cl)
		ubusd_send_hello(cl);
	return cl;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubusd_client *clients[N_CLIENTS];
	size_t pos = 0;
	int i;

	ubusd_id_seed(1);
	for (i = 0; i < N_CLIENTS; i++)
		clients[i] = new_client();

	/* Records: op byte (low bits: client; 0xc0 set: reconnect it), then a
	 * 16-bit little-endian length and that many bytes to feed. */
	while (pos < size) {
		uint8_t op = data[pos++];
		struct ubusd_client *cl;
		size_t len;
		uint8_t *chunk;

		i = op % N_CLIENTS;
		if ((op & 0xc0) == 0xc0) {
			if (clients[i])
				ubusd_client_drop(clients[i]);
			ubusd_client_reap();
			clients[i] = new_client();
			continue;
		}
		if (size - pos < 2)
			break;
		len = data[pos] | (size_t) data[pos + 1] << 8;
		pos += 2;
		if (len > size - pos)
			len = size - pos;
		cl = clients[i];
		if (cl && !cl->dead) {
			/* a heap copy of exactly the chunk, so over-reads trap */
			chunk = malloc(len ? len : 1);
			if (!chunk)
				abort();
			memcpy(chunk, data + pos, len);
			ubusd_client_feed(cl, chunk, len);
			free(chunk);
		}
		pos += len;

		for (i = 0; i < N_CLIENTS; i++) {
			if (clients[i] && !clients[i]->dead && !clients[i]->failed)
				fuzz_check_and_drain(clients[i]);
			if (clients[i] && clients[i]->dead)
				clients[i] = NULL;
		}
		ubusd_client_reap();
	}
	ubusd_shutdown();
	if (!list_empty(&ubusd_clients) || !avl_is_empty(&ubusd_objects_by_path))
		abort();
	return 0;
}
