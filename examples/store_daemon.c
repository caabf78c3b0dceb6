/* A small daemon that serves a bus object with libvynhelper, on uloop, and
 * calls another daemon without ever waiting for it.
 *
 *     store_daemon [-e EXPIRY_MS] [-f BACKUP] [OBJECT]   (OBJECT: "example.store")
 *
 * The object keeps the last message given to it and has two methods:
 * - "set": a message in request parts, as help_sendMsgToServer sends it.
 *   The library's serving helper gathers the parts per caller, within its
 *   bounds (a request whose next part does not come within EXPIRY_MS,
 *   default 10000, is dropped; 32 callers at once; 64 MiB of records), and
 *   hands the whole message over: it becomes the one kept, answered with
 *   {"ReturnStatus": "Success"}. With -f, the message is first passed on to
 *   BACKUP's "set" with an asynchronous send, and the caller is answered
 *   when BACKUP has answered (with BACKUP's status when it failed); the loop
 *   serves other callers meanwhile.
 * - "get" {"prefix": STRING}: the kept message's objects whose names begin
 *   with prefix (all without one), answered in reply parts written as the
 *   socket takes them.
 * It connects where the library's setting says (LIBVYNHELPER_SOCKET, else
 * the default socket) and runs until SIGINT or SIGTERM. See
 * docs/serving.md for what each step does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>
#include <libubox/uloop.h>

static struct ubus_context *ctx;
static const char *backup;  /* -f: the store that gets a copy first */
static MsgHeader kept;      /* the last whole message */

/* Answers a "set" with the status reply, and status. */
static void answer_set(VynServeRequest *req, int status)
{
	struct blob_buf reply;

	memset(&reply, 0, sizeof(reply));
	if (help_RetStBlobMsg(&reply, status == UBUS_STATUS_OK) != 0)
		status = UBUS_STATUS_UNKNOWN_ERROR;
	help_serveReply(req, reply.head, status);
	blob_buf_free(&reply);
}

/* A "set" whose message is on its way to the backup store. */
struct forward {
	VynServeRequest *req;
	MsgHeader msg; /* read by the send until it ends */
};

static unsigned count_objects(const MsgHeader *msg)
{
	unsigned n = 0;
	ObjList *obj;

	list_for_each_entry(obj, &((ObjList *)msg->ObjListHead)->ObjLink, ObjLink)
		n++;
	return n;
}

/* The message of req becomes the kept one. */
static void keep(VynServeRequest *req, MsgHeader *msg)
{
	fprintf(stderr, "store_daemon: kept %u object(s) from client %08x, %u part(s)\n",
		count_objects(msg), help_servePeer(req), help_serveParts(req));
	help_delMsg(&kept, 1);
	kept = *msg;
	msg->ObjListHead = NULL; /* now kept's */
}

static void on_backup_done(VynAsyncSend *send, int32_t status, void *priv)
{
	struct forward *f = priv;

	(void)send;
	fprintf(stderr, "store_daemon: %s answered %d\n", backup, status);
	if (status == VYN_STATUS_OK)
		keep(f->req, &f->msg);
	answer_set(f->req, status == VYN_STATUS_OK ? UBUS_STATUS_OK : UBUS_STATUS_UNKNOWN_ERROR);
	help_delMsg(&f->msg, 1);
	free(f);
}

/* The whole message of a "set", once its last part is in. */
static void on_set(struct ubus_context *c, VynServeRequest *req, MsgHeader *msg, void *priv)
{
	struct forward *f;
	int32_t rc;

	(void)c;
	(void)priv;
	/* The kept list is of the value flavour: other messages are refused. */
	if (help_msgFlavour(msg->SubOper) != HELP_FLAVOUR_VALUE) {
		help_serveReply(req, NULL, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	if (backup == NULL) {
		keep(req, msg);
		answer_set(req, UBUS_STATUS_OK);
		return;
	}
	f = calloc(1, sizeof(*f));
	if (f == NULL) {
		answer_set(req, UBUS_STATUS_UNKNOWN_ERROR);
		return;
	}
	f->req = req;
	f->msg = *msg;
	msg->ObjListHead = NULL; /* the list stays with f until the send ends */
	rc = help_sendMsgToServerAsync(ctx, &f->msg, NULL, backup, "set", 5000, on_backup_done, f, NULL);
	if (rc != 0) {
		fprintf(stderr, "store_daemon: cannot reach %s: %d\n", backup, rc);
		answer_set(req, UBUS_STATUS_UNKNOWN_ERROR);
		help_delMsg(&f->msg, 1);
		free(f);
	}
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

	list_for_each_entry(obj, &((ObjList *)kept.ObjListHead)->ObjLink, ObjLink) {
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

static int on_get(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
		  const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[GET_MAX];
	const char *prefix = "";
	MsgHeader answer = kept;
	VynServeRequest *later;

	(void)obj;
	(void)method;
	blobmsg_parse(get_policy, GET_MAX, tb, blob_data(msg), blob_len(msg));
	if (tb[GET_PREFIX] != NULL)
		prefix = blobmsg_get_string(tb[GET_PREFIX]);
	answer.MsgSize = 0;
	answer.ObjListHead = HELP_CREATE_OBJ();
	if (answer.ObjListHead == NULL)
		return UBUS_STATUS_UNKNOWN_ERROR;
	if (select_objects(answer.ObjListHead, prefix) != 0 || (later = help_serveDefer(c, req)) == NULL) {
		help_delMsg(&answer, 1);
		return UBUS_STATUS_UNKNOWN_ERROR;
	}
	/* The parts go out from the loop; the records go with them. */
	help_serveAnswer(later, &answer, UBUS_STATUS_OK);
	return 0;
}

/* The signature callers see ("ubus -v list"): the members every part of a
 * message starts (and the last one ends) with. */
enum { SET_OBJFLAG, SET_MSGSIZE, SET_MAX };
static const struct blobmsg_policy set_policy[SET_MAX] = {
	[SET_OBJFLAG] = { .name = "objflag", .type = BLOBMSG_TYPE_INT32 },
	[SET_MSGSIZE] = { .name = "MsgSize", .type = BLOBMSG_TYPE_INT32 },
};

static const struct ubus_method methods[] = {
	UBUS_METHOD("set", help_serveMethod, set_policy),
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
	VynServeLimits limits = { .ExpiryMs = 10000, .MaxCallers = 32, .MaxHeldBytes = 64u << 20 };
	int i, rc;

	for (i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-e") == 0 && i + 1 < argc)
			limits.ExpiryMs = (uint32_t)atoi(argv[++i]);
		else if (strcmp(argv[i], "-f") == 0 && i + 1 < argc)
			backup = argv[++i];
		else if (argv[i][0] != '-')
			object.name = argv[i];
		else {
			fprintf(stderr, "usage: store_daemon [-e EXPIRY_MS] [-f BACKUP] [OBJECT]\n");
			return 2;
		}
	}
	unlibvynhelperLogType = 2; /* the library's lines (the bounds that act) on the console */

	kept.SubOper = 4;
	kept.ObjListHead = HELP_CREATE_OBJ();
	if (kept.ObjListHead == NULL)
		return 1;

	uloop_init();
	ctx = help_ubusConnect();
	if (ctx == NULL) {
		fprintf(stderr, "store_daemon: cannot connect to the bus at %s\n",
			help_getSocketPath() ? help_getSocketPath() : "the default socket");
		return 1;
	}
	ubus_add_uloop(ctx);
	rc = ubus_add_object(ctx, &object);
	if (rc == 0)
		rc = help_serve(ctx, &object, "set", on_set, NULL, &limits);
	if (rc != 0) {
		fprintf(stderr, "store_daemon: cannot add %s: %s\n", object.name, ubus_strerror(rc));
		help_ubusDisconnect(ctx);
		return 1;
	}
	fprintf(stderr, "store_daemon: serving %s\n", object.name);
	uloop_run();

	help_serveEnd(&object, "set");
	help_delMsg(&kept, 1);
	help_ubusDisconnect(ctx);
	uloop_done();
	return 0;
}
