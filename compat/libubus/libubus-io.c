/* Socket I/O of the client library: framing, sending with writev/sendmsg,
 * receiving several messages per read into the growable context buffer,
 * and the read loop. */
#define _GNU_SOURCE
#include <sys/socket.h>
#include <sys/uio.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libubus-internal.h"

/* A message that has started arriving must be complete within this long. */
#define UBUS_RECV_STALL_MS 10000

const struct blob_attr_info ubus_policy[UBUS_ATTR_MAX] = {
	[UBUS_ATTR_STATUS] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_OBJPATH] = { .type = BLOB_ATTR_STRING },
	[UBUS_ATTR_OBJID] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_METHOD] = { .type = BLOB_ATTR_STRING },
	[UBUS_ATTR_OBJTYPE] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_SIGNATURE] = { .type = BLOB_ATTR_NESTED },
	[UBUS_ATTR_DATA] = { .type = BLOB_ATTR_NESTED },
	[UBUS_ATTR_TARGET] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_ACTIVE] = { .type = BLOB_ATTR_INT8 },
	[UBUS_ATTR_NO_REPLY] = { .type = BLOB_ATTR_INT8 },
	[UBUS_ATTR_SUBSCRIBERS] = { .type = BLOB_ATTR_NESTED },
	[UBUS_ATTR_USER] = { .type = BLOB_ATTR_STRING },
	[UBUS_ATTR_GROUP] = { .type = BLOB_ATTR_STRING },
};

void ubus_parse_msg(struct blob_attr *body, struct blob_attr **tb)
{
	blob_parse(body, tb, ubus_policy, UBUS_ATTR_MAX);
}

static void put_hdr_word(uint32_t *w, unsigned int id, size_t raw_len)
{
	*w = cpu_to_be32(((uint32_t) id << BLOB_ATTR_ID_SHIFT) |
			 ((uint32_t) raw_len & BLOB_ATTR_LEN_MASK));
}

static bool read_while_writing(struct ubus_context *ctx);

/* Waits until the socket takes bytes again, reading what comes in
 * meanwhile. On a failure the connection is given up: shut down, so the
 * daemon sees it end rather than a message cut short. */
static bool wait_writable(struct ubus_context *ctx)
{
	int fd = ctx->sock.fd;
	struct pollfd pfd = { .fd = fd, .events = POLLOUT | POLLIN };

	for (;;) {
		int r = poll(&pfd, 1, -1);

		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0 || (pfd.revents & (POLLERR | POLLNVAL)) ||
		    ((pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)))
			break;
		if ((pfd.revents & POLLIN) && !read_while_writing(ctx))
			break;
		if (pfd.revents & POLLOUT)
			return true;
	}
	shutdown(fd, SHUT_RDWR);
	ctx->sock.eof = true;
	return false;
}

/* Writes all of iov; the fd goes with the first bytes. */
static int write_all(struct ubus_context *ctx, struct iovec *iov, int iovcnt, int fd)
{
	int sock = ctx->sock.fd;
	char cbuf[CMSG_SPACE(sizeof(int))];

	while (iovcnt > 0) {
		struct msghdr mh;
		ssize_t n;

		memset(&mh, 0, sizeof(mh));
		mh.msg_iov = iov;
		mh.msg_iovlen = (size_t) iovcnt;
		if (fd >= 0) {
			struct cmsghdr *cm;

			memset(cbuf, 0, sizeof(cbuf));
			mh.msg_control = cbuf;
			mh.msg_controllen = sizeof(cbuf);
			cm = CMSG_FIRSTHDR(&mh);
			cm->cmsg_level = SOL_SOCKET;
			cm->cmsg_type = SCM_RIGHTS;
			cm->cmsg_len = CMSG_LEN(sizeof(int));
			memcpy(CMSG_DATA(cm), &fd, sizeof(int));
		}

		n = fd >= 0 ? sendmsg(sock, &mh, MSG_NOSIGNAL) : writev(sock, iov, iovcnt);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				if (!wait_writable(ctx))
					return -1;
				continue;
			}
			return -1;
		}
		fd = -1;

		while (iovcnt > 0 && (size_t) n >= iov->iov_len) {
			n -= (ssize_t) iov->iov_len;
			iov++;
			iovcnt--;
		}
		if (iovcnt > 0) {
			iov->iov_base = (char *) iov->iov_base + n;
			iov->iov_len -= (size_t) n;
		}
	}
	return 0;
}

int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *attrs,
		  bool with_data, const void *payload, size_t payload_len,
		  int type, uint32_t peer, int fd, bool check_size)
{
	static const uint8_t zero_pad[4];
	struct ubus_msghdr hdr;
	uint32_t root_word, data_word;
	struct iovec iov[6];
	size_t attrs_len = attrs ? blob_len(attrs) : 0;
	size_t data_pad = (4 - (payload_len & 3)) & 3;
	size_t body_len = sizeof(struct blob_attr) + attrs_len;
	int n = 0;

	if (with_data) {
		if (payload_len > BLOB_ATTR_LEN_MASK)
			return UBUS_STATUS_INVALID_ARGUMENT;
		body_len += sizeof(struct blob_attr) + payload_len + data_pad;
	}
	/* body_len is already a multiple of 4, so it equals blob_pad_len */
	if (body_len > BLOB_ATTR_LEN_MASK || (check_size && body_len > UBUS_MAX_MSGLEN))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (ctx->sock.fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;

	hdr.version = 0;
	hdr.type = (uint8_t) type;
	hdr.seq = cpu_to_be16(seq);
	hdr.peer = cpu_to_be32(peer);
	put_hdr_word(&root_word, 0, body_len);

	iov[n].iov_base = &hdr;
	iov[n++].iov_len = sizeof(hdr);
	iov[n].iov_base = &root_word;
	iov[n++].iov_len = sizeof(root_word);
	if (attrs_len) {
		iov[n].iov_base = blob_data(attrs);
		iov[n++].iov_len = attrs_len;
	}
	if (with_data) {
		put_hdr_word(&data_word, UBUS_ATTR_DATA, sizeof(struct blob_attr) + payload_len);
		iov[n].iov_base = &data_word;
		iov[n++].iov_len = sizeof(data_word);
		if (payload_len) {
			iov[n].iov_base = (void *) payload;
			iov[n++].iov_len = payload_len;
		}
		if (data_pad) {
			iov[n].iov_base = (void *) zero_pad;
			iov[n++].iov_len = data_pad;
		}
	}

	if (write_all(ctx, iov, n, fd) < 0)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

/* The receive buffer at ctx->msgbuf.data holds bytes of the stream as they
 * came, several messages at a time: one read takes whatever the socket has.
 * Its bookkeeping sits in a header in front of the data, so the context
 * keeps its layout. Messages are handed out in place; while one is being
 * handled (busy), a synchronous call made from its callback moves the bytes
 * not yet handled to a new buffer and leaves the old one to its reader. */
struct ubus_rxbuf {
	uint32_t off, end;	/* unhandled bytes are data[off, end) */
	uint32_t fd_end;	/* fd came with the bytes up to here */
	int fd;			/* received fd not yet given to a message, or -1 */
	bool busy;
	size_t held;		/* bytes of messages read while a send waited */
	size_t calls;		/* bytes of calls held while a synchronous call waits */
};

#define RXBUF_HDR ((sizeof(struct ubus_rxbuf) + 15) & ~(size_t) 15)

static struct ubus_rxbuf *rxbuf(const void *data)
{
	return (struct ubus_rxbuf *) ((char *) data - RXBUF_HDR);
}

void *ubus_rxbuf_new(size_t cap)
{
	char *p = malloc(RXBUF_HDR + cap);
	struct ubus_rxbuf *rx = (struct ubus_rxbuf *) p;

	if (!p)
		return NULL;
	memset(rx, 0, sizeof(*rx));
	rx->fd = -1;
	return p + RXBUF_HDR;
}

void ubus_rxbuf_reset(void *data)
{
	struct ubus_rxbuf *rx;

	if (!data)
		return;
	rx = rxbuf(data);
	if (rx->fd >= 0)
		close(rx->fd);
	rx->fd = -1;
	rx->off = rx->end = rx->fd_end = 0;
}

void ubus_rxbuf_free(void *data)
{
	if (!data)
		return;
	ubus_rxbuf_reset(data);
	free(rxbuf(data));
}

static void take_fd(struct msghdr *mh, int *fd)
{
	struct cmsghdr *cm;

	for (cm = CMSG_FIRSTHDR(mh); cm; cm = CMSG_NXTHDR(mh, cm)) {
		int got;

		if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS ||
		    cm->cmsg_len < CMSG_LEN(sizeof(int)))
			continue;
		memcpy(&got, CMSG_DATA(cm), sizeof(int));
		if (*fd < 0)
			*fd = got;
		else
			close(got);
	}
}

static size_t chunk_round(size_t len)
{
	size_t cap = (len + UBUS_MSG_CHUNK_SIZE - 1) / UBUS_MSG_CHUNK_SIZE * UBUS_MSG_CHUNK_SIZE;

	return cap ? cap : UBUS_MSG_CHUNK_SIZE;
}

/* Moves the unhandled bytes to the front of the buffer. */
static void rx_compact(struct ubus_rxbuf *rx, uint8_t *data)
{
	if (!rx->off)
		return;
	memmove(data, data + rx->off, rx->end - rx->off);
	rx->fd_end = rx->fd_end > rx->off ? rx->fd_end - rx->off : 0;
	rx->end -= rx->off;
	rx->off = 0;
}

/* Gives ctx a buffer of cap bytes holding the unhandled bytes of the old
 * one; the old one is freed unless a message in it is being handled. */
static bool rx_replace(struct ubus_context *ctx, size_t cap)
{
	uint8_t *old = (uint8_t *) ctx->msgbuf.data, *data;
	struct ubus_rxbuf *orx = rxbuf(old), *rx;
	size_t len = orx->end - orx->off;

	data = ubus_rxbuf_new(cap);
	if (!data)
		return false;
	rx = rxbuf(data);
	memcpy(data, old + orx->off, len);
	rx->end = (uint32_t) len;
	rx->held = orx->held;
	rx->calls = orx->calls;
	rx->fd = orx->fd;
	rx->fd_end = orx->fd_end > orx->off ? orx->fd_end - orx->off : 0;
	orx->fd = -1;
	orx->off = orx->end;
	if (!orx->busy)
		ubus_rxbuf_free(old);
	ctx->msgbuf.data = (struct blob_attr *) (void *) data;
	ctx->msgbuf_data_len = (uint32_t) cap;
	return true;
}

/* Room for a message of total bytes from rx->off on. */
static bool rx_make_room(struct ubus_context *ctx, size_t total)
{
	struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);

	if (rx->off + total <= ctx->msgbuf_data_len)
		return true;
	if (total <= ctx->msgbuf_data_len) {
		rx_compact(rx, (uint8_t *) ctx->msgbuf.data);
		return true;
	}
	ctx->msgbuf_reduction_counter = 0;
	return rx_replace(ctx, chunk_round(total));
}

/* After 16 messages in a row that fit one chunk, the buffer goes back to
 * one chunk (counted as messages are handed out, done before the next). */
static void rx_maybe_shrink(struct ubus_context *ctx)
{
	struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);

	if (ctx->msgbuf_data_len <= UBUS_MSG_CHUNK_SIZE || ctx->msgbuf_reduction_counter < 16 ||
	    rx->end - rx->off > UBUS_MSG_CHUNK_SIZE)
		return;
	if (rx_replace(ctx, UBUS_MSG_CHUNK_SIZE))
		ctx->msgbuf_reduction_counter = 0;
}

/* One read of what the socket has into the free end of the buffer.
 * Returns bytes read, 0 when nothing is there, -1 on end or error. */
static ssize_t rx_read(struct ubus_context *ctx)
{
	struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);
	char cbuf[CMSG_SPACE(sizeof(int))];
	struct iovec iov = {
		.iov_base = (char *) ctx->msgbuf.data + rx->end,
		.iov_len = ctx->msgbuf_data_len - rx->end,
	};
	struct msghdr mh;
	ssize_t n;

	for (;;) {
		memset(&mh, 0, sizeof(mh));
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		n = recvmsg(ctx->sock.fd, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
		if (n > 0) {
			if (mh.msg_controllen) {
				int fd = rx->fd;

				take_fd(&mh, &fd);
				if (fd != rx->fd) {
					rx->fd = fd;
					rx->fd_end = rx->end + (uint32_t) n;
				}
			}
			rx->end += (uint32_t) n;
			return n;
		}
		if (n == 0)
			return -1;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		return -1;
	}
}

/* The next whole message of the buffer into *out (in place). Returns 1
 * (message ready), 2 (a message of another version, skipped), 0 (not all
 * in yet: *need is the bytes it takes from rx->off), -1 (framing lost). */
static int rx_take(struct ubus_context *ctx, struct ubus_msghdr_buf *out, int *fd, size_t *need)
{
	struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);
	uint8_t *data = (uint8_t *) ctx->msgbuf.data;
	size_t avail = rx->end - rx->off;
	struct ubus_msghdr hdr;
	struct blob_attr body_hdr;
	size_t raw, total, at;

	*need = sizeof(struct ubus_msghdr) + sizeof(struct blob_attr);
	if (avail < *need)
		return 0;
	memcpy(&hdr, data + rx->off, sizeof(hdr));
	memcpy(&body_hdr, data + rx->off + sizeof(hdr), sizeof(body_hdr));
	raw = blob_raw_len(&body_hdr);
	if (raw < sizeof(struct blob_attr) ||
	    blob_pad_len(&body_hdr) > UBUS_MAX_MSGLEN + UBUS_RECV_SLACK)
		return -1;
	total = sizeof(hdr) + raw;
	if (avail < total) {
		*need = total;
		return 0;
	}
	if (rx->off & 3)	/* after a body of odd length */
		rx_compact(rx, data);
	at = rx->off;
	rx->off += (uint32_t) total;
	if (rx->fd >= 0 && at + total >= rx->fd_end) {
		/* the fd came with the last message begun in its read */
		*fd = rx->fd;
		rx->fd = -1;
	}
	if (rx->off == rx->end)
		rx->off = rx->end = 0;
	if (total > UBUS_MSG_CHUNK_SIZE)
		ctx->msgbuf_reduction_counter = 0;
	else if (ctx->msgbuf_data_len > UBUS_MSG_CHUNK_SIZE)
		ctx->msgbuf_reduction_counter++;
	if (hdr.version != 0)
		return 2;
	out->hdr.version = hdr.version;
	out->hdr.type = hdr.type;
	out->hdr.seq = be16_to_cpu(hdr.seq);
	out->hdr.peer = be32_to_cpu(hdr.peer);
	out->data = (struct blob_attr *) (void *) (data + at + sizeof(hdr));
	return 1;
}

/* Whether the context has a buffer to read into (a context shut down and
 * connected again has none). */
static bool rx_ready(struct ubus_context *ctx)
{
	if (ctx->msgbuf.data)
		return true;
	ctx->msgbuf.data = ubus_rxbuf_new(UBUS_MSG_CHUNK_SIZE);
	if (!ctx->msgbuf.data)
		return false;
	ctx->msgbuf_data_len = UBUS_MSG_CHUNK_SIZE;
	return true;
}

/* Next message into *out (in place, valid until the next call). Returns 1
 * (message ready), 2 (a message was read and dropped), 0 (nothing
 * available: the socket is empty, or *drained says it was at the last
 * read), -1 (connection unusable, sock.eof set). */
static int get_next_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *out, int *fd,
			bool *drained)
{
	if (!rx_ready(ctx))
		goto broken;
	for (;;) {
		struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);
		size_t avail, need;
		ssize_t n;
		int r;

		/* a callback is handling a message of this buffer: read on in a new one */
		if (rx->busy && !rx_replace(ctx, ctx->msgbuf_data_len))
			goto broken;
		rx_maybe_shrink(ctx);
		rx = rxbuf(ctx->msgbuf.data);
		avail = rx->end - rx->off;

		r = rx_take(ctx, out, fd, &need);
		if (r < 0)
			goto broken;	/* framing is lost */
		if (r > 0) {
			if (r == 1)
				ctx->msgbuf.hdr = out->hdr;
			return r;
		}
		if (!rx_make_room(ctx, need))
			goto broken;
		if (*drained && !avail)
			return 0;
		n = rx_read(ctx);
		if (n < 0)
			goto broken;
		if (n > 0) {
			rx = rxbuf(ctx->msgbuf.data);
			if (rx->end < ctx->msgbuf_data_len)
				*drained = true;	/* a short read: the socket is empty */
			else
				*drained = false;
			continue;
		}
		if (!avail)
			return 0;
		/* a message has started arriving: wait for the rest */
		{
			struct pollfd pfd = { .fd = ctx->sock.fd, .events = POLLIN };
			int pr;

			do {
				pr = poll(&pfd, 1, UBUS_RECV_STALL_MS);
			} while (pr < 0 && errno == EINTR);
			if (pr <= 0)
				goto broken;
			*drained = false;
		}
	}

broken:
	ctx->sock.eof = true;
	return -1;
}

void ubus_pending_msg_free(struct ubus_context *ctx, struct ubus_pending_msg *pm)
{
	if (ctx->msgbuf.data) {
		struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);

		if (pm->counted == UBUS_PENDING_SEND_WAIT)
			rx->held -= pm->cost;
		else
			rx->calls -= pm->cost;
	}
	free(pm);
}

static size_t pending_cost(const struct ubus_msghdr_buf *buf)
{
	return sizeof(struct ubus_pending_msg) + blob_pad_len(buf->data);
}

bool ubus_pending_calls_full(struct ubus_context *ctx, const struct ubus_msghdr_buf *buf)
{
	return rxbuf(ctx->msgbuf.data)->calls + pending_cost(buf) > UBUS_CALLS_HELD_MAX;
}

struct ubus_pending_msg *ubus_pending_msg_add(struct ubus_context *ctx, struct ubus_msghdr_buf *buf,
					      int fd, enum ubus_pending_count counted)
{
	size_t cost = pending_cost(buf);
	struct ubus_pending_msg *pm = malloc(cost);
	struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);

	if (!pm)
		return NULL;
	pm->hdr.hdr = buf->hdr;
	pm->hdr.data = (struct blob_attr *) (void *) pm->data;
	memcpy(pm->data, buf->data, blob_raw_len(buf->data));
	pm->fd = fd;
	pm->cost = cost;
	pm->counted = counted;
	if (counted == UBUS_PENDING_SEND_WAIT)
		rx->held += cost;
	else
		rx->calls += cost;
	list_add_tail(&pm->list, &ctx->pending);
	return pm;
}

/* Sets aside a message read while a send waited; false when out of memory. */
static bool hold_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd)
{
	if (!ubus_pending_msg_add(ctx, buf, fd, UBUS_PENDING_SEND_WAIT))
		return false;
	if (ctx->sock.registered)
		uloop_timeout_set(&ctx->pending_timer, 0);
	return true;
}

/* While a send waits for room, what the daemon sends meanwhile is read, so
 * that the daemon never waits for a reader that waits for it: answers of
 * requests nobody waits for any more are dropped, the rest is set aside in
 * the pending list, up to UBUS_HELD_MAX bytes. False when the connection
 * is lost or the limit is passed. */
static bool read_while_writing(struct ubus_context *ctx)
{
	if (!rx_ready(ctx))
		return false;
	for (;;) {
		struct ubus_rxbuf *rx = rxbuf(ctx->msgbuf.data);
		struct ubus_msghdr_buf buf;
		size_t need;
		ssize_t n;
		int fd = -1, r;

		if (rx->busy && !rx_replace(ctx, ctx->msgbuf_data_len))
			return false;
		r = rx_take(ctx, &buf, &fd, &need);
		if (r < 0)
			return false;
		if (r > 0) {
			if (r == 1 && !(ubus_msg_is_reply(buf.hdr.type) &&
					!ubus_find_request(ctx, buf.hdr.seq, buf.hdr.peer))) {
				if (!hold_msg(ctx, &buf, fd))
					return false;
				if (rxbuf(ctx->msgbuf.data)->held > UBUS_HELD_MAX)
					return false;
			} else if (fd >= 0) {
				close(fd);
			}
			continue;
		}
		if (!rx_make_room(ctx, need))
			return false;
		n = rx_read(ctx);
		if (n <= 0)
			return n == 0;
	}
}

void ubus_handle_data(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);
	bool drained = false;
	int r;

	(void) events;
	if (u->fd < 0)
		return;

	for (;;) {
		struct ubus_msghdr_buf buf;
		int fd = -1;

		/* answers read while a send waited come before newer ones */
		ubus_process_pending_replies(ctx);
		r = get_next_msg(ctx, &buf, &fd, &drained);
		if (r <= 0)
			break;
		if (r == 1) {
			void *data = ctx->msgbuf.data;
			struct ubus_rxbuf *rx = rxbuf(data);

			rx->busy = true;
			ubus_process_msg(ctx, &buf, fd);
			if (ctx->msgbuf.data == data)
				rx->busy = false;
			else
				ubus_rxbuf_free(data);	/* a nested call moved on */
		} else if (fd >= 0) {
			close(fd);
		}
		if (ctx->cancel_poll)
			break;
	}

	if (r < 0) {
		ubus_fail_requests(ctx);
		ctx->connection_lost(ctx);
		/* a half-closed socket stays readable: stop watching it */
		if (ctx->sock.eof && ctx->sock.registered)
			uloop_fd_delete(&ctx->sock);
		return;
	}

	if (!ctx->stack_depth && !list_empty(&ctx->pending))
		ubus_process_pending_msg(ctx);
}

static struct ubus_pending_msg *pending_reply(struct ubus_context *ctx)
{
	struct ubus_pending_msg *pm;

	list_for_each_entry(pm, &ctx->pending, list)
		if (ubus_msg_is_reply(pm->hdr.hdr.type))
			return pm;
	return NULL;
}

void ubus_process_pending_replies(struct ubus_context *ctx)
{
	struct ubus_pending_msg *pm;

	/* a handler may wait for another answer, which takes from the list too */
	while ((pm = pending_reply(ctx))) {
		list_del(&pm->list);
		ubus_process_req_msg(ctx, &pm->hdr, pm->fd);
		ubus_pending_msg_free(ctx, pm);
	}
}

bool ubus_poll_data(struct ubus_context *ctx, int timeout, sig_atomic_t end_signals)
{
	struct pollfd pfd = { .fd = ctx->sock.fd, .events = POLLIN };
	struct timespec ts, *tsp = NULL;
	sigset_t ends, old;
	bool ended;
	int r;

	if (timeout >= 0) {
		ts.tv_sec = timeout / 1000;
		ts.tv_nsec = (long) (timeout % 1000) * 1000000;
		tsp = &ts;
	}
	/* SIGINT/SIGTERM are held back from the check until ppoll waits, so
	 * one that comes in between still interrupts it */
	sigemptyset(&ends);
	sigaddset(&ends, SIGINT);
	sigaddset(&ends, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &ends, &old);
	ended = uloop_priv_end_signals != end_signals;
	/* an answer read while a send waited is not in the socket any more */
	if (!ended && pending_reply(ctx)) {
		pthread_sigmask(SIG_SETMASK, &old, NULL);
		ubus_process_pending_replies(ctx);
		return false;
	}
	r = ended ? 0 : ppoll(&pfd, 1, tsp, &old);
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	if (ended || (r < 0 && errno == EINTR))
		return uloop_priv_end_signals != end_signals;
	if (r != 0)
		ubus_handle_data(&ctx->sock, ULOOP_READ);
	return false;
}
