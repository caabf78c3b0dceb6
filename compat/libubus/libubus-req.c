/* Requests of the client library: starting them, pairing replies by seq and
 * peer, waiting synchronously, and the invoke/reply/status messages. */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "libubus-internal.h"

/* Sends requests and matches the replies that come back to them. ubus_start_request numbers a
   request, sends it and links it into ctx->requests; ubus_process_req_msg finds it there by
   sequence number and peer, passes data to its callbacks and ends it when a status arrives.
   ubus_complete_request turns this into a blocking call by polling until that status, a deadline,
   a signal or a lost connection. The last functions serve the answering side, sending data and
   then the final status for a received call. */
static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	/* 2 s and 345678901 ns give 2000 + 345 = 2345 ms; the cast comes first so the multiplication
	   is done in 64 bits. */
	return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Zeroes req, so callbacks and priv must be set after this returns. The list heads are set up
   before anything can fail, which keeps ubus_abort_request usable on a request that was not sent. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req,
		       struct blob_attr *attrs, bool with_data, const void *payload,
		       size_t payload_len, int type, uint32_t peer, int fd)
{
	int ret;

	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	INIT_LIST_HEAD(&req->pending);
	req->fd = -1;
	req->ctx = ctx;
	req->peer = peer;
	req->seq = ++ctx->request_seq;
	/* Until the request ends, status_code holds uloop's count of caught
	 * SIGINT/SIGTERM as it was when the request went out: a wait for it
	 * ends once that count moves. */
	req->status_code = (int) uloop_priv_end_signals;

	if (ctx->sock.eof || ctx->sock.fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;

	ret = ubus_send_msg(ctx, req->seq, attrs, with_data, payload, payload_len,
			    type, peer, fd, true);
	if (ret)
		return ret == UBUS_STATUS_NO_DATA ? UBUS_STATUS_INVALID_ARGUMENT : ret;

	/* Linked only after a successful send: a request that failed to start is reported by the
	   return value alone and its complete_cb does not run. */
	list_add_tail(&req->list, &ctx->requests);
	return 0;
}

/* Only the first status counts. The request is unlinked before the callback, and nothing here
   touches req afterwards, so the callback may reuse it. */
void ubus_req_complete(struct ubus_request *req, int status)
{
	if (req->status_msg)
		return;
	req->status_msg = true;
	req->status_code = status;
	list_del_init(&req->list);
	/* While ubus_complete_request waits, blocked is set and that function calls the callback
	   itself. */
	if (!req->blocked && req->complete_cb)
		req->complete_cb(req, status);
}

void ubus_fail_requests(struct ubus_context *ctx)
{
	/* Takes the head anew each round instead of iterating, because a completion callback may
	   unlink other requests too. */
	while (!list_empty(&ctx->requests)) {
		struct ubus_request *req =
			list_first_entry(&ctx->requests, struct ubus_request, list);

		ubus_req_complete(req, UBUS_STATUS_CONNECTION_FAILED);
	}
}

void ubus_flush_requests(struct ubus_context *ctx)
{
	while (!list_empty(&ctx->requests)) {
		struct ubus_request *req =
			list_first_entry(&ctx->requests, struct ubus_request, list);

		ubus_req_complete(req, UBUS_STATUS_TIMEOUT);
	}
}

/* Ends a request without calling complete_cb. Later replies no longer find it and are dropped by
   ubus_process_req_msg. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
	(void) ctx;
	list_del_init(&req->list);
	req->cancelled = true;
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	/* the request is already registered; uloop delivers its replies */
	(void) ctx;
	(void) req;
}

/* A timeout of 0 or less sets no deadline. The return value is the peer's status if one arrived,
   otherwise the reason the wait ended. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout)
{
	ubus_complete_handler_t complete_cb = req->complete_cb;
	int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;
	int status = UBUS_STATUS_NO_DATA;
	/* Must be read before polling, since ubus_req_complete overwrites the field with the status.
	   If the request has already ended, the loop is skipped and the value goes unused. */
	sig_atomic_t end_signals = (sig_atomic_t) req->status_code;

	req->complete_cb = NULL;
	req->blocked = true;
	ctx->stack_depth++;

	while (!req->status_msg) {
		int wait = -1;

		if (ctx->sock.eof || ctx->sock.fd < 0) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		if (deadline) {
			int64_t left = deadline - now_ms();

			if (left <= 0) {
				status = UBUS_STATUS_TIMEOUT;
				break;
			}
			/* Caps one poll at a minute and goes round again: a quiet 150000 ms timeout waits
			   60000, 60000 and then 30000. */
			wait = left > 60000 ? 60000 : (int) left;
		}
		/* SIGINT/SIGTERM end the wait, as they end uloop_run */
		if (ubus_poll_data(ctx, wait, end_signals)) {
			status = UBUS_STATUS_TIMEOUT;
			break;
		}
	}

	ctx->stack_depth--;
	/* A status that came in during the last poll wins over the timeout. Otherwise the request must
	   be unlinked, since callers such as ubus_invoke_fd keep it on their stack. */
	if (req->status_msg)
		status = req->status_code;
	else
		ubus_abort_request(ctx, req);
	req->blocked = false;
	req->complete_cb = complete_cb;
	if (complete_cb)
		complete_cb(req, status);

	/* Only the outermost wait deals with the pending messages; nested ones leave them. With the
	   socket in uloop a zero timer hands them to the loop, otherwise they are processed right
	   here. */
	if (!ctx->stack_depth && !list_empty(&ctx->pending)) {
		if (ctx->sock.registered)
			uloop_timeout_set(&ctx->pending_timer, 0);
		else
			ubus_process_pending_msg(ctx);
	}
	return status;
}

struct ubus_request *ubus_find_request(struct ubus_context *ctx, uint16_t seq, uint32_t peer)
{
	struct ubus_request *req;

	list_for_each_entry(req, &ctx->requests, list) {
		if (req->seq == seq && (req->notify ? ubus_notify_match(req, peer) : req->peer == peer))
			return req;
	}
	return NULL;
}

void ubus_process_req_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_request *req;

	req = ubus_find_request(ctx, buf->hdr.seq, buf->hdr.peer);
	if (!req) {
		if (fd >= 0)
			close(fd);
		return;
	}

	ubus_parse_msg(buf->data, tb);
	if (req->notify) {
		ubus_process_notify_reply(req, buf, tb, fd);
		return;
	}
	if (buf->hdr.type == UBUS_MSG_STATUS) {
		int status = tb[UBUS_ATTR_STATUS] ? blob_get_int32(tb[UBUS_ATTR_STATUS])
						  : UBUS_STATUS_INVALID_ARGUMENT;

		if (fd >= 0) {
			if (req->fd_cb)
				req->fd_cb(req, fd);
			else
				close(fd);
		}
		ubus_req_complete(req, status);
		return;
	}

	if (fd >= 0)
		close(fd);
	if (req->raw_data_cb)
		req->raw_data_cb(req, buf->hdr.type, buf->data);
	/* the raw callback may have ended the request */
	if (req->data_cb && tb[UBUS_ATTR_DATA] && !req->cancelled && !req->status_msg)
		req->data_cb(req, buf->hdr.type, tb[UBUS_ATTR_DATA]);
}

/* On failure the buffer is already freed; on 0 the caller must free it. */
static int build_invoke(struct blob_buf *b, uint32_t obj, const char *method)
{
	memset(b, 0, sizeof(*b));
	if (blob_buf_init(b, 0) < 0 ||
	    !blob_put_int32(b, UBUS_ATTR_OBJID, obj) ||
	    !blob_put_string(b, UBUS_ATTR_METHOD, method ? method : "")) {
		blob_buf_free(b);
		return UBUS_STATUS_NO_MEMORY;
	}
	return 0;
}

int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
			 struct blob_attr *msg, struct ubus_request *req, int fd)
{
	struct blob_buf b;
	int ret;

	ret = build_invoke(&b, obj, method);
	if (ret) {
		/* Same starting state as ubus_start_request gives: ubus_abort_request would follow null
		   links if the list heads were left unset. */
		memset(req, 0, sizeof(*req));
		INIT_LIST_HEAD(&req->list);
		INIT_LIST_HEAD(&req->pending);
		return ret;
	}
	ret = ubus_start_request(ctx, req, b.head, true, msg ? blob_data(msg) : NULL,
				 msg ? blob_len(msg) : 0, UBUS_MSG_INVOKE, obj, fd);
	blob_buf_free(&b);
	return ret;
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd)
{
	struct ubus_request req;
	int ret;

	ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
	if (ret)
		return ret;
	req.data_cb = cb;
	req.priv = priv;
	return ubus_complete_request(ctx, &req, timeout);
}

/* Does not finish the call, so a handler can send several replies; the status sent afterwards ends
   it. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg)
{
	struct blob_buf b;
	int ret;

	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) < 0 || !blob_put_int32(&b, UBUS_ATTR_OBJID, req->object)) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	/* A reply past the size limit would make the daemon drop this
	 * connection with every object on it: refuse it here instead. */
	ret = ubus_send_msg(ctx, req->seq, b.head, true, msg ? blob_data(msg) : NULL,
			    msg ? blob_len(msg) : 0, UBUS_MSG_DATA, req->peer, -1, true);
	blob_buf_free(&b);
	if (ret == UBUS_STATUS_INVALID_ARGUMENT)
		return ret;
	return ret ? UBUS_STATUS_NO_DATA : 0;
}

/* The descriptor in req->fd travels with the status and the local copy is then closed. Setting it
   to -1 keeps a later call from closing a number that may have been reused. */
void ubus_complete_deferred_request(struct ubus_context *ctx,
				    struct ubus_request_data *req, int ret)
{
	struct blob_buf b;

	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) == 0 &&
	    blob_put_int32(&b, UBUS_ATTR_STATUS, (uint32_t) ret) &&
	    blob_put_int32(&b, UBUS_ATTR_OBJID, req->object))
		ubus_send_msg(ctx, req->seq, b.head, false, NULL, 0, UBUS_MSG_STATUS,
			      req->peer, req->fd, false);
	blob_buf_free(&b);
	if (req->fd >= 0) {
		close(req->fd);
		req->fd = -1;
	}
}
