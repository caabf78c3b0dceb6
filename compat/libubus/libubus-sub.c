/* Subscribers and notifications of the client library: subscriber objects
 * (every call reaches their cb), SUBSCRIBE/UNSUBSCRIBE, the daemon's notice
 * that a watched object went away, auto-subscription to new objects, and
 * NOTIFY with the per-subscriber replies matched to the request. */
#include <stdlib.h>
#include <unistd.h>

#include "libubus-internal.h"

static int watch_dispatch(struct ubus_context *ctx, struct ubus_object *obj,
			  struct ubus_request_data *req, const char *method,
			  struct blob_attr *msg)
{
	struct ubus_subscriber *s = container_of(obj, struct ubus_subscriber, obj);

	return s->cb ? s->cb(ctx, obj, req, method, msg) : 0;
}

/* A NULL name matches every method: notifications carry their type there. */
static const struct ubus_method watch_method = {
	.name = NULL,
	.handler = watch_dispatch,
};

static bool auto_list_ready(struct ubus_context *ctx)
{
	if (!ctx->auto_subscribers.next)
		INIT_LIST_HEAD(&ctx->auto_subscribers);
	return true;
}

struct auto_found {
	uint32_t *ids;
	size_t n, cap;
	struct ubus_subscriber *s;
};

static void auto_lookup_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	struct auto_found *f = priv;

	if (!f->s->new_obj_cb(ctx, f->s, obj->path))
		return;
	if (f->n == f->cap) {
		size_t cap = f->cap ? f->cap * 2 : 16;
		uint32_t *ids = realloc(f->ids, cap * sizeof(*ids));

		if (!ids)
			return;
		f->ids = ids;
		f->cap = cap;
	}
	f->ids[f->n++] = obj->id;
}

/* Subscribes s to every object listed now that new_obj_cb accepts. The
 * subscriptions are made after the lookup: a synchronous call inside the
 * lookup's callback would read the rest of the lookup's replies. */
static void auto_subscribe_existing(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	struct auto_found f = { .s = s };
	size_t i;

	ubus_lookup(ctx, NULL, auto_lookup_cb, &f);
	for (i = 0; i < f.n; i++)
		ubus_subscribe(ctx, s, f.ids[i]);
	free(f.ids);
}

static void auto_subscribe_event(struct ubus_context *ctx, struct ubus_event_handler *ev,
				 const char *type, struct blob_attr *msg)
{
	enum { A_ID, A_PATH, __A_MAX };
	static const struct blobmsg_policy policy[__A_MAX] = {
		[A_ID] = { .name = "id", .type = BLOBMSG_TYPE_INT32 },
		[A_PATH] = { .name = "path", .type = BLOBMSG_TYPE_STRING },
	};
	struct blob_attr *tb[__A_MAX];
	struct ubus_subscriber *s, *tmp;

	(void) ev;
	(void) type;
	blobmsg_parse(policy, __A_MAX, tb, blob_data(msg), blob_len(msg));
	if (!tb[A_ID] || !tb[A_PATH])
		return;
	list_for_each_entry_safe(s, tmp, &ctx->auto_subscribers, list)
		if (s->new_obj_cb(ctx, s, blobmsg_get_string(tb[A_PATH])))
			ubus_subscribe(ctx, s, blobmsg_get_u32(tb[A_ID]));
}

static void auto_subscribe_start(struct ubus_context *ctx)
{
	struct ubus_event_handler *ev = &ctx->auto_subscribe_event_handler;

	if (ev->cb)
		return;
	ev->cb = auto_subscribe_event;
	if (ubus_register_event_handler(ctx, ev, "ubus.object.add"))
		ev->cb = NULL;
}

void ubus_refresh_auto_subscribe(struct ubus_context *ctx)
{
	struct ubus_event_handler *ev = &ctx->auto_subscribe_event_handler;
	struct ubus_subscriber *s;

	if (!ctx->auto_subscribers.next || list_empty(&ctx->auto_subscribers))
		return;
	/* the handler's object came back with the others; its pattern did not */
	if (ev->cb && ev->obj.id)
		ubus_register_event_handler(ctx, ev, "ubus.object.add");
	list_for_each_entry(s, &ctx->auto_subscribers, list)
		auto_subscribe_existing(ctx, s);
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	int ret;

	s->obj.methods = &watch_method;
	s->obj.n_methods = 1;
	ret = ubus_add_object(ctx, &s->obj);
	if (ret)
		return ret;	/* also when already registered: its links stay */
	INIT_LIST_HEAD(&s->list);
	if (!s->new_obj_cb || !auto_list_ready(ctx))
		return 0;

	/* auto-subscription: what exists now and what gets added later */
	list_add(&s->list, &ctx->auto_subscribers);
	auto_subscribe_start(ctx);
	auto_subscribe_existing(ctx, s);
	return 0;
}

int ubus_unregister_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	if (s->list.next)
		list_del_init(&s->list);
	return ubus_remove_object(ctx, &s->obj);
}

static int subscription_request(struct ubus_context *ctx, struct ubus_subscriber *s,
				uint32_t target, int type)
{
	struct ubus_request req;
	struct blob_buf b;
	int ret;

	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) < 0 || !blob_put_int32(&b, UBUS_ATTR_OBJID, s->obj.id) ||
	    !blob_put_int32(&b, UBUS_ATTR_TARGET, target)) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	ret = ubus_start_request(ctx, &req, b.head, false, NULL, 0, type, 0, -1);
	blob_buf_free(&b);
	if (ret)
		return ret;
	return ubus_complete_request(ctx, &req, 0);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t target)
{
	return subscription_request(ctx, s, target, UBUS_MSG_SUBSCRIBE);
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t target)
{
	return subscription_request(ctx, s, target, UBUS_MSG_UNSUBSCRIBE);
}

void ubus_process_unsubscribe(struct ubus_context *ctx, struct blob_attr **tb)
{
	struct ubus_subscriber *s;
	struct ubus_object *obj;
	uint32_t objid;

	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET])
		return;
	objid = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj = avl_find_element(&ctx->objects, &objid, obj, avl);
	/* only objects registered as subscribers are told */
	if (!obj || obj->methods != &watch_method)
		return;
	s = container_of(obj, struct ubus_subscriber, obj);
	if (s->remove_cb)
		s->remove_cb(ctx, s, blob_get_u32(tb[UBUS_ATTR_TARGET]));
}

/* Notify requests: bit i of pending stands for id[i]; index 0 is the
 * object itself, i.e. the daemon's answer, 1..16 the subscribers it
 * listed. */

bool ubus_notify_match(struct ubus_request *req, uint32_t peer)
{
	struct ubus_notify_request *nreq = container_of(req, struct ubus_notify_request, req);
	int i;

	for (i = 0; i <= UBUS_MAX_NOTIFY_PEERS; i++)
		if ((nreq->pending & (1u << i)) && nreq->id[i] == peer)
			return true;
	return false;
}

static void notify_complete(struct ubus_notify_request *nreq, int ret)
{
	nreq->pending = 0;
	if (nreq->complete_cb)
		nreq->complete_cb(nreq, 0, ret);
	ubus_req_complete(&nreq->req, ret);
}

static void notify_daemon_status(struct ubus_notify_request *nreq, struct blob_attr **tb)
{
	struct blob_attr *cur;
	int status = tb[UBUS_ATTR_STATUS] ? blob_get_int32(tb[UBUS_ATTR_STATUS])
					  : UBUS_STATUS_INVALID_ARGUMENT;
	size_t rem;
	int idx = 1;

	nreq->pending &= ~1u;
	/* a refused notification (2, 4, 6) ends the request with that status */
	if (status != UBUS_STATUS_OK) {
		notify_complete(nreq, status);
		return;
	}
	if (tb[UBUS_ATTR_SUBSCRIBERS]) {
		rem = blob_len(tb[UBUS_ATTR_SUBSCRIBERS]);
		__blob_for_each_attr(cur, blob_data(tb[UBUS_ATTR_SUBSCRIBERS]), rem) {
			if (idx > UBUS_MAX_NOTIFY_PEERS)
				break;	/* later ones are notified but not awaited */
			if (blob_len(cur) != sizeof(uint32_t))
				continue;
			nreq->id[idx] = blob_get_u32(cur);
			nreq->pending |= 1u << idx;
			idx++;
		}
	}
	if (!nreq->pending)
		notify_complete(nreq, UBUS_STATUS_OK);
}

void ubus_process_notify_reply(struct ubus_request *req, struct ubus_msghdr_buf *buf,
			       struct blob_attr **tb, int fd)
{
	struct ubus_notify_request *nreq = container_of(req, struct ubus_notify_request, req);
	uint32_t peer = buf->hdr.peer;
	int idx;

	if (fd >= 0)
		close(fd);
	if (buf->hdr.type == UBUS_MSG_STATUS && peer == nreq->id[0] && (nreq->pending & 1u)) {
		notify_daemon_status(nreq, tb);
		return;
	}
	for (idx = 1; idx <= UBUS_MAX_NOTIFY_PEERS; idx++)
		if ((nreq->pending & (1u << idx)) && nreq->id[idx] == peer)
			break;
	if (idx > UBUS_MAX_NOTIFY_PEERS)
		return;

	if (buf->hdr.type == UBUS_MSG_DATA) {
		if (nreq->data_cb && tb[UBUS_ATTR_DATA])
			nreq->data_cb(nreq, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
		return;
	}
	nreq->pending &= ~(1u << idx);
	if (nreq->status_cb)
		nreq->status_cb(nreq, idx, tb[UBUS_ATTR_STATUS] ? blob_get_int32(tb[UBUS_ATTR_STATUS])
							       : UBUS_STATUS_INVALID_ARGUMENT);
	if (!nreq->pending && !nreq->req.status_msg)
		notify_complete(nreq, UBUS_STATUS_OK);
}

static bool is_published(struct ubus_context *ctx, struct ubus_object *obj)
{
	return obj->id && avl_find(&ctx->objects, &obj->id) == &obj->avl;
}

/* Sends NOTIFY for obj; with nreq, registers it for the replies. The type
 * travels as METHOD, msg's payload as DATA, NO_REPLY last when no replies
 * are wanted. */
static int send_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		       struct blob_attr *msg, struct ubus_notify_request *nreq)
{
	const void *payload = msg ? blob_data(msg) : NULL;
	size_t len = msg ? blob_len(msg) : 0;
	struct blob_buf b;
	int ret;

	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) < 0 || !blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id) ||
	    !blob_put_string(&b, UBUS_ATTR_METHOD, type ? type : "")) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	if (nreq) {
		memset(nreq, 0, sizeof(*nreq));
		ret = ubus_start_request(ctx, &nreq->req, b.head, true, payload, len,
					 UBUS_MSG_NOTIFY, obj->id, -1);
		if (!ret) {
			nreq->req.notify = true;
			nreq->id[0] = obj->id;
			nreq->pending = 1;
		}
	} else {
		uint8_t one = 1;

		if (len > UBUS_MAX_MSGLEN || !blob_put(&b, UBUS_ATTR_DATA, payload, (unsigned int) len) ||
		    !blob_put(&b, UBUS_ATTR_NO_REPLY, &one, sizeof(one)))
			ret = UBUS_STATUS_INVALID_ARGUMENT;
		else
			ret = ubus_send_msg(ctx, ++ctx->request_seq, b.head, false, NULL, 0,
					    UBUS_MSG_NOTIFY, obj->id, -1, true);
		if (ret == UBUS_STATUS_NO_DATA)
			ret = UBUS_STATUS_INVALID_ARGUMENT;
	}
	blob_buf_free(&b);
	return ret;
}

int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		      struct blob_attr *msg, struct ubus_notify_request *req)
{
	int ret = send_notify(ctx, obj, type, msg, req);

	/* refused before anything was sent (too large): nothing to wait for */
	return ret ? UBUS_STATUS_INVALID_ARGUMENT : 0;
}

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		struct blob_attr *msg, int timeout)
{
	struct ubus_notify_request nreq;
	int ret;

	if (timeout < 0) {
		/* no answer comes for a notification without replies: what
		 * can be known here is whether the object is published */
		if (!is_published(ctx, obj))
			return UBUS_STATUS_NOT_FOUND;
		return send_notify(ctx, obj, type, msg, NULL);
	}
	ret = send_notify(ctx, obj, type, msg, &nreq);
	if (ret)
		return ret == UBUS_STATUS_CONNECTION_FAILED ? ret : UBUS_STATUS_INVALID_ARGUMENT;
	return ubus_complete_request(ctx, &nreq.req, timeout);
}
