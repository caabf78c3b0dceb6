/* Shared by the bus daemon fuzz targets: the record loop that feeds the
 * input to four socketless clients, and the checks of every message the
 * daemon queues (well formed; MONITOR copies in their own layout, for root
 * only). */
#ifndef UBUSD_FUZZ_CHECK_H
#define UBUSD_FUZZ_CHECK_H

#include <stdlib.h>
#include <string.h>

#include "ubusd.h"

/* A MONITOR body: CLIENT, PEER, SEQ, TYPE (int32), SEND (int8 0/1, zero
 * padding), DATA holding a sequence of plain attributes, in this order. */
static inline bool fuzz_monitor_body_ok(const struct ubusd_msgbuf *mb)
{
	static const int order[] = { UBUS_MONITOR_CLIENT, UBUS_MONITOR_PEER, UBUS_MONITOR_SEQ,
				     UBUS_MONITOR_TYPE, UBUS_MONITOR_SEND, UBUS_MONITOR_DATA };
	size_t pos = sizeof(struct blob_attr), i;

	for (i = 0; i < sizeof(order) / sizeof(order[0]); i++) {
		const struct blob_attr *a = (const struct blob_attr *) (mb->data + pos);
		size_t raw, len;

		if (mb->len - pos < sizeof(struct blob_attr))
			return false;
		raw = blob_raw_len(a);
		len = blob_len(a);
		if (raw < sizeof(*a) || blob_pad_len(a) > mb->len - pos || blob_is_extended(a) ||
		    (int) blob_id(a) != order[i])
			return false;
		if (order[i] == UBUS_MONITOR_SEND) {
			const uint8_t *p = blob_data(a);

			if (len != 1 || p[0] > 1 || p[1] || p[2] || p[3])
				return false;
		} else if (order[i] == UBUS_MONITOR_DATA) {
			const uint8_t *p = blob_data(a);
			size_t off = 0;

			while (off < len) {
				const struct blob_attr *c = (const struct blob_attr *) (p + off);

				if (len - off < sizeof(*c) || blob_raw_len(c) < sizeof(*c) ||
				    blob_raw_len(c) > len - off)
					return false;
				off += blob_pad_len(c);
			}
		} else if (len != 4) {
			return false;
		}
		pos += blob_pad_len(a);
	}
	return pos == mb->len;
}

/* Checks and then drops everything queued for cl. */
static inline void fuzz_check_and_drain(struct ubusd_client *cl)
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
		if (e->hdr.type == UBUS_MSG_MONITOR) {
			/* only root (uid 0, gid 0) may monitor */
			if (cl->uid != 0 || cl->gid != 0 || !fuzz_monitor_body_ok(whole))
				abort();
		} else if (!ubusd_validate_body(ubusd_msgbuf_body(whole), len, &p) || p.data_refused ||
			   p.framing_refused) {
			abort();
		}
		ubusd_msgbuf_unref(whole);
	}
	ubusd_client_discard_txq(cl);
}

#define FUZZ_N_CLIENTS 4

/* Records: op byte (low bits: client; 0xc0 set: reconnect it), then a
 * 16-bit little-endian length and that many bytes to feed. prepare (may be
 * NULL) sees each chunk before it is fed. After each record every client's
 * queue is checked and emptied. */
static inline void fuzz_run_records(const uint8_t *data, size_t size,
				    struct ubusd_client **clients,
				    struct ubusd_client *(*new_client)(int i),
				    void (*prepare)(uint8_t op, uint8_t *chunk, size_t len,
						    struct ubusd_client **clients))
{
	size_t pos = 0;
	int i;

	while (pos < size) {
		uint8_t op = data[pos++];
		struct ubusd_client *cl;
		size_t len;
		uint8_t *chunk;

		i = op % FUZZ_N_CLIENTS;
		if ((op & 0xc0) == 0xc0) {
			if (clients[i])
				ubusd_client_drop(clients[i]);
			ubusd_client_reap();
			clients[i] = new_client(i);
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
			if (prepare)
				prepare(op, chunk, len, clients);
			ubusd_client_feed(cl, chunk, len);
			free(chunk);
		}
		pos += len;

		for (i = 0; i < FUZZ_N_CLIENTS; i++) {
			if (clients[i] && !clients[i]->dead && !clients[i]->failed)
				fuzz_check_and_drain(clients[i]);
			if (clients[i] && clients[i]->dead)
				clients[i] = NULL;
		}
		ubusd_client_reap();
	}
}

#endif
