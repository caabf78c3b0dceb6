/* A small daemon that serves a bus object with libvynhelper, on uloop.
 *
 *     store_daemon [-e EXPIRY_MS] [OBJECT]      (OBJECT: "example.store")
 *
 * The object keeps the last message given to it and has two methods:
 * - "set": a message in request parts, as help_sendMsgToServer sends it. The
 *   parts are gathered per caller (the bus client id of the request); the
 *   part carrying "MsgSize" is the last one and makes the message the one
 *   kept, answered with {"ReturnStatus": "Success"}. A request whose next
 *   part does not come within EXPIRY_MS (default 10000) is dropped.
 * - "get" {"prefix": STRING}: the kept message's objects whose names begin
 *   with prefix (all without one), answered in reply parts when large.
 * It connects where the library's setting says (LIBVYNHELPER_SOCKET, else
 * the default socket) and runs until SIGINT or SIGTERM. See
 * docs/serving.md for what each step does and what blocks. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>
#include <libubox/uloop.h>

#define MAX_PENDING 32      /* callers with a request in progress at once */
#define MAX_OBJECTS 100000  /* objects one request may carry */

/* A request whose last part has not come yet. */
struct pending {
	uint32_t peer;               /* the caller's client id on the bus */
	MsgHeader msg;               /* what its parts brought so far */
	ObjList *head;               /* msg's list head */
	unsigned parts;
	unsigned objects;
	struct uloop_timeout expiry; /* drops the request when the next part is late */
	struct list_head link;
};

static LIST_HEAD(pending_requests);
static unsigned pending_count;
static int expiry_ms = 10000;
static MsgHeader kept;    /* the last whole message */
static ObjList *kept_head;

static void drop_pending(struct pending *p)
{
	uloop_timeout_cancel(&p->expiry);
	list_del(&p->link);
	help_delMsg(&p->msg, 1);
	free(p);
	pending_count--;
}

static void on_expiry(struct uloop_timeout *t)
{
	struct pending *p = container_of(t, struct pending, expiry);

	fprintf(stderr, "store_daemon: dropped the partial request of client %08x after %u part(s)\n",
		p->peer, p->parts);
	drop_pending(p);
}

static struct pending *pending_of(uint32_t peer)
{
	struct pending *p;

	list_for_each_entry(p, &pending_requests, link)
		if (p->peer == peer)
			return p;
	if (pending_count >= MAX_PENDING)
		return NULL;
	p = calloc(1, sizeof(*p));
	if (p == NULL)
		return NULL;
	p->head = HELP_CREATE_OBJ();
	if (p->head == NULL) {
		free(p);
		return NULL;
	}
	p->peer = peer;
	p->msg.ObjListHead = p->head;
	p->expiry.cb = on_expiry;
	list_add_tail(&p->link, &pending_requests);
	pending_count++;
	return p;
}

static unsigned count_objects(ObjList *head)
{
	unsigned n = 0;
	ObjList *obj;

	list_for_each_entry(obj, &head->ObjLink, ObjLink)
		n++;
	return n;
}

enum { SET_OBJFLAG, SET_MSGSIZE, SET_MAX };
static const struct blobmsg_policy set_policy[SET_MAX] = {
	[SET_OBJFLAG] = { .name = "objflag", .type = BLOBMSG_TYPE_INT32 },
	[SET_MSGSIZE] = { .name = "MsgSize", .type = BLOBMSG_TYPE_INT32 },
};

static int on_set(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		  const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[SET_MAX];
	struct blob_buf reply;
	struct pending *p;
	uint32_t sub_oper;
	int status;

	(void)obj;
	(void)method;
	blobmsg_parse(set_policy, SET_MAX, tb, blob_data(msg), blob_len(msg));
	/* The kept list is of the value flavour: other messages are refused. */
	if (tb[SET_OBJFLAG] == NULL)
		return UBUS_STATUS_INVALID_ARGUMENT;
	sub_oper = blobmsg_get_u32(tb[SET_OBJFLAG]);
	if (help_msgFlavour(sub_oper) != HELP_FLAVOUR_VALUE)
		return UBUS_STATUS_INVALID_ARGUMENT;

	p = pending_of(req->peer);
	if (p == NULL)
		return UBUS_STATUS_UNKNOWN_ERROR; /* too many callers at once, or no memory */
	p->msg.SubOper = sub_oper;
	help_blobToObjList(msg, &p->msg); /* appends this part's objects */
	p->parts++;
	p->objects = count_objects(p->head);
	if (p->objects > MAX_OBJECTS) {
		fprintf(stderr, "store_daemon: refused the request of client %08x: over %d objects\n",
			p->peer, MAX_OBJECTS);
		drop_pending(p);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	if (tb[SET_MSGSIZE] == NULL) {
		/* An earlier part: its status is the whole answer. */
		uloop_timeout_set(&p->expiry, expiry_ms);
		return UBUS_STATUS_OK;
	}

	/* The last part: the gathered message becomes the kept one. */
	fprintf(stderr, "store_daemon: kept %u object(s) from client %08x, %u part(s)\n", p->objects,
		p->peer, p->parts);
	help_delMsg(&kept, 1);
	kept = p->msg;
	kept_head = p->head;
	p->msg.ObjListHead = NULL; /* now kept's */
	drop_pending(p);

	memset(&reply, 0, sizeof(reply));
	status = UBUS_STATUS_OK;
	if (help_RetStBlobMsg(&reply, 1) != 0 || ubus_send_reply(ctx, req, reply.head) != 0)
		status = UBUS_STATUS_UNKNOWN_ERROR;
	blob_buf_free(&reply);
	return status;
}

enum { GET_PREFIX, GET_MAX };
static const struct blobmsg_policy get_policy[GET_MAX] = {
	[GET_PREFIX] = { .name = "prefix", .type = BLOBMSG_TYPE_STRING },
};

/* Copies the kept objects whose names begin with prefix under head. */
static int select_objects(ObjList *head, const char *prefix)
{
	size_t len = strlen(prefix);
	ObjList *obj, *copy;
	ParamList *param;

	list_for_each_entry(obj, &kept_head->ObjLink, ObjLink) {
		if (strncmp(obj->ObjName, prefix, len) != 0)
			continue;
		copy = help_addObjList(head, obj->ObjName, obj->Sid, obj->Oid, obj->ObjOper, obj->ObjFlag);
		if (copy == NULL)
			return -1;
		list_for_each_entry(param, &obj->ParamHead.ParamLink, ParamLink)
			if (help_addParamList(copy, param->ParamName, param->ParamId, param->ParamValue,
					      param->ParamFlag) == NULL)
				return -1;
	}
	return 0;
}

/* True when the encoded message is whole: it ends with "MsgSize". */
static int ends_whole(struct blob_buf *buf)
{
	struct blob_attr *tb[SET_MAX];

	if (buf->head == NULL)
		return 0;
	blobmsg_parse(set_policy, SET_MAX, tb, blob_data(buf->head), blob_len(buf->head));
	return tb[SET_MSGSIZE] != NULL;
}

static int on_get(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		  const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[GET_MAX];
	const char *prefix = "";
	MsgHeader answer = kept;
	ObjList *head;
	struct blob_buf buf;
	int status = UBUS_STATUS_OK;

	(void)obj;
	(void)method;
	blobmsg_parse(get_policy, GET_MAX, tb, blob_data(msg), blob_len(msg));
	if (tb[GET_PREFIX] != NULL)
		prefix = blobmsg_get_string(tb[GET_PREFIX]);
	head = HELP_CREATE_OBJ();
	if (head == NULL)
		return UBUS_STATUS_UNKNOWN_ERROR;
	answer.MsgSize = 0;
	answer.ObjListHead = head;
	memset(&buf, 0, sizeof(buf));
	if (select_objects(head, prefix) != 0) {
		status = UBUS_STATUS_UNKNOWN_ERROR;
	} else {
		/* Every part before the last goes out now, as a reply of its own. */
		help_objListToBlob(&buf, &answer, ctx, req);
		/* Short of memory the encoder stops after a whole object: such an
		 * answer is not sent as if it were complete. */
		if (!ends_whole(&buf) || ubus_send_reply(ctx, req, buf.head) != 0)
			status = UBUS_STATUS_UNKNOWN_ERROR;
	}
	blob_buf_free(&buf);
	help_delMsg(&answer, 1);
	return status;
}

static const struct ubus_method methods[] = {
	UBUS_METHOD("set", on_set, set_policy),
	UBUS_METHOD("get", on_get, get_policy),
};
static struct ubus_object_type type = UBUS_OBJECT_TYPE("example-store", methods);
static struct ubus_object object = {
	.name = "example.store",
	.type = &type,
	.methods = methods,
	.n_methods = sizeof(methods) / sizeof(methods[0]),
};

int main(int argc, char **argv)
{
	struct ubus_context *ctx;
	struct pending *p, *next;
	int i, rc;

	for (i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-e") == 0 && i + 1 < argc)
			expiry_ms = atoi(argv[++i]);
		else if (argv[i][0] != '-')
			object.name = argv[i];
		else {
			fprintf(stderr, "usage: store_daemon [-e EXPIRY_MS] [OBJECT]\n");
			return 2;
		}
	}
	unlibvynhelperLogType = 2; /* the library's lines on the console */

	kept_head = HELP_CREATE_OBJ();
	if (kept_head == NULL)
		return 1;
	kept.SubOper = 4;
	kept.ObjListHead = kept_head;

	uloop_init();
	ctx = help_ubusConnect();
	if (ctx == NULL) {
		fprintf(stderr, "store_daemon: cannot connect to the bus at %s\n",
			help_getSocketPath() ? help_getSocketPath() : "the default socket");
		return 1;
	}
	ubus_add_uloop(ctx);
	rc = ubus_add_object(ctx, &object);
	if (rc != 0) {
		fprintf(stderr, "store_daemon: cannot add %s: %s\n", object.name, ubus_strerror(rc));
		help_ubusDisconnect(ctx);
		return 1;
	}
	fprintf(stderr, "store_daemon: serving %s\n", object.name);
	uloop_run();

	list_for_each_entry_safe(p, next, &pending_requests, link)
		drop_pending(p);
	help_delMsg(&kept, 1);
	help_ubusDisconnect(ctx);
	uloop_done();
	return 0;
}
