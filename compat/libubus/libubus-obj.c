/* Published objects: registration with the daemon (signatures built from the
 * method policies), dispatch of incoming calls to method handlers, events. */
#include <stdlib.h>
#include <unistd.h>

#include "libubus-internal.h"

/* Publishes local objects with the daemon, answers calls made to them and builds event handling on
   the same mechanism. ubus_add_object sends a path and type, and the reply callback stores the
   assigned id and puts the object into ctx->objects, the tree that incoming messages are looked up
   in by id. An incoming call goes through process_invoke to the matching handler, whose result is
   sent back as the status. After a reconnect, ubus_refresh_state publishes the tree's objects
   again under new ids. */
static void send_status(struct ubus_context *ctx, struct ubus_request_data *req, int ret)
{
	ubus_complete_deferred_request(ctx, req, ret);
}

/* The first match wins and a NULL name matches any call, so a catch-all entry must come after the
   named ones: with { NULL, "get" }, a call to "get" reaches entry 0. */
static const struct ubus_method *find_method(const struct ubus_object *obj, const char *name)
{
	int i;

	for (i = 0; i < obj->n_methods; i++) {
		const struct ubus_method *m = &obj->methods[i];

		if (!m->name || !strcmp(m->name, name))
			return m;
	}
	return NULL;
}

/* Takes ownership of fd on each path. A handler that keeps the descriptor must set req.req_fd to
   -1, because whatever is still there afterwards is closed. req lives on this stack frame, so a
   handler that defers its answer needs its own copy. */
static void process_invoke(struct ubus_context *ctx, struct ubus_msghdr_buf *buf,
			   struct blob_attr **tb, int fd)
{
	struct ubus_request_data req;
	const struct ubus_method *m;
	struct ubus_object *obj;
	const char *method;
	uint32_t objid;
	bool no_reply;
	int ret;

	memset(&req, 0, sizeof(req));
	req.peer = buf->hdr.peer;
	req.seq = buf->hdr.seq;
	req.fd = -1;
	req.req_fd = fd;

	/* Without an object id the message is dropped with no status sent; the failures below do
	   answer, unless the caller set NO_REPLY. */
	if (!tb[UBUS_ATTR_OBJID]) {
		if (fd >= 0)
			close(fd);
		return;
	}
	objid = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_int8(tb[UBUS_ATTR_NO_REPLY]);

	obj = avl_find_element(&ctx->objects, &objid, obj, avl);
	if (!obj) {
		ret = UBUS_STATUS_NOT_FOUND;
		goto send;
	}
	if (!tb[UBUS_ATTR_METHOD]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}

	req.object = objid;
	req.acl.object = obj->name;
	if (tb[UBUS_ATTR_USER])
		req.acl.user = blob_get_string(tb[UBUS_ATTR_USER]);
	if (tb[UBUS_ATTR_GROUP])
		req.acl.group = blob_get_string(tb[UBUS_ATTR_GROUP]);

	method = blob_get_string(tb[UBUS_ATTR_METHOD]);
	m = find_method(obj, method);
	if (!m || !m->handler) {
		ret = UBUS_STATUS_METHOD_NOT_FOUND;
		goto send;
	}
	if (!tb[UBUS_ATTR_DATA]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}

	ret = m->handler(ctx, obj, &req, method, tb[UBUS_ATTR_DATA]);
	/* The handler's return value is dropped here. For a deferred call req.fd stays open, since
	   ubus_complete_deferred_request later sends and closes it. */
	if (req.deferred || no_reply) {
		if (req.req_fd >= 0)
			close(req.req_fd);
		if (!req.deferred && req.fd >= 0)
			close(req.fd);
		return;
	}

send:
	if (req.req_fd >= 0)
		close(req.req_fd);
	if (no_reply) {
		if (req.fd >= 0)
			close(req.fd);
		return;
	}
	send_status(ctx, &req, ret);
}

void ubus_refuse_invoke(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd, int status)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_request_data req;

	if (fd >= 0)
		close(fd);
	ubus_parse_msg(buf->data, tb);
	if (!tb[UBUS_ATTR_OBJID] || (tb[UBUS_ATTR_NO_REPLY] && blob_get_int8(tb[UBUS_ATTR_NO_REPLY])))
		return;
	memset(&req, 0, sizeof(req));
	req.peer = buf->hdr.peer;
	req.seq = buf->hdr.seq;
	req.object = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	req.fd = -1;
	send_status(ctx, &req, status);
}

/* The daemon tells an object owner whether it has subscribers. */
static void process_notify(struct ubus_context *ctx, struct blob_attr **tb)
{
	struct ubus_object *obj;
	uint32_t objid;

	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_ACTIVE])
		return;
	objid = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj = avl_find_element(&ctx->objects, &objid, obj, avl);
	if (!obj)
		return;
	/* Updated before the callback runs, so subscribe_cb reads the new state from the object. */
	obj->has_subscribers = blob_get_int8(tb[UBUS_ATTR_ACTIVE]) != 0;
	if (obj->subscribe_cb)
		obj->subscribe_cb(ctx, obj);
}

void ubus_process_obj_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];

	ubus_parse_msg(buf->data, tb);
	switch (buf->hdr.type) {
	case UBUS_MSG_INVOKE:
		/* process_invoke disposes of fd itself, hence the return; the other cases break and reach
		   the close below. */
		process_invoke(ctx, buf, tb, fd);
		return;
	case UBUS_MSG_NOTIFY:
		process_notify(ctx, tb);
		break;
	case UBUS_MSG_UNSUBSCRIBE:
		ubus_process_unsubscribe(ctx, tb);
		break;
	default:
		break;
	}
	if (fd >= 0)
		close(fd);
}

/* SIGNATURE: one table per method, named after it, of "arg": type entries. */
static bool put_signature(struct blob_buf *b, const struct ubus_object_type *type)
{
	void *sig, *tbl;
	int i, j;

	sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);
	if (!sig)
		return false;
	/* An early return leaves the nested tables open, so after false the buffer can only be freed,
	   as ubus_add_object does. */
	for (i = 0; i < type->n_methods; i++) {
		const struct ubus_method *m = &type->methods[i];

		tbl = blobmsg_open_table(b, m->name);
		if (!tbl)
			return false;
		for (j = 0; j < m->n_policy; j++) {
			/* A mask of 0 announces the whole policy; otherwise bit j selects entry j, so mask 5
			   (binary 101) announces entries 0 and 2. */
			if (m->mask && !(m->mask & (1ul << j)))
				continue;
			if (blobmsg_add_u32(b, m->policy[j].name, (uint32_t) m->policy[j].type) < 0)
				return false;
		}
		blobmsg_close_table(b, tbl);
	}
	blob_nest_end(b, sig);
	return true;
}

/* Runs inside ubus_complete_request for the reply to ADD_OBJECT. Once an id is set, further
   replies are ignored; a zero id or a failed insert leaves id at 0, which ubus_add_object reports
   as UBUS_STATUS_NO_DATA. */
static void add_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void) type;
	ubus_parse_msg(msg, tb);
	if (!tb[UBUS_ATTR_OBJID] || obj->id)
		return;
	obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	/* in the map at once: calls queued meanwhile must find the object */
	obj->avl.key = &obj->id;
	if (!obj->id || avl_insert(&req->ctx->objects, &obj->avl) < 0)
		obj->id = 0;
}

/* Compares the node as well as the id: a leftover id that is absent from the tree, or that belongs
   to another object there, does not count as published. */
static bool is_published(struct ubus_context *ctx, struct ubus_object *obj)
{
	return obj->id && avl_find(&ctx->objects, &obj->id) == &obj->avl;
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req;
	struct blob_buf b;
	int ret;

	if (is_published(ctx, obj))
		return UBUS_STATUS_INVALID_ARGUMENT;

	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) < 0)
		return UBUS_STATUS_NO_MEMORY;

	/* An object lacking a name or a type is sent with no attributes and still gets an id;
	   subscribers and event handlers can be registered this way. */
	if (obj->name && obj->type) {
		bool ok = blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name) != NULL;

		/* Once the daemon has given the type an id, that id replaces the signature, so a second
		   object sharing the type sends only the number. */
		if (ok && obj->type->id)
			ok = blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id) != NULL;
		else if (ok)
			ok = put_signature(&b, obj->type);
		if (!ok) {
			blob_buf_free(&b);
			return UBUS_STATUS_INVALID_ARGUMENT;
		}
	}

	ret = ubus_start_request(ctx, &req, b.head, false, NULL, 0,
				 UBUS_MSG_ADD_OBJECT, 0, -1);
	blob_buf_free(&b);
	if (ret)
		return ret;

	/* add_object_cb ignores replies while id is nonzero, so a stale id has to go before the wait.
	   The callback is set after ubus_start_request because that call zeroes req. */
	obj->id = 0;
	req.raw_data_cb = add_object_cb;
	req.priv = obj;
	ret = ubus_complete_request(ctx, &req, 0);
	if (ret) {
		/* The data reply may have inserted the object before the request failed. The lookup needs
		   the id, so the node is removed first and the id cleared after. */
		if (is_published(ctx, obj))
			avl_delete(&ctx->objects, &obj->avl);
		obj->id = 0;
		return ret;
	}
	return obj->id ? 0 : UBUS_STATUS_NO_DATA;
}

static void remove_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void) type;
	ubus_parse_msg(msg, tb);
	/* the type went away with its last object */
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = 0;
}

/* The object stays in the tree until the daemon confirms, so calls arriving during the wait still
   find it, and on an error it remains published with its id. */
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req;
	struct blob_buf b;
	int ret;

	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) < 0 || !blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id)) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	ret = ubus_start_request(ctx, &req, b.head, false, NULL, 0,
				 UBUS_MSG_REMOVE_OBJECT, 0, -1);
	blob_buf_free(&b);
	if (ret)
		return ret;

	req.raw_data_cb = remove_object_cb;
	req.priv = obj;
	ret = ubus_complete_request(ctx, &req, 0);
	if (ret)
		return ret;

	/* avl_delete on a node that is not in the tree would damage the tree, hence the check. */
	if (is_published(ctx, obj))
		avl_delete(&ctx->objects, &obj->avl);
	obj->id = 0;
	return 0;
}

/* Works in two passes: ubus_add_object inserts into the tree being walked, so the objects are
   first collected in an array and taken out. An object that cannot be added again is left out of
   the tree with id 0. */
void ubus_refresh_state(struct ubus_context *ctx)
{
	struct ubus_object *obj, *tmp, **objs;
	unsigned int i, n = ctx->objects.count;

	if (!n)
		return;
	objs = calloc(n, sizeof(*objs));
	if (!objs)
		return;

	i = 0;
	avl_for_each_element_safe(&ctx->objects, obj, avl, tmp) {
		avl_delete(&ctx->objects, &obj->avl);
		obj->id = 0;
		/* type ids belong to the old daemon */
		if (obj->type)
			obj->type->id = 0;
		objs[i++] = obj;
	}
	for (i = 0; i < n; i++)
		ubus_add_object(ctx, objs[i]);
	free(objs);
	ubus_refresh_auto_subscribe(ctx);
}

/* The event's name arrives as the method name, which event_method accepts whatever it is because
   its own name is NULL. */
static int event_dispatch(struct ubus_context *ctx, struct ubus_object *obj,
			  struct ubus_request_data *req, const char *method,
			  struct blob_attr *msg)
{
	struct ubus_event_handler *ev = container_of(obj, struct ubus_event_handler, obj);

	(void) req;
	if (ev->cb)
		ev->cb(ctx, ev, method, msg);
	return 0;
}

static const struct ubus_method event_method = {
	.name = NULL,
	.handler = event_dispatch,
};

int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev,
				const char *pattern)
{
	struct ubus_object *obj = &ev->obj;
	struct blob_buf b;
	int ret;

	/* A handler that already has an id skips publishing and only registers the pattern, which is
	   how ubus_refresh_auto_subscribe restores its pattern after a reconnect. */
	if (!obj->id) {
		obj->methods = &event_method;
		obj->n_methods = 1;
		/* Name and type must be given together or not at all, since ubus_add_object would publish
		   a half-filled object without its name. */
		if (!!obj->name != !!obj->type)
			return UBUS_STATUS_INVALID_ARGUMENT;
		ret = ubus_add_object(ctx, obj);
		if (ret)
			return ret;
	}

	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) < 0 ||
	    blobmsg_add_u32(&b, "object", obj->id) < 0 ||
	    (pattern && blobmsg_add_string(&b, "pattern", pattern) < 0)) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "register", b.head, NULL, NULL, 0);
	blob_buf_free(&b);
	return ret;
}

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data)
{
	struct blob_buf b;
	int ret;

	memset(&b, 0, sizeof(b));
	/* Without data the event still carries a "data" table, with length 0. */
	if (blob_buf_init(&b, 0) < 0 || blobmsg_add_string(&b, "id", id) < 0 ||
	    blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "data",
			      data ? blob_data(data) : NULL,
			      data ? (unsigned int) blob_len(data) : 0) < 0) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "send", b.head, NULL, NULL, 0);
	blob_buf_free(&b);
	return ret;
}
