/* Socket I/O of the client library: framing, sending with writev/sendmsg,
 * receiving into the growable context buffer, and the read loop. */
#include <sys/socket.h>
#include <sys/uio.h>
#include <errno.h>
#include <poll.h>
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

static bool wait_writable(int fd)
{
	struct pollfd pfd = { .fd = fd, .events = POLLOUT };

	for (;;) {
		int r = poll(&pfd, 1, -1);

		if (r > 0)
			return !(pfd.revents & (POLLERR | POLLHUP | POLLNVAL));
		if (r < 0 && errno != EINTR)
			return false;
	}
}

/* Writes all of iov; the fd goes with the first bytes. */
static int write_all(int sock, struct iovec *iov, int iovcnt, int fd)
{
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
				if (!wait_writable(sock))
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

	if (write_all(ctx->sock.fd, iov, n, fd) < 0)
		return UBUS_STATUS_NO_DATA;
	return 0;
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
		if (fd && *fd < 0)
			*fd = got;
		else
			close(got);
	}
}

/* Reads exactly len bytes. Returns 1, 0 when nothing at all was available
 * and may_skip is set, or -1 on end of stream or error (sock.eof set). */
static int read_full(struct ubus_context *ctx, void *buf, size_t len, bool may_skip, int *fd)
{
	size_t got = 0;

	while (got < len) {
		char cbuf[CMSG_SPACE(sizeof(int))];
		struct iovec iov = { .iov_base = (char *) buf + got, .iov_len = len - got };
		struct msghdr mh;
		ssize_t n;

		memset(&mh, 0, sizeof(mh));
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);

		n = recvmsg(ctx->sock.fd, &mh, MSG_CMSG_CLOEXEC);
		if (n > 0) {
			if (mh.msg_controllen)
				take_fd(&mh, fd);
			got += (size_t) n;
			continue;
		}
		if (n == 0) {
			ctx->sock.eof = true;
			return -1;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			struct pollfd pfd = { .fd = ctx->sock.fd, .events = POLLIN };
			int r;

			if (!got && may_skip)
				return 0;
			do {
				r = poll(&pfd, 1, UBUS_RECV_STALL_MS);
			} while (r < 0 && errno == EINTR);
			if (r <= 0)
				break;
			continue;
		}
		break;
	}
	if (got == len)
		return 1;
	ctx->sock.eof = true;
	return -1;
}

static bool ensure_buffer(struct ubus_context *ctx, size_t len)
{
	size_t cap;
	void *p;

	if (ctx->msgbuf.data && len <= ctx->msgbuf_data_len) {
		/* shrink back to one chunk after 16 messages that fit in it */
		if (ctx->msgbuf_data_len > UBUS_MSG_CHUNK_SIZE && len <= UBUS_MSG_CHUNK_SIZE) {
			if (++ctx->msgbuf_reduction_counter >= 16) {
				p = realloc(ctx->msgbuf.data, UBUS_MSG_CHUNK_SIZE);
				if (p) {
					ctx->msgbuf.data = p;
					ctx->msgbuf_data_len = UBUS_MSG_CHUNK_SIZE;
				}
				ctx->msgbuf_reduction_counter = 0;
			}
		} else {
			ctx->msgbuf_reduction_counter = 0;
		}
		return true;
	}

	cap = (len + UBUS_MSG_CHUNK_SIZE - 1) / UBUS_MSG_CHUNK_SIZE * UBUS_MSG_CHUNK_SIZE;
	if (!cap)
		cap = UBUS_MSG_CHUNK_SIZE;
	p = realloc(ctx->msgbuf.data, cap);
	if (!p)
		return false;
	ctx->msgbuf.data = p;
	ctx->msgbuf_data_len = (uint32_t) cap;
	ctx->msgbuf_reduction_counter = 0;
	return true;
}

/* Reads the next message into ctx->msgbuf. Returns 1 (message ready), 2 (a
 * message was read and dropped), 0 (nothing available), -1 (connection
 * unusable). */
static int get_next_msg(struct ubus_context *ctx, int *fd)
{
	uint8_t head[sizeof(struct ubus_msghdr) + sizeof(struct blob_attr)];
	struct ubus_msghdr hdr;
	struct blob_attr body_hdr;
	size_t raw;
	int r;

	r = read_full(ctx, head, sizeof(head), true, fd);
	if (r <= 0)
		return r;

	memcpy(&hdr, head, sizeof(hdr));
	memcpy(&body_hdr, head + sizeof(hdr), sizeof(body_hdr));
	raw = blob_raw_len(&body_hdr);
	if (raw < sizeof(struct blob_attr) ||
	    blob_pad_len(&body_hdr) > UBUS_MAX_MSGLEN + UBUS_RECV_SLACK) {
		/* framing is lost: stop reading from this connection */
		ctx->sock.eof = true;
		return -1;
	}
	if (!ensure_buffer(ctx, blob_pad_len(&body_hdr))) {
		ctx->sock.eof = true;
		return -1;
	}
	memcpy(ctx->msgbuf.data, &body_hdr, sizeof(body_hdr));
	if (raw > sizeof(body_hdr) &&
	    read_full(ctx, (char *) ctx->msgbuf.data + sizeof(body_hdr),
		      raw - sizeof(body_hdr), false, fd) < 0)
		return -1;

	if (hdr.version != 0)
		return 2;

	ctx->msgbuf.hdr.version = hdr.version;
	ctx->msgbuf.hdr.type = hdr.type;
	ctx->msgbuf.hdr.seq = be16_to_cpu(hdr.seq);
	ctx->msgbuf.hdr.peer = be32_to_cpu(hdr.peer);
	return 1;
}

void ubus_handle_data(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);
	int r;

	(void) events;
	if (u->fd < 0)
		return;

	for (;;) {
		int fd = -1;

		r = get_next_msg(ctx, &fd);
		if (r <= 0)
			break;
		if (r == 1) {
			/* Hand the buffer to the message: a callback doing a
			 * synchronous call reads into a fresh one meanwhile. */
			struct ubus_msghdr_buf buf = ctx->msgbuf;
			uint32_t cap = ctx->msgbuf_data_len;

			ctx->msgbuf.data = NULL;
			ctx->msgbuf_data_len = 0;
			ubus_process_msg(ctx, &buf, fd);
			if (!ctx->msgbuf.data) {
				ctx->msgbuf.data = buf.data;
				ctx->msgbuf_data_len = cap;
			} else {
				free(buf.data);
			}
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

void ubus_poll_data(struct ubus_context *ctx, int timeout)
{
	struct pollfd pfd = { .fd = ctx->sock.fd, .events = POLLIN };
	int r;

	r = poll(&pfd, 1, timeout);
	if (r > 0 || (r < 0 && errno != EINTR))
		ubus_handle_data(&ctx->sock, ULOOP_READ);
}
