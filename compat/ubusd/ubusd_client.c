/* Bus clients: framing of the byte stream into messages, the outgoing queue
 * with partial writes, and the client lifecycle. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "ubusd.h"

LIST_HEAD(ubusd_clients);
static LIST_HEAD(reap_list);
static LIST_HEAD(failed_list);
static LIST_HEAD(flush_list);
static LIST_HEAD(congested_list);
static LIST_HEAD(resume_list);
static LIST_HEAD(rx_watch_list);
static LIST_HEAD(self_held_list);
int ubusd_epoll_fd = -1;
unsigned int ubusd_stall_ms = UBUSD_CLIENT_STALL_MS;
/* The client whose message is being dispatched (NULL: the daemon's own),
 * and that message's type. */
static struct ubusd_client *current_sender;
static uint8_t current_type;
/* What all queues cost together. */
static size_t total_cost;

#define BODY_HDR_OFFSET sizeof(struct ubus_msghdr)

static uint64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t) ts.tv_sec * 1000 + (uint64_t) ts.tv_nsec / 1000000;
}

/* Read interest unless blocked, write interest while the queue is not
 * empty. A blocked client with nothing to write leaves the epoll set: a
 * hang-up it reports would otherwise wake the loop without end. */
static void client_sync_events(struct ubusd_client *cl)
{
	struct epoll_event ev = { .events = 0, .data.ptr = cl };

	if (ubusd_epoll_fd < 0 || cl->fd < 0)
		return;
	if (!cl->blocked_on && !cl->self_held)
		ev.events |= EPOLLIN;
	if (cl->want_write)
		ev.events |= EPOLLOUT;
	if (!ev.events) {
		if (cl->in_epoll)
			epoll_ctl(ubusd_epoll_fd, EPOLL_CTL_DEL, cl->fd, NULL);
		cl->in_epoll = false;
		return;
	}
	if (epoll_ctl(ubusd_epoll_fd, cl->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, cl->fd, &ev) == 0)
		cl->in_epoll = true;
}

static void client_update_events(struct ubusd_client *cl, bool want_write)
{
	if (cl->want_write == want_write)
		return;
	cl->want_write = want_write;
	client_sync_events(cl);
}

/* Whether sender may be held back on dest's queue: never into a cycle
 * (dest already waits, through others, for sender), and a sender is held
 * on one queue at a time. */
static bool can_hold(struct ubusd_client *sender, struct ubusd_client *dest)
{
	struct ubusd_client *c;

	if (sender->blocked_on || sender->dead || sender->fd < 0 || dest->fd < 0 ||
	    ubusd_epoll_fd < 0)
		return false;
	for (c = dest->blocked_on; c; c = c->blocked_on)
		if (c == sender)
			return false;
	return true;
}

/* sender stops being read until dest's queue drains or the hold ends. */
static void client_block(struct ubusd_client *sender, struct ubusd_client *dest)
{
	sender->blocked_on = dest;
	sender->held_since = now_ms();
	list_add_tail(&sender->wait_node, &dest->waiters);
	if (list_empty(&dest->congested))
		list_add_tail(&dest->congested, &congested_list);
	client_sync_events(sender);
}

/* Reads cl again, with what it had sent while it was not read. */
static void client_resume(struct ubusd_client *cl)
{
	if (!cl->dead && list_empty(&cl->resume))
		list_add_tail(&cl->resume, &resume_list);
}

static void client_unblock(struct ubusd_client *cl)
{
	list_del_init(&cl->wait_node);
	cl->blocked_on = NULL;
	client_resume(cl);
}

/* Lets every client blocked on cl go on (its queue drained, it went, or
 * it holds them back no longer). */
static void client_release_waiters(struct ubusd_client *cl)
{
	while (!list_empty(&cl->waiters))
		client_unblock(list_first_entry(&cl->waiters, struct ubusd_client, wait_node));
	list_del_init(&cl->congested);
}

/* cl refuses what passes its limit from now until it drains. */
static void client_lag(struct ubusd_client *cl)
{
	if (cl->lagging)
		return;
	cl->lagging = true;
	client_release_waiters(cl);
	fprintf(stderr, "ubusd: client %08x does not keep up (%zu bytes queued): what passes "
		"its limit is refused until it reads\n", cl->id.id, cl->txq_bytes);
}

/* cl is not read until its own queue drains. It is not read, so it is not
 * stalled mid-message by its own doing: that deadline starts again when it
 * is read again. */
static void client_self_hold(struct ubusd_client *cl)
{
	cl->self_held = true;
	cl->self_held_since = now_ms();
	list_add_tail(&cl->self_held_node, &self_held_list);
	list_del_init(&cl->rx_watch);
	client_sync_events(cl);
}

/* cl's queue is back under its low mark: everything held for it goes on. */
static void client_drained(struct ubusd_client *cl)
{
	client_release_waiters(cl);
	cl->lagging = false;
	if (cl->self_held) {
		cl->self_held = false;
		list_del_init(&cl->self_held_node);
		client_resume(cl);
	}
}

/* Whether some client other than dest waits for an answer from cl. */
static bool others_wait_for(const struct ubusd_client *cl, const struct ubusd_client *dest)
{
	const struct ubusd_object *obj;
	const struct ubusd_pending *p;

	list_for_each_entry(obj, &cl->objects, client_list)
		list_for_each_entry(p, &obj->pending, object_list)
			if (p->caller != dest)
				return true;
	return false;
}

struct ubusd_client *ubusd_client_new(int fd, uid_t uid, gid_t gid, const char *user,
				      const char *group)
{
	struct ubusd_client *cl = calloc(1, sizeof(*cl));

	if (!cl)
		return NULL;
	cl->fd = fd;
	cl->uid = uid;
	cl->gid = gid;
	cl->user = strdup(user);
	cl->group = strdup(group);
	INIT_LIST_HEAD(&cl->txq);
	INIT_LIST_HEAD(&cl->objects);
	INIT_LIST_HEAD(&cl->pending);
	INIT_LIST_HEAD(&cl->reap);
	INIT_LIST_HEAD(&cl->flush);
	INIT_LIST_HEAD(&cl->wait_node);
	INIT_LIST_HEAD(&cl->waiters);
	INIT_LIST_HEAD(&cl->congested);
	INIT_LIST_HEAD(&cl->resume);
	INIT_LIST_HEAD(&cl->rx_watch);
	INIT_LIST_HEAD(&cl->self_held_node);
	if (!cl->user || !cl->group || !ubusd_id_alloc(&cl->id, UBUSD_ID_CLIENT)) {
		free(cl->user);
		free(cl->group);
		free(cl);
		return NULL;
	}
	if (ubusd_epoll_fd >= 0 && fd >= 0) {
		struct epoll_event ev = { .events = EPOLLIN, .data.ptr = cl };

		if (epoll_ctl(ubusd_epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) {
			ubusd_id_free(&cl->id);
			free(cl->user);
			free(cl->group);
			free(cl);
			return NULL;
		}
		cl->in_epoll = true;
	}
	list_add_tail(&cl->list, &ubusd_clients);
	return cl;
}

struct ubusd_client *ubusd_client_find(uint32_t id)
{
	struct ubusd_id *e = ubusd_id_find(UBUSD_ID_CLIENT, id);

	return e ? container_of(e, struct ubusd_client, id) : NULL;
}

static size_t txq_cost(size_t wire_bytes)
{
	return wire_bytes + UBUSD_TXQ_ENTRY_COST;
}

static void txq_entry_free(struct ubusd_client *cl, struct ubusd_txq_entry *e)
{
	size_t cost = txq_cost(sizeof(e->hdr) + ubusd_txq_body_len(e));

	cl->txq_cost -= cost;
	total_cost -= cost;
	list_del(&e->list);
	ubusd_msgbuf_unref(e->mb);
	ubusd_msgbuf_unref(e->tail);
	free(e);
}

void ubusd_client_discard_txq(struct ubusd_client *cl)
{
	struct ubusd_txq_entry *e, *tmp;

	list_for_each_entry_safe(e, tmp, &cl->txq, list)
		txq_entry_free(cl, e);
	cl->txq_bytes = 0;
	if (!cl->dead)
		client_drained(cl);
}

void ubusd_client_drop(struct ubusd_client *cl)
{
	struct ubusd_object *obj, *otmp;
	struct ubusd_pending *p, *ptmp;

	if (cl->dead)
		return;
	cl->dead = true;
	if (cl->failed)
		list_del_init(&cl->reap);

	/* Gone from the id table first, so nothing is routed to it any more. */
	ubusd_id_free(&cl->id);
	ubusd_monitor_client_gone(cl);
	list_del(&cl->list);

	list_for_each_entry_safe(obj, otmp, &cl->objects, client_list)
		ubusd_object_free(obj);
	list_for_each_entry_safe(p, ptmp, &cl->pending, caller_list)
		ubusd_pending_free(p);

	if (cl->fd >= 0) {
		close(cl->fd);	/* also leaves the epoll set */
		cl->fd = -1;
	}
	ubusd_client_discard_txq(cl);
	list_del_init(&cl->flush);
	ubusd_msgbuf_unref(cl->rx_body);
	cl->rx_body = NULL;
	free(cl->rx_stash);
	cl->rx_stash = NULL;
	if (cl->blocked_on) {
		list_del_init(&cl->wait_node);
		cl->blocked_on = NULL;
	}
	list_del_init(&cl->resume);
	list_del_init(&cl->rx_watch);
	list_del_init(&cl->self_held_node);
	client_release_waiters(cl);
	list_add_tail(&cl->reap, &reap_list);
}

/* A write failed somewhere inside message handling: drop it later, when no
 * list walk can be disturbed. */
static void client_fail(struct ubusd_client *cl)
{
	if (cl->failed || cl->dead)
		return;
	cl->failed = true;
	list_add_tail(&cl->reap, &failed_list);
}

void ubusd_client_reap(void)
{
	struct ubusd_client *cl, *tmp;

	while (!list_empty(&failed_list)) {
		cl = list_first_entry(&failed_list, struct ubusd_client, reap);
		ubusd_client_drop(cl);
	}
	list_for_each_entry_safe(cl, tmp, &reap_list, reap) {
		list_del(&cl->reap);
		ubusd_acl_client_free(cl);
		free(cl->user);
		free(cl->group);
		free(cl);
	}
}

static bool client_process(struct ubusd_client *cl, struct ubusd_msgbuf *body)
{
	struct ubus_msghdr hdr;
	struct ubusd_parsed p;

	memcpy(&hdr, cl->rx_hdr, sizeof(hdr));
	if (!ubusd_validate_body(ubusd_msgbuf_body(body), body->len, &p))
		return false;
	/* a monitor gets well framed attributes only */
	if (!p.framing_refused)
		ubusd_monitor_copy(cl, false, hdr.type, be16_to_cpu(hdr.seq),
				   be32_to_cpu(hdr.peer), body, NULL, 0, 0);
	current_sender = cl;
	current_type = hdr.type;
	ubusd_proto_dispatch(cl, &hdr, body, &p);
	current_sender = NULL;
	return true;
}

/* Keeps the bytes a blocked client sent after its last dispatched message. */
static bool client_stash(struct ubusd_client *cl, const uint8_t *in, size_t len)
{
	uint8_t *p;

	if (!len)
		return true;
	p = malloc(len);
	if (!p)
		return false;
	memcpy(p, in, len);
	free(cl->rx_stash);
	cl->rx_stash = p;
	cl->rx_stash_len = len;
	return true;
}

/* Room for at least one more byte of the body being received, doubling
 * up to its announced length: memory follows what actually arrived. */
static bool rx_body_grow(struct ubusd_client *cl)
{
	struct ubusd_msgbuf *mb;
	size_t cap = cl->rx_body_cap * 2;

	if (cap > cl->rx_body->len)
		cap = cl->rx_body->len;
	mb = ubusd_msgbuf_resize(cl->rx_body, cap);
	if (!mb)
		return false;
	cl->rx_body = mb;
	cl->rx_body_cap = cap;
	return true;
}

/* A client in the middle of a message must send the rest in time; one
 * that is not read, or between messages, has no such deadline. */
static void rx_watch_update(struct ubusd_client *cl)
{
	if (cl->dead || cl->failed || (!cl->rx_body && !cl->rx_hdr_got)) {
		list_del_init(&cl->rx_watch);
		return;
	}
	cl->rx_deadline = now_ms() + ubusd_stall_ms;
	if (list_empty(&cl->rx_watch))
		list_add_tail(&cl->rx_watch, &rx_watch_list);
}

bool ubusd_client_feed(struct ubusd_client *cl, const void *data, size_t len)
{
	const uint8_t *in = data;

	while (!cl->dead && !cl->failed) {
		struct ubusd_msgbuf *body;
		size_t n;

		if (!cl->rx_body) {
			const struct blob_attr *bh;
			size_t raw;

			if (!len)
				break;
			n = sizeof(cl->rx_hdr) - cl->rx_hdr_got;
			if (n > len)
				n = len;
			memcpy(cl->rx_hdr + cl->rx_hdr_got, in, n);
			cl->rx_hdr_got += n;
			in += n;
			len -= n;
			if (cl->rx_hdr_got < sizeof(cl->rx_hdr))
				break;

			/* Refuse the announced size before allocating anything. */
			bh = (const struct blob_attr *) (cl->rx_hdr + BODY_HDR_OFFSET);
			if (!ubusd_check_body_header(bh))
				goto broken;
			raw = blob_raw_len(bh);
			cl->rx_body_cap = raw < UBUSD_RX_INITIAL ? raw : UBUSD_RX_INITIAL;
			if (cl->rx_body_cap < len + sizeof(*bh))
				cl->rx_body_cap = raw < len + sizeof(*bh) ? raw : len + sizeof(*bh);
			cl->rx_body = ubusd_msgbuf_new(cl->rx_body_cap);
			if (!cl->rx_body)
				goto broken;
			cl->rx_body->len = raw;
			memcpy(cl->rx_body->data, bh, sizeof(*bh));
			cl->rx_body_got = sizeof(*bh);
		}

		while (len && cl->rx_body_got < cl->rx_body->len) {
			if (cl->rx_body_got == cl->rx_body_cap && !rx_body_grow(cl))
				goto broken;
			n = cl->rx_body_cap - cl->rx_body_got;
			if (n > len)
				n = len;
			memcpy(cl->rx_body->data + cl->rx_body_got, in, n);
			cl->rx_body_got += n;
			in += n;
			len -= n;
		}
		if (cl->rx_body_got < cl->rx_body->len)
			break;

		body = cl->rx_body;
		cl->rx_body = NULL;
		cl->rx_hdr_got = 0;
		if (!client_process(cl, body)) {
			ubusd_msgbuf_unref(body);
			goto broken;
		}
		ubusd_msgbuf_unref(body);
		if ((cl->blocked_on || cl->self_held) && !cl->dead) {
			if (!client_stash(cl, in, len))
				goto broken;
			break;
		}
	}
	rx_watch_update(cl);
	return !cl->dead;

broken:
	ubusd_client_drop(cl);
	return false;
}

/* A body at least this much short is read straight into its buffer. */
#define DIRECT_READ_MIN 4096

void ubusd_client_read(struct ubusd_client *cl)
{
	static uint8_t buf[65536];
	int round;

	/* Bounded per wake-up so one busy client cannot starve the others. */
	for (round = 0; round < 16 && !cl->dead && !cl->failed && !cl->blocked_on &&
			!cl->self_held; round++) {
		uint8_t *dst = buf;
		size_t want = sizeof(buf);
		bool direct = false;
		ssize_t n;

		if (cl->rx_body && cl->rx_body->len - cl->rx_body_got >= DIRECT_READ_MIN) {
			/* the rest of a large body: no detour through buf */
			if (cl->rx_body_got == cl->rx_body_cap && !rx_body_grow(cl)) {
				ubusd_client_drop(cl);
				return;
			}
			dst = cl->rx_body->data + cl->rx_body_got;
			want = cl->rx_body_cap - cl->rx_body_got;
			direct = true;
		}
		n = read(cl->fd, dst, want);
		if (n > 0) {
			if (direct) {
				cl->rx_body_got += (size_t) n;
				if (!ubusd_client_feed(cl, buf, 0))
					return;
			} else if (!ubusd_client_feed(cl, buf, (size_t) n)) {
				return;
			}
			/* a short read emptied the socket: no need to ask again */
			if ((size_t) n < want)
				return;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;
		ubusd_client_drop(cl);
		return;
	}
}

#define FLUSH_IOV 64

/* Adds the not yet written part of e to iov; false when iov is too full. */
static bool txq_entry_iov(const struct ubusd_txq_entry *e, struct iovec *iov, int *n)
{
	static const uint8_t zeros[4];
	struct iovec seg[4] = {
		{ (void *) &e->hdr, sizeof(e->hdr) },
		{ e->mb->data, e->mb->len },
		{ NULL, 0 },
		{ (void *) zeros, 0 },
	};
	size_t skip = e->offset;
	int i;

	if (e->tail) {
		seg[2].iov_base = e->tail->data + e->tail_off;
		seg[2].iov_len = e->tail_len;
		seg[3].iov_len = ((e->tail_len + 3) & ~(size_t) 3) - e->tail_len;
	}
	if (*n + 4 > FLUSH_IOV)
		return false;
	for (i = 0; i < 4; i++) {
		if (skip >= seg[i].iov_len) {
			skip -= seg[i].iov_len;
			continue;
		}
		iov[*n].iov_base = (uint8_t *) seg[i].iov_base + skip;
		iov[(*n)++].iov_len = seg[i].iov_len - skip;
		skip = 0;
	}
	return true;
}

void ubusd_client_flush(struct ubusd_client *cl)
{
	while (!list_empty(&cl->txq) && cl->fd >= 0) {
		struct iovec iov[FLUSH_IOV];
		struct msghdr msg = { .msg_iov = iov };
		struct ubusd_txq_entry *e, *tmp;
		int n = 0;
		ssize_t w;

		list_for_each_entry(e, &cl->txq, list)
			if (!txq_entry_iov(e, iov, &n))
				break;
		msg.msg_iovlen = n;
		w = sendmsg(cl->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			client_fail(cl);
			return;
		}
		cl->txq_bytes -= (size_t) w;
		/* the clock of the holds on cl, and of its own, runs from here */
		if (w > 0 && (!list_empty(&cl->congested) || cl->self_held))
			cl->last_taken = now_ms();
		list_for_each_entry_safe(e, tmp, &cl->txq, list) {
			size_t left = sizeof(e->hdr) + ubusd_txq_body_len(e) - e->offset;

			if ((size_t) w < left) {
				e->offset += (size_t) w;
				break;
			}
			w -= (ssize_t) left;
			txq_entry_free(cl, e);
		}
	}
	if (cl->txq_cost <= UBUSD_CLIENT_LOW_TXQ)
		client_drained(cl);
	client_update_events(cl, !list_empty(&cl->txq));
}

bool ubusd_send(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
		struct ubusd_msgbuf *mb)
{
	return ubusd_send_tail(cl, type, seq, peer, mb, NULL, 0, 0);
}

/* Whether a message of this cost passes cl's limit or the daemon's. */
static bool txq_over(const struct ubusd_client *cl, size_t cost)
{
	return (!list_empty(&cl->txq) && cl->txq_cost + cost > UBUSD_CLIENT_MAX_TXQ) ||
	       total_cost + cost > UBUSD_TOTAL_TXQ;
}

/* A call routed to its server, or a part of a server's answer passed on to
 * its caller: traffic of one exchange, whose sender may be held back. */
static bool is_exchange(const struct ubusd_client *sender, uint8_t type, uint32_t peer)
{
	if (type == UBUS_MSG_INVOKE)
		return current_type == UBUS_MSG_INVOKE && peer == sender->id.id;
	return type == UBUS_MSG_DATA && current_type == UBUS_MSG_DATA;
}

/* What becomes of a message for cl that passes the limit: true to queue
 * it anyway, false to refuse it. */
static bool txq_admit(struct ubusd_client *cl, uint8_t type, uint32_t peer, size_t cost)
{
	struct ubusd_client *sender = current_sender;

	if (type == UBUS_MSG_MONITOR)
		return false;	/* best effort, and no sign of cl's own state */
	if (type == UBUS_MSG_STATUS || type == UBUS_MSG_HELLO || sender == cl) {
		/* One per request of cl's: past the hard limit cl makes no more
		 * until it reads. Not before: a client that sends a large batch
		 * and reads only when it is written would wait for itself. */
		if (cl->fd >= 0 && ubusd_epoll_fd >= 0 && !cl->self_held &&
		    (cl->txq_cost + cost > UBUSD_CLIENT_HARD_TXQ ||
		     total_cost + cost > UBUSD_TOTAL_TXQ))
			client_self_hold(cl);
		return true;
	}
	if (!cl->lagging && sender && is_exchange(sender, type, peer) &&
	    cl->txq_cost + cost <= UBUSD_CLIENT_HARD_TXQ && can_hold(sender, cl)) {
		client_block(sender, cl);
		return true;
	}
	client_lag(cl);
	return false;
}

/* A part of an answer for cl was refused: the call it answers ends here,
 * with NO_MEMORY; the rest of the answer will find no open call. */
static void fail_exchange(struct ubusd_client *cl, uint16_t seq, uint32_t object_id)
{
	struct ubusd_object *obj = ubusd_object_find(object_id);
	struct ubusd_pending *p = obj ? ubusd_pending_find(cl, seq, obj) : NULL;

	if (!p)
		return;
	ubusd_pending_free(p);
	ubusd_send_status(cl, seq, object_id, UBUS_STATUS_NO_MEMORY);
}

bool ubusd_send_tail(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
		     struct ubusd_msgbuf *mb, struct ubusd_msgbuf *tail, size_t tail_off,
		     size_t tail_len)
{
	struct ubusd_txq_entry *e;
	size_t total = sizeof(struct ubus_msghdr) + mb->len +
		       (tail ? (tail_len + 3) & ~(size_t) 3 : 0);
	size_t cost = txq_cost(total);

	if (cl->dead || cl->failed)
		return false;
	if (!list_empty(&ubusd_monitors) && type != UBUS_MSG_MONITOR)
		/* the copy may land in cl's own queue when it monitors */
		ubusd_monitor_copy(cl, true, type, seq, peer, mb, tail, tail_off, tail_len);
	if (txq_over(cl, cost)) {
		/* what the socket takes now need not wait in the queue */
		ubusd_client_flush(cl);
		if (cl->failed)
			return false;
		if (txq_over(cl, cost) && !txq_admit(cl, type, peer, cost)) {
			if (type == UBUS_MSG_DATA && current_sender && current_sender != cl)
				fail_exchange(cl, seq, peer);
			return false;
		}
	}
	e = malloc(sizeof(*e));
	if (!e)
		return false;
	e->hdr.version = 0;
	e->hdr.type = type;
	e->hdr.seq = cpu_to_be16(seq);
	e->hdr.peer = cpu_to_be32(peer);
	e->mb = ubusd_msgbuf_ref(mb);
	e->tail = tail ? ubusd_msgbuf_ref(tail) : NULL;
	e->tail_off = tail_off;
	e->tail_len = tail_len;
	e->offset = 0;
	list_add_tail(&e->list, &cl->txq);
	cl->txq_bytes += total;
	cl->txq_cost += cost;
	total_cost += cost;
	if (cl->fd >= 0 && list_empty(&cl->flush))
		list_add_tail(&cl->flush, &flush_list);
	return true;
}

void ubusd_flush_queued(void)
{
	while (!list_empty(&flush_list)) {
		struct ubusd_client *cl = list_first_entry(&flush_list, struct ubusd_client, flush);

		list_del_init(&cl->flush);
		if (!cl->dead && !cl->failed)
			ubusd_client_flush(cl);
	}
}

void ubusd_resume_clients(void)
{
	while (!list_empty(&resume_list)) {
		struct ubusd_client *cl = list_first_entry(&resume_list, struct ubusd_client, resume);
		uint8_t *stash = cl->rx_stash;
		size_t len = cl->rx_stash_len;

		list_del_init(&cl->resume);
		/* let go of one hold, still under the other */
		if (cl->blocked_on || cl->self_held)
			continue;
		cl->rx_stash = NULL;
		cl->rx_stash_len = 0;
		if (!stash)
			rx_watch_update(cl);
		else if (!ubusd_client_feed(cl, stash, len)) {
			free(stash);
			continue;
		}
		free(stash);
		if (!cl->dead && !cl->failed)
			client_sync_events(cl);
	}
}

/* Earliest of the deadline so far (0: none) and t. */
static uint64_t earliest(uint64_t next, uint64_t t)
{
	return !next || t < next ? t : next;
}

/* Ends the holds on cl that ran out: while others wait for the held
 * sender, after UBUSD_HOLD_MS; else once cl took no byte for
 * UBUSD_HOLD_IDLE_MS. Returns the next time one may run out (0: none). */
static uint64_t check_holds(struct ubusd_client *cl, uint64_t now)
{
	struct ubusd_client *w;
	uint64_t next = 0;

	list_for_each_entry(w, &cl->waiters, wait_node) {
		uint64_t idle_end = (cl->last_taken > w->held_since ? cl->last_taken
								    : w->held_since) + UBUSD_HOLD_IDLE_MS;

		if (now >= idle_end || (now >= w->held_since + UBUSD_HOLD_MS &&
					others_wait_for(w, cl))) {
			client_lag(cl);
			return 0;
		}
		next = earliest(next, idle_end);
		if (now < w->held_since + UBUSD_HOLD_MS)
			next = earliest(next, w->held_since + UBUSD_HOLD_MS);
	}
	return next;
}

int ubusd_check_stalls(bool *changed)
{
	struct ubusd_client *cl, *tmp;
	uint64_t now = now_ms(), next = 0;

	*changed = false;
	list_for_each_entry_safe(cl, tmp, &congested_list, congested) {
		uint64_t t = check_holds(cl, now);

		if (t)
			next = earliest(next, t);
		else
			*changed = true;	/* its senders are to be read again */
	}
again:
	/* a drop can free other clients of the lists: walk them afresh */
	list_for_each_entry(cl, &self_held_list, self_held_node) {
		uint64_t end = (cl->last_taken > cl->self_held_since ? cl->last_taken
								     : cl->self_held_since) + ubusd_stall_ms;

		if (cl->failed)
			continue;	/* dropped at the next reap */
		if (now < end) {
			next = earliest(next, end);
			continue;
		}
		/* The socket may have room it did not report: writable is only
		 * signalled once most of its buffer is free. */
		ubusd_client_flush(cl);
		*changed = true;
		if (cl->self_held && !cl->failed && cl->last_taken < now) {
			fprintf(stderr, "ubusd: client %08x took none of its own answers (%zu bytes "
				"queued) for %u ms: dropped\n", cl->id.id, cl->txq_bytes, ubusd_stall_ms);
			ubusd_client_drop(cl);
		}
		goto again;
	}
	list_for_each_entry(cl, &rx_watch_list, rx_watch) {
		if (now >= cl->rx_deadline) {
			fprintf(stderr, "ubusd: client %08x sent part of a message and nothing more "
				"for %u ms: dropped\n", cl->id.id, ubusd_stall_ms);
			ubusd_client_drop(cl);
			*changed = true;
			goto again;
		}
		next = earliest(next, cl->rx_deadline);
	}
	return next ? (int) (next - now) : -1;
}

void ubusd_send_status(struct ubusd_client *cl, uint16_t seq, uint32_t peer, int status)
{
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;

	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_ATTR_STATUS, (uint32_t) status);
	mb = ubusd_builder_finish(&b);
	if (!mb)
		return;
	ubusd_send(cl, UBUS_MSG_STATUS, seq, peer, mb);
	ubusd_msgbuf_unref(mb);
}

void ubusd_send_hello(struct ubusd_client *cl)
{
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;

	ubusd_builder_init(&b);
	mb = ubusd_builder_finish(&b);
	if (!mb)
		return;
	ubusd_send(cl, UBUS_MSG_HELLO, 0, cl->id.id, mb);
	ubusd_msgbuf_unref(mb);
}

void ubusd_shutdown(void)
{
	while (!list_empty(&ubusd_clients))
		ubusd_client_drop(list_first_entry(&ubusd_clients, struct ubusd_client, list));
	ubusd_client_reap();
}
