/* Bus client library: connect to the bus daemon, look up and invoke objects,
 * publish objects and answer their calls, send and receive events.
 *
 * Conventions: functions returning int return a UBUS_STATUS_* value (0 is
 * success). Synchronous calls (lookup, invoke, add/remove object) wait with
 * poll() on the context's socket, so they work with or without uloop_run.
 * Message attributes handed to callbacks point into the receive buffer and are
 * valid only during the callback. A context must be used from one thread. */
#ifndef __LIBUBUS_H
#define __LIBUBUS_H

/* The libubox headers have no C++ guards: they get C linkage from here. */
#ifdef __cplusplus
extern "C" {
#endif

#include <libubox/avl.h>
#include <libubox/list.h>
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <stdint.h>
#include "ubusmsg.h"
#include "ubus_common.h"

#define UBUS_MAX_NOTIFY_PEERS	16

struct ubus_context;
struct ubus_msg_src;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;
struct ubus_event_handler;
struct ubus_subscriber;
struct ubus_notify_request;

/* The message being handled: header (seq and peer in host order) and body. */
struct ubus_msghdr_buf {
	struct ubus_msghdr hdr;
	struct blob_attr *data;
};

typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx,
				      struct ubus_object_data *obj, void *priv);
typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req, const char *method,
			      struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_remove_handler_t)(struct ubus_context *ctx,
				      struct ubus_subscriber *obj, uint32_t id);
typedef void (*ubus_event_handler_t)(struct ubus_context *ctx, struct ubus_event_handler *ev,
				     const char *type, struct blob_attr *msg);
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);
typedef void (*ubus_fd_handler_t)(struct ubus_request *req, int fd);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);
typedef void (*ubus_notify_complete_handler_t)(struct ubus_notify_request *req,
					       int idx, int ret);
typedef void (*ubus_notify_data_handler_t)(struct ubus_notify_request *req,
					   int type, struct blob_attr *msg);
typedef void (*ubus_connect_handler_t)(struct ubus_context *ctx);
typedef bool (*ubus_new_object_handler_t)(struct ubus_context *ctx,
					  struct ubus_subscriber *sub, const char *path);
typedef void (*ubus_monitor_handler_t)(struct ubus_context *ctx, uint32_t seq,
				       struct blob_attr *data);

#define UBUS_TAG_STATUS		(1ul << 0)
#define UBUS_TAG_ADMIN		(1ul << 1)
#define UBUS_TAG_PRIVATE	(1ul << 2)

/* Designated initialisers, members in declaration order (also valid C++). */
#define UBUS_OBJECT_TYPE(_name, _methods)		\
	{						\
		.name = _name,				\
		.id = 0,				\
		.methods = _methods,			\
		.n_methods = ARRAY_SIZE(_methods)	\
	}

#define __UBUS_METHOD(_name, _handler, _mask, _tags, _policy, _n_policy) \
	.name = _name, .handler = _handler, .mask = _mask, .tags = _tags, \
	.policy = _policy, .n_policy = _n_policy

#define UBUS_METHOD(_name, _handler, _policy) \
	{ __UBUS_METHOD(_name, _handler, 0, 0, _policy, ARRAY_SIZE(_policy)) }
/* Bit i of _mask keeps policy entry i in the published signature. */
#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask) \
	{ __UBUS_METHOD(_name, _handler, _mask, 0, _policy, ARRAY_SIZE(_policy)) }
#define UBUS_METHOD_NOARG(_name, _handler) \
	{ __UBUS_METHOD(_name, _handler, 0, 0, NULL, 0) }
#define UBUS_METHOD_TAG(_name, _handler, _policy, _tags) \
	{ __UBUS_METHOD(_name, _handler, 0, _tags, _policy, ARRAY_SIZE(_policy)) }
#define UBUS_METHOD_TAG_NOARG(_name, _handler, _tags) \
	{ __UBUS_METHOD(_name, _handler, 0, _tags, NULL, 0) }

struct ubus_method {
	const char *name;		/* NULL matches every method name */
	ubus_handler_t handler;
	unsigned long mask;
	unsigned long tags;
	const struct blobmsg_policy *policy;
	int n_policy;
};

struct ubus_object_type {
	const char *name;
	uint32_t id;			/* set by the daemon on first registration */
	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_object {
	struct avl_node avl;		/* in ctx->objects, keyed by id */
	const char *name;
	uint32_t id;
	const char *path;
	struct ubus_object_type *type;
	ubus_state_handler_t subscribe_cb;
	bool has_subscribers;
	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_subscriber {
	struct list_head list;
	struct ubus_object obj;
	ubus_handler_t cb;
	ubus_remove_handler_t remove_cb;
	ubus_new_object_handler_t new_obj_cb;
};

struct ubus_event_handler {
	struct ubus_object obj;
	ubus_event_handler_t cb;
};

struct ubus_context {
	struct list_head requests;	/* requests waiting for their STATUS */
	struct avl_tree objects;	/* published objects by id */
	struct list_head pending;	/* INVOKEs queued during a synchronous call */

	struct uloop_fd sock;
	struct uloop_timeout pending_timer;

	uint32_t local_id;		/* client id as it came in HELLO (not swapped) */
	uint16_t request_seq;
	bool cancel_poll;
	int stack_depth;		/* nesting of synchronous calls */

	void (*connection_lost)(struct ubus_context *ctx);
	void (*monitor_cb)(struct ubus_context *ctx, uint32_t seq, struct blob_attr *data);

	struct ubus_msghdr_buf msgbuf;	/* last received message */
	uint32_t msgbuf_data_len;	/* bytes allocated at msgbuf.data */
	int msgbuf_reduction_counter;

	__extension__ union {
		__extension__ struct {
			struct list_head auto_subscribers;
			struct ubus_event_handler auto_subscribe_event_handler;
		};
		__extension__ struct {
			ubus_handler_t request_handler;
		};
	};
};

/* A context that connects again by itself: ubus_auto_connect() connects
 * (retrying while the daemon is not there), adds the socket to uloop and
 * calls cb after every successful connect; when the daemon goes away it
 * retries from a uloop timer, publishing the context's objects again. */
struct ubus_auto_conn {
	struct ubus_context ctx;
	struct uloop_timeout timer;
	const char *path;
	ubus_connect_handler_t cb;
};

struct ubus_object_data {
	uint32_t id;
	uint32_t type_id;
	const char *path;
	struct blob_attr *signature;
};

struct ubus_acl_key {
	const char *user;
	const char *group;
	const char *object;
};

struct ubus_request_data {
	uint32_t object;
	uint32_t peer;
	uint16_t seq;

	struct ubus_acl_key acl;

	bool deferred;
	int fd;				/* fd to return with the STATUS, -1 = none */
	int req_fd;			/* fd that came with the call, -1 = none */
};

struct ubus_request {
	struct list_head list;
	struct list_head pending;
	int status_code;
	bool status_msg;		/* STATUS received (or request ended) */
	bool blocked;
	bool cancelled;
	bool notify;

	uint32_t peer;
	uint16_t seq;

	ubus_data_handler_t raw_data_cb;	/* whole body of each DATA */
	ubus_data_handler_t data_cb;		/* the DATA attribute of each DATA */
	ubus_fd_handler_t fd_cb;
	ubus_complete_handler_t complete_cb;

	int fd;

	struct ubus_context *ctx;
	void *priv;
};

struct ubus_notify_request {
	struct ubus_request req;

	ubus_notify_complete_handler_t status_cb;
	ubus_notify_complete_handler_t complete_cb;
	ubus_notify_data_handler_t data_cb;

	uint32_t pending;
	uint32_t id[UBUS_MAX_NOTIFY_PEERS + 1];
};

/* Connections */

/* Connects to path (NULL: UBUS_UNIX_SOCKET) and reads the daemon's HELLO.
 * Calls uloop_init(). Returns NULL on failure. Free with ubus_free(). */
struct ubus_context *ubus_connect(const char *path);
/* Same for a caller-owned context; 0 or -1. Undo with ubus_shutdown(). */
int ubus_connect_ctx(struct ubus_context *ctx, const char *path);
/* Drops the current connection (if any), connects again and re-registers the
 * context's objects. The socket is not added to uloop again. */
int ubus_reconnect(struct ubus_context *ctx, const char *path);
void ubus_auto_connect(struct ubus_auto_conn *conn);
/* Closes the socket and frees all the context owns; NULL is accepted. */
void ubus_free(struct ubus_context *ctx);
void ubus_shutdown(struct ubus_context *ctx);

/* Stops an auto-connecting context: no more attempts, connection closed. */
static inline void ubus_auto_shutdown(struct ubus_auto_conn *conn)
{
	uloop_timeout_cancel(&conn->timer);
	ubus_shutdown(&conn->ctx);
}

const char *ubus_strerror(int error);

/* Lets uloop_run() serve the context's objects and deliver its events. */
static inline void ubus_add_uloop(struct ubus_context *ctx)
{
	uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

/* Reads and handles what has arrived on the socket (without uloop). */
static inline void ubus_handle_event(struct ubus_context *ctx)
{
	ctx->sock.cb(&ctx->sock, ULOOP_READ);
}

/* Lookups (no time-out) */

int ubus_lookup(struct ubus_context *ctx, const char *path,
		ubus_lookup_handler_t cb, void *priv);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* Objects */

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

/* Requests */

/* Sends INVOKE and registers req (which is cleared first); set its callbacks
 * afterwards, then wait with ubus_complete_request() or let uloop deliver the
 * replies. */
int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
			 struct blob_attr *msg, struct ubus_request *req, int fd);
static inline int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj,
				    const char *method, struct blob_attr *msg,
				    struct ubus_request *req)
{
	return ubus_invoke_async_fd(ctx, obj, method, msg, req, -1);
}

/* Waits for req's STATUS (timeout ms, 0 = no limit); returns it, 7 on
 * time-out, 10 on connection loss. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req,
			  int timeout);
/* Lets req complete from the uloop socket handler (complete_cb). */
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req);
/* Forgets req: later replies are discarded, no callback runs. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req);
/* Completes every request of ctx still waiting, as timed out
 * (UBUS_STATUS_TIMEOUT), running their complete callbacks. */
void ubus_flush_requests(struct ubus_context *ctx);

/* Synchronous call: cb runs once per DATA reply, in order, before return.
 * msg's payload travels (its root header does not); NULL = no arguments. */
int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd);
static inline int ubus_invoke(struct ubus_context *ctx, uint32_t obj,
			      const char *method, struct blob_attr *msg,
			      ubus_data_handler_t cb, void *priv, int timeout)
{
	return ubus_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}

/* Serving */

/* One DATA reply to req; 0, UBUS_STATUS_INVALID_ARGUMENT (nothing sent)
 * when the reply would pass the protocol's size limit, or
 * UBUS_STATUS_NO_DATA if the write failed. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg);

/* Keeps the call open after the handler returns: *new_req stays valid for
 * replies until ubus_complete_deferred_request(). */
static inline void ubus_defer_request(struct ubus_context *ctx,
				      struct ubus_request_data *req,
				      struct ubus_request_data *new_req)
{
	(void) ctx;
	memcpy(new_req, req, sizeof(*req));
	req->deferred = true;
}

static inline void ubus_request_set_fd(struct ubus_context *ctx,
				       struct ubus_request_data *req, const int fd)
{
	(void) ctx;
	req->fd = fd;
}

/* The fd that came with the call (the caller of this owns it), or -1. */
static inline int ubus_request_get_caller_fd(struct ubus_request_data *req)
{
	int fd = req->req_fd;

	req->req_fd = -1;
	return fd;
}

void ubus_complete_deferred_request(struct ubus_context *ctx,
				    struct ubus_request_data *req, int ret);

/* Events */

int ubus_register_event_handler(struct ubus_context *ctx,
				struct ubus_event_handler *ev, const char *pattern);
static inline int ubus_unregister_event_handler(struct ubus_context *ctx,
						struct ubus_event_handler *ev)
{
	return ubus_remove_object(ctx, &ev->obj);
}
int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data);

/* ACL entries of the daemon for this process's published objects: one per
 * (object, user or group) whose access rule carries an "acl" member. */
struct acl_object {
	struct ubus_acl_key key;
	struct avl_node avl;
	struct blob_attr *acl;
};

extern struct avl_tree acl_objects;

/* Fills acl_objects and keeps it current (the daemon's "ubus.acl.sequence"
 * events trigger a new query; replies arrive through the socket handler).
 * Returns the event registration's status, e.g. 6 for a client without the
 * listen right. Process-wide: use it with one context. */
int ubus_register_acl(struct ubus_context *ctx);

/* The entries for the caller of req (req->acl: user, group and object all
 * set), o being a struct acl_object pointer. */
#define acl_for_each(o, m)							\
	if ((m)->object && (m)->user && (m)->group)				\
		avl_for_element_range(avl_find_ge_element(&acl_objects, m, o, avl), \
				      avl_find_le_element(&acl_objects, m, o, avl), o, avl)

/* Monitoring (uid 0 and gid 0 only): set ctx->monitor_cb, then start; it
 * gets every MONITOR message (seq, body). 1 s time-out each. */
int __ubus_monitor(struct ubus_context *ctx, const char *type);
static inline int ubus_monitor_start(struct ubus_context *ctx)
{
	return __ubus_monitor(ctx, "add");
}
static inline int ubus_monitor_stop(struct ubus_context *ctx)
{
	return __ubus_monitor(ctx, "remove");
}

/* Subscribers */

/* Publishes s->obj (anonymous unless obj.name/obj.type are set); every call
 * to it reaches s->cb, notifications included. With s->new_obj_cb set it
 * also subscribes to every object, present or added later, for which
 * new_obj_cb returns true. */
int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);
int ubus_unregister_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);
/* Watch / stop watching the object with the given id; 0, 2, 4 or 10. */
int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);

/* Notifications */

/* Sends a notification of the given type to obj's subscribers. timeout < 0:
 * no replies wanted, returns at once (4 when obj is not published here);
 * 0: waits until every tracked subscriber answered; > 0: at most that many
 * ms (7 on time-out). Returns the daemon's refusal (2, 4, 6) when there is
 * one, 2 for a message over the size limit; subscribers' statuses do not
 * change the result. */
int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		struct blob_attr *msg, int timeout);
/* Sends the notification asking for replies and registers req for them:
 * set status_cb, data_cb, complete_cb afterwards, then wait with
 * ubus_complete_request() or let uloop deliver them. 0, or 2 when nothing
 * could be sent. */
int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		      struct blob_attr *msg, struct ubus_notify_request *req);

#ifdef __cplusplus
}
#endif

#endif
