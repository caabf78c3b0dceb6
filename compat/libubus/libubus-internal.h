/* Private declarations shared by the client library's source files; never
 * installed. */
#ifndef __LIBUBUS_INTERNAL_H
#define __LIBUBUS_INTERNAL_H

#include "libubus.h"
#include <libubox/uloop-priv.h>

/* Incoming bodies may exceed UBUS_MAX_MSGLEN by what the daemon adds when it
 * forwards a call (the caller's user and group names). */
#define UBUS_RECV_SLACK 4096

/* Which bound an entry of the pending list counts against. */
enum ubus_pending_count {
	UBUS_PENDING_SEND_WAIT,	/* read while a send waited: UBUS_HELD_MAX */
	UBUS_PENDING_CALL_WAIT,	/* a call held back: UBUS_CALLS_HELD_MAX */
};

/* An INVOKE/NOTIFY/UNSUBSCRIBE held back while a synchronous call waits,
 * or any message read while a send waited for room. */
struct ubus_pending_msg {
	struct list_head list;
	struct ubus_msghdr_buf hdr;
	int fd;
	enum ubus_pending_count counted;
	size_t cost;		/* bytes of this entry, counted against its bound */
	uint64_t data[];	/* the body, hdr.data points here */
};

/* Messages read while sends wait for room, set aside until they are
 * handled: past this many bytes the connection is given up (a daemon that
 * waits for this reader, while the reader cannot hold more, would wait
 * forever). Answers of requests nobody waits for are not kept. */
#define UBUS_HELD_MAX (8 * 1024 * 1024)

/* Calls that arrive while a synchronous call waits (or behind calls held
 * already) wait in the pending list, up to this many bytes; a call past it
 * is answered at once with UBUS_STATUS_NO_MEMORY, so that callers flooding
 * a busy server cost it no more than this. Upstream holds them all. */
#define UBUS_CALLS_HELD_MAX (8 * 1024 * 1024)

/* Frees an entry of the pending list (taken off it already). */
void ubus_pending_msg_free(struct ubus_context *ctx, struct ubus_pending_msg *pm) __hidden;
/* A copy of buf's message (with fd) at the end of ctx's pending list; NULL
 * when out of memory. Its memory counts against the bound counted names. */
struct ubus_pending_msg *ubus_pending_msg_add(struct ubus_context *ctx, struct ubus_msghdr_buf *buf,
					      int fd, enum ubus_pending_count counted) __hidden;
/* Whether holding buf's message back would pass UBUS_CALLS_HELD_MAX. */
bool ubus_pending_calls_full(struct ubus_context *ctx, const struct ubus_msghdr_buf *buf) __hidden;

/* An answer to a request of the context's (STATUS or DATA). */
static inline bool ubus_msg_is_reply(int type)
{
	return type == UBUS_MSG_STATUS || type == UBUS_MSG_DATA;
}
/* Handles the answers in the pending list, in order, whatever else waits. */
void ubus_process_pending_replies(struct ubus_context *ctx) __hidden;
/* The open request a reply with this seq and peer belongs to, or NULL. */
struct ubus_request *ubus_find_request(struct ubus_context *ctx, uint16_t seq,
				       uint32_t peer) __hidden;

extern const struct blob_attr_info ubus_policy[UBUS_ATTR_MAX] __hidden;

/* Indexes the body's protocol attributes by id (malformed ones left NULL). */
void ubus_parse_msg(struct blob_attr *body, struct blob_attr **tb) __hidden;

/* Sends one message. attrs is a blob root holding the protocol attributes
 * (NULL: none); with_data appends a DATA attribute carrying payload, written
 * straight from the caller's memory. check_size refuses bodies over
 * UBUS_MAX_MSGLEN. fd (or -1) rides along. Returns 0 or a status. */
int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *attrs,
		  bool with_data, const void *payload, size_t payload_len,
		  int type, uint32_t peer, int fd, bool check_size) __hidden;

/* Clears req, sends the request and registers it for its replies. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req,
		       struct blob_attr *attrs, bool with_data, const void *payload,
		       size_t payload_len, int type, uint32_t peer, int fd) __hidden;

/* The receive buffer kept at ctx->msgbuf.data (cap data bytes): new, back
 * to empty for a new connection, and freed. */
void *ubus_rxbuf_new(size_t cap) __hidden;
void ubus_rxbuf_reset(void *data) __hidden;
void ubus_rxbuf_free(void *data) __hidden;

/* uloop callback of ctx->sock: reads and handles every complete message. */
void ubus_handle_data(struct uloop_fd *u, unsigned int events) __hidden;
/* Waits up to timeout ms (-1: no limit) for input, then handles it.
 * Returns true when uloop caught SIGINT/SIGTERM since the caller read
 * uloop_priv_end_signals as end_signals: synchronous calls then give up
 * instead of blocking the process. */
bool ubus_poll_data(struct ubus_context *ctx, int timeout, sig_atomic_t end_signals) __hidden;

void ubus_process_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd) __hidden;
void ubus_process_req_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd) __hidden;
void ubus_process_obj_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd) __hidden;
/* Answers an INVOKE with status at once, without calling its method (none
 * when it asks for no reply). */
void ubus_refuse_invoke(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd, int status) __hidden;
void ubus_process_pending_msg(struct ubus_context *ctx) __hidden;
void ubus_pending_timer_cb(struct uloop_timeout *t) __hidden;
void ubus_drop_pending_msgs(struct ubus_context *ctx) __hidden;

/* Ends every outstanding request with UBUS_STATUS_CONNECTION_FAILED. */
void ubus_fail_requests(struct ubus_context *ctx) __hidden;
/* Marks req done with status and runs its complete_cb unless it is waited for. */
void ubus_req_complete(struct ubus_request *req, int status) __hidden;

/* Publishes the context's objects again on a new connection. */
void ubus_refresh_state(struct ubus_context *ctx) __hidden;

/* Subscribers and notifications (libubus-sub.c) */
void ubus_refresh_auto_subscribe(struct ubus_context *ctx) __hidden;
void ubus_process_unsubscribe(struct ubus_context *ctx, struct blob_attr **tb) __hidden;
/* True when a reply with this peer belongs to the notify request req. */
bool ubus_notify_match(struct ubus_request *req, uint32_t peer) __hidden;
void ubus_process_notify_reply(struct ubus_request *req, struct ubus_msghdr_buf *buf,
			       struct blob_attr **tb, int fd) __hidden;

#endif
