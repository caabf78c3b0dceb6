/* Connections of the client library: connect and HELLO, reconnect, teardown,
 * lookups, queued incoming calls and the status texts. */
#include <sys/socket.h>
#include <sys/un.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "libubus-internal.h"

/* Opens and closes the daemon link held in a ubus_context and sorts what arrives on it.
   ubus_connect_ctx prepares lists, object tree and receive buffer, then ubus_reconnect opens the
   socket, which it can also do later on the same context. ubus_process_msg passes replies on at
   once, while calls may wait in ctx->pending until stack_depth is zero and
   ubus_process_pending_msg hands them out in order. Lookups are ordinary requests whose callbacks
   unpack each reply. */
static const char *const status_text[__UBUS_STATUS_LAST] = {
	[UBUS_STATUS_OK] = "Success",
	[UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
	[UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
	[UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
	[UBUS_STATUS_NOT_FOUND] = "Not found",
	[UBUS_STATUS_NO_DATA] = "No response",
	[UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
	[UBUS_STATUS_TIMEOUT] = "Request timed out",
	[UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
	[UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
	[UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
	[UBUS_STATUS_NO_MEMORY] = "Out of memory",
	[UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
	[UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

const char *ubus_strerror(int error)
{
	/* Shared by all callers: the text for one unknown code is overwritten by the next, so copy it
	   if it must last. */
	static char buf[32];

	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return status_text[error];
	snprintf(buf, sizeof(buf), "Unknown error: %d", error);
	return buf;
}

static int cmp_id(const void *k1, const void *k2, void *ptr)
{
	const uint32_t *a = k1, *b = k2;

	(void) ptr;
	/* Compared rather than subtracted, because a 32-bit difference can have the wrong sign: 1 -
	   0xffffffff wraps to 2, while this gives -1. */
	return *a < *b ? -1 : *a > *b;
}

static void default_connection_lost(struct ubus_context *ctx)
{
	/* A program that uses the context only synchronously has no loop to end. */
	if (ctx->sock.registered)
		uloop_end();
}

/* Blocking read of exactly len bytes. */
static bool read_blocking(int fd, void *buf, size_t len)
{
	size_t got = 0;

	while (got < len) {
		ssize_t n = read(fd, (char *) buf + got, len - got);

		/* A signal only restarts the read; end of file before len bytes counts as failure. */
		if (n > 0)
			got += (size_t) n;
		else if (n == 0 || errno != EINTR)
			return false;
	}
	return true;
}

/* HELLO: header + empty body; the client id must be > 1. */
static bool read_hello(int fd, uint32_t *local_id)
{
	uint8_t head[sizeof(struct ubus_msghdr) + sizeof(struct blob_attr)];
	struct ubus_msghdr hdr;
	struct blob_attr body;
	size_t rest;

	if (!read_blocking(fd, head, sizeof(head)))
		return false;
	memcpy(&hdr, head, sizeof(hdr));
	memcpy(&body, head + sizeof(hdr), sizeof(body));
	if (hdr.version != 0 || hdr.type != UBUS_MSG_HELLO || be32_to_cpu(hdr.peer) <= 1)
		return false;
	/* A length below the attribute's own header would make blob_len() wrap around to a huge count
	   for the loop below. */
	if (blob_raw_len(&body) < sizeof(body) || blob_pad_len(&body) > UBUS_MAX_MSGLEN)
		return false;

	rest = blob_len(&body);
	/* Body bytes left unread would be taken for the next message. A body of 600 bytes is drained
	   as 256, 256 and 88. */
	while (rest) {
		uint8_t sink[256];
		size_t n = rest < sizeof(sink) ? rest : sizeof(sink);

		if (!read_blocking(fd, sink, n))
			return false;
		rest -= n;
	}
	/* kept as it came off the wire */
	*local_id = hdr.peer;
	return true;
}

static void close_socket(struct ubus_context *ctx)
{
	/* An fd of -1 marks a closed link, so closing twice does no harm. */
	if (ctx->sock.fd < 0)
		return;
	/* Must come before close(), while the descriptor is still valid for the poller. */
	uloop_fd_delete(&ctx->sock);
	close(ctx->sock.fd);
	ctx->sock.fd = -1;
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	struct sockaddr_un addr;
	uint32_t local_id;
	int fd, fl, r;

	if (!path)
		path = UBUS_UNIX_SOCKET;
	/* Leaves room for the terminating NUL. Checked before the teardown, so a path that is too long
	   keeps the current connection. */
	if (strlen(path) >= sizeof(addr.sun_path))
		return UBUS_STATUS_INVALID_ARGUMENT;

	/* From here on a failure leaves the context disconnected with sock.fd at -1; the old link is
	   not restored. */
	close_socket(ctx);
	ctx->sock.eof = false;
	ctx->sock.error = false;
	ubus_fail_requests(ctx);
	ubus_drop_pending_msgs(ctx);
	/* bytes of the old connection mean nothing on the new one */
	ubus_rxbuf_reset(ctx->msgbuf.data);

	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;

	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path, strlen(path) + 1);
	do {
		r = connect(fd, (struct sockaddr *) &addr, sizeof(addr));
	} while (r < 0 && errno == EINTR);
	if (r < 0 || !read_hello(fd, &local_id)) {
		close(fd);
		return UBUS_STATUS_CONNECTION_FAILED;
	}

	/* Only after HELLO: read_blocking would treat EAGAIN on a non-blocking socket as a failure. */
	fl = fcntl(fd, F_GETFL);
	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
		close(fd);
		return UBUS_STATUS_CONNECTION_FAILED;
	}

	/* Both are set before ubus_refresh_state, which works on the new connection through ctx. */
	ctx->sock.fd = fd;
	ctx->local_id = local_id;
	ubus_refresh_state(ctx);
	return UBUS_STATUS_OK;
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	uloop_init();
	/* Wipes everything, so a context that is still connected would lose its socket and buffer
	   here; shut it down first. */
	memset(ctx, 0, sizeof(*ctx));

	/* Needed before ubus_reconnect: close_socket would take the zeroed fd for an open one and
	   close descriptor 0. */
	ctx->sock.fd = -1;
	ctx->sock.cb = ubus_handle_data;
	ctx->connection_lost = default_connection_lost;
	ctx->pending_timer.cb = ubus_pending_timer_cb;
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	avl_init(&ctx->objects, cmp_id, false, NULL);

	ctx->msgbuf.data = ubus_rxbuf_new(UBUS_MSG_CHUNK_SIZE);
	if (!ctx->msgbuf.data)
		return -1;
	ctx->msgbuf_data_len = UBUS_MSG_CHUNK_SIZE;

	if (ubus_reconnect(ctx, path)) {
		/* On failure the buffer is released here, so the caller has nothing to undo. */
		ubus_rxbuf_free(ctx->msgbuf.data);
		ctx->msgbuf.data = NULL;
		ctx->msgbuf_data_len = 0;
		return -1;
	}
	return 0;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = calloc(1, sizeof(*ctx));

	if (!ctx)
		return NULL;
	if (ubus_connect_ctx(ctx, path)) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

void ubus_shutdown(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	close_socket(ctx);
	uloop_timeout_cancel(&ctx->pending_timer);
	ubus_drop_pending_msgs(ctx);
	ubus_rxbuf_free(ctx->msgbuf.data);
	ctx->msgbuf.data = NULL;
	ctx->msgbuf_data_len = 0;
}

void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	ubus_shutdown(ctx);
	free(ctx);
}

/* Takes over fd: it is handed on with the message or closed here. */
void ubus_process_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd)
{
	switch (buf->hdr.type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		ubus_process_req_msg(ctx, buf, fd);
		return;

	case UBUS_MSG_INVOKE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY:
		/* calls wait while a synchronous call is in progress, and stay
		 * behind those already waiting, up to a bound */
		if (ctx->stack_depth || !list_empty(&ctx->pending)) {
			/* Only an INVOKE is answered with a refusal when the queue is full; the other types
			   are still offered to it. */
			if (buf->hdr.type == UBUS_MSG_INVOKE && ubus_pending_calls_full(ctx, buf))
				ubus_refuse_invoke(ctx, buf, fd, UBUS_STATUS_NO_MEMORY);
			else if (!ubus_pending_msg_add(ctx, buf, fd, UBUS_PENDING_CALL_WAIT) && fd >= 0)
				close(fd);
			return;
		}
		ubus_process_obj_msg(ctx, buf, fd);
		return;

	case UBUS_MSG_MONITOR:
		if (ctx->monitor_cb)
			ctx->monitor_cb(ctx, buf->hdr.seq, buf->data);
		break;

	default:
		break;
	}
	if (fd >= 0)
		close(fd);
}

void ubus_process_pending_msg(struct ubus_context *ctx)
{
	while (!ctx->stack_depth && !list_empty(&ctx->pending)) {
		struct ubus_pending_msg *pm =
			list_first_entry(&ctx->pending, struct ubus_pending_msg, list);

		/* Unlinked before handling, since a handler that reconnects empties the queue and would
		   otherwise free this entry too. */
		list_del(&pm->list);
		if (ubus_msg_is_reply(pm->hdr.hdr.type))
			ubus_process_req_msg(ctx, &pm->hdr, pm->fd);
		else
			ubus_process_obj_msg(ctx, &pm->hdr, pm->fd);
		ubus_pending_msg_free(ctx, pm);
	}
}

void ubus_pending_timer_cb(struct uloop_timeout *t)
{
	struct ubus_context *ctx = container_of(t, struct ubus_context, pending_timer);

	ubus_process_pending_msg(ctx);
}

/* Discards queued messages without running handlers, closing the descriptors they still own. */
void ubus_drop_pending_msgs(struct ubus_context *ctx)
{
	while (!list_empty(&ctx->pending)) {
		struct ubus_pending_msg *pm =
			list_first_entry(&ctx->pending, struct ubus_pending_msg, list);

		list_del(&pm->list);
		if (pm->fd >= 0)
			close(pm->fd);
		ubus_pending_msg_free(ctx, pm);
	}
}

struct lookup_ctx {
	ubus_lookup_handler_t cb;
	void *priv;
};

static void lookup_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct lookup_ctx *lc = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_object_data obj;

	(void) type;
	ubus_parse_msg(msg, tb);
	/* Replies lacking one of these are skipped; the signature is optional and may reach the
	   callback as NULL. */
	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH] || !tb[UBUS_ATTR_OBJTYPE])
		return;

	memset(&obj, 0, sizeof(obj));
	obj.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj.path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
	obj.type_id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	obj.signature = tb[UBUS_ATTR_SIGNATURE];
	if (lc->cb)
		lc->cb(req->ctx, &obj, lc->priv);
}

static int start_lookup(struct ubus_context *ctx, struct ubus_request *req, const char *path)
{
	struct blob_buf b;
	int ret;

	/* blob_buf_init reuses whatever buffer the struct points to, so stack garbage must be cleared
	   first. */
	memset(&b, 0, sizeof(b));
	/* Without a path no OBJPATH is sent, which asks for every object. */
	if (blob_buf_init(&b, 0) < 0 ||
	    (path && !blob_put_string(&b, UBUS_ATTR_OBJPATH, path))) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	ret = ubus_start_request(ctx, req, b.head, false, NULL, 0, UBUS_MSG_LOOKUP, 0, -1);
	blob_buf_free(&b);
	return ret;
}

int ubus_lookup(struct ubus_context *ctx, const char *path,
		ubus_lookup_handler_t cb, void *priv)
{
	/* May live on the stack, because ubus_complete_request below waits without a time limit before
	   returning. */
	struct lookup_ctx lc = { cb, priv };
	struct ubus_request req;
	int ret;

	ret = start_lookup(ctx, &req, path);
	if (ret)
		return ret;
	req.raw_data_cb = lookup_cb;
	req.priv = &lc;
	return ubus_complete_request(ctx, &req, 0);
}

static void lookup_id_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	uint32_t *id = req->priv;

	(void) type;
	ubus_parse_msg(msg, tb);
	/* If several replies come, the last id wins; with none, *id keeps its old value, so check the
	   returned status. */
	if (tb[UBUS_ATTR_OBJID])
		*id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	struct ubus_request req;
	int ret;

	ret = start_lookup(ctx, &req, path);
	if (ret)
		return ret;
	req.raw_data_cb = lookup_id_cb;
	req.priv = id;
	return ubus_complete_request(ctx, &req, 0);
}
