/* libFuzzer target over the bus daemon's framing, validator and dispatcher:
 * four socketless clients take turns feeding chunks of the input. Checked:
 * no crash or leak, and every message the daemon queues passes its own
 * validator (content included) and announces exactly its length. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"

#define N_CLIENTS 4

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static struct ubusd_client *new_client(void)
{
	struct ubusd_client *cl = ubusd_client_new(-1, 0, 0, "root", "root");

	if (cl)
		ubusd_send_hello(cl);
	return cl;
}

static void check_and_drain(struct ubusd_client *cl)
{
	struct ubusd_txq_entry *e;

	list_for_each_entry(e, &cl->txq, list) {
		size_t len = ubusd_txq_body_len(e);
		struct ubusd_msgbuf *whole = ubusd_msgbuf_new(len);
		struct ubusd_parsed p;

		if (!whole)
			continue;
		/* the body as it goes out: own bytes, then a tail passed on */
		memcpy(whole->data, e->mb->data, e->mb->len);
		if (e->tail) {
			memset(whole->data + e->mb->len, 0, len - e->mb->len);
			memcpy(whole->data + e->mb->len, e->tail->data + e->tail_off, e->tail_len);
		}
		if (e->hdr.version != 0 || e->hdr.type >= __UBUS_MSG_LAST)
			abort();
		if (blob_raw_len(ubusd_msgbuf_body(whole)) != len)
			abort();
		if (!ubusd_validate_body(ubusd_msgbuf_body(whole), len, &p) || p.data_refused)
			abort();
		ubusd_msgbuf_unref(whole);
	}
	ubusd_client_discard_txq(cl);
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
				check_and_drain(clients[i]);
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
