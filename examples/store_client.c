/* The client of store_daemon: one connection for two calls.
 *
 *     store_client OBJECT COUNT [PREFIX]
 *
 * Sends a message of COUNT objects ("Device.Item.<n>." with three
 * parameters each) to OBJECT's method "set" with help_sendMsgToServerCtx (in
 * request parts when large), then asks "get" for the objects whose names
 * begin with PREFIX and walks the answer, which may come in several reply
 * parts: one line per object with its parameters, then a count. It connects
 * where the library's setting says (LIBVYNHELPER_SOCKET, else the default
 * socket). Exit status 0 on success, 1 with the reason on standard error. */
#include <stdio.h>
#include <stdlib.h>

#include <libhelper.h>
#include <libvynhelper.h>

/* What the answers of one call brought. */
struct answer {
	MsgHeader msg; /* their objects, gathered part by part */
	int parts;
};

/* A data handler: called once per answer part. */
static void on_answer(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct answer *a = req->priv;

	(void)type;
	a->parts++;
	help_blobToObjList(msg, &a->msg);
}

static int build_message(MsgHeader *msg, ObjList *head, int count)
{
	char name[HELP_NAME_LEN], value[32];
	ObjList *obj;
	int i;

	msg->MainOper = 1;
	msg->SubOper = 4; /* value flavour */
	msg->ObjListHead = head;
	for (i = 0; i < count; i++) {
		snprintf(name, sizeof(name), "Device.Item.%d.", i + 1);
		snprintf(value, sizeof(value), "%d", i * 10);
		obj = help_addObjList(head, name, 1, (uint16_t)(i + 1), 0, 0);
		if (obj == NULL || help_addParamList(obj, "Enable", 1, "1", 0) == NULL ||
		    help_addParamList(obj, "Name", 2, name + 7, 0) == NULL ||
		    help_addParamList(obj, "Value", 3, value, 0) == NULL)
			return -1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	MsgHeader msg = { 0 };
	struct answer set = { { 0 }, 0 }, get = { { 0 }, 0 };
	ObjList *head = HELP_CREATE_OBJ(), *set_head = HELP_CREATE_OBJ(), *get_head = HELP_CREATE_OBJ();
	struct ubus_context *ctx = NULL;
	struct blob_buf args = { 0 };
	ObjList *obj;
	ParamList *param;
	uint32_t id;
	int rc = 1, status, objects = 0;

	if (argc < 3 || argc > 4) {
		fprintf(stderr, "usage: store_client OBJECT COUNT [PREFIX]\n");
		return 2;
	}
	unlibvynhelperLogType = 2; /* the library's lines on the console */
	set.msg.SubOper = get.msg.SubOper = 4; /* answers decode into value-flavour lists */
	set.msg.ObjListHead = set_head;
	get.msg.ObjListHead = get_head;
	if (head == NULL || set_head == NULL || get_head == NULL ||
	    build_message(&msg, head, atoi(argv[2])) != 0) {
		fprintf(stderr, "store_client: out of memory\n");
		goto out;
	}

	ctx = help_ubusConnect();
	if (ctx == NULL) {
		fprintf(stderr, "store_client: cannot connect to the bus at %s\n",
			help_getSocketPath() ? help_getSocketPath() : "the default socket");
		goto out;
	}

	status = help_sendMsgToServerCtx(ctx, &msg, on_answer, argv[1], "set", 5000, &set);
	if (status != 0) {
		fprintf(stderr, "store_client: set: status %d\n", status);
		goto out;
	}

	/* "get" takes its own arguments, as its policy says: a plain invocation. */
	blob_buf_init(&args, 0);
	if (argc == 4)
		blobmsg_add_string(&args, "prefix", argv[3]);
	status = ubus_lookup_id(ctx, argv[1], &id);
	if (status == 0)
		status = ubus_invoke(ctx, id, "get", args.head, on_answer, &get, 5000);
	if (status != 0) {
		fprintf(stderr, "store_client: get: status %d (%s)\n", status, ubus_strerror(status));
		goto out;
	}

	list_for_each_entry(obj, &get_head->ObjLink, ObjLink) {
		printf("%s", obj->ObjName);
		list_for_each_entry(param, &obj->ParamHead.ParamLink, ParamLink)
			printf(" %s=%s", param->ParamName, param->ParamValue);
		printf("\n");
		objects++;
	}
	printf("%d object(s) in %d answer part(s)\n", objects, get.parts);
	rc = 0;
out:
	blob_buf_free(&args);
	help_ubusDisconnect(ctx);
	help_delMsg(&msg, 1);
	help_delMsg(&set.msg, 1);
	help_delMsg(&get.msg, 1);
	return rc;
}
