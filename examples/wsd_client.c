/* The web socket daemon "wsd", both ways. A status notification to it with
 * help_sendStatusToWeb (id, type, one text, to its method "notify.status");
 * then a web socket daemon message, a whole message with the four values of
 * its own (protocol id, action, timer, instance), written with
 * help_WsdDataToBlob and read back with help_blobToWsdData as the receiving
 * side does. Public API only.
 *
 * Run against the web socket daemon, or its stand-in, which prints each
 * notification it gets:
 *     vynmsg serve wsd -s /tmp/bus.sock &
 *     LIBVYNHELPER_SOCKET=/tmp/bus.sock build/bin/wsd_client
 * Exit status 0 when wsd took the notification and the decoding matched. */
#include <stdio.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>

static int failures;

#define CHECK(cond)                                                              \
	do {                                                                     \
		if (!(cond)) {                                                   \
			fprintf(stderr, "wsd_client: check failed: %s\n", #cond); \
			failures++;                                              \
		}                                                                \
	} while (0)

int main(void)
{
	WsdData out, in;
	ObjList *obj;
	ParamList *param;
	struct blob_buf buf;
	int32_t rc;
	unsigned objects = 0;

	/* Blocks up to 30 s for wsd's answer. */
	rc = help_sendStatusToWeb(5, 1, "firmware check done");
	printf("wsd_client: status notification sent, status %d\n", (int)rc);
	CHECK(rc == 0);

	memset(&out, 0, sizeof(out));
	out.WsProtoId = 3;
	out.Action = 2; /* only the low 8 bits travel */
	out.Timer = 30;
	out.Instance = 7;
	out.Msg.MainOper = 1;
	out.Msg.SubOper = 4; /* value flavour */
	out.Msg.ObjListHead = HELP_CREATE_OBJ();
	if (out.Msg.ObjListHead == NULL)
		return 1;
	obj = help_addObjList(out.Msg.ObjListHead, "Device.Users.User.1.", 2, 1, 1, 0);
	help_addParamList(obj, "Username", 1, "admin", 0);
	help_addParamList(obj, "Enable", 2, "1", 0);

	memset(&buf, 0, sizeof(buf)); /* help_WsdDataToBlob wants a buffer without storage */
	help_WsdDataToBlob(&buf, &out);
	CHECK(buf.head != NULL);

	/* The receiving side. The decoder prints the action byte on standard
	 * output. in.Msg gets a list of its own: released with help_delMsg. */
	memset(&in, 0, sizeof(in));
	fflush(stdout);
	CHECK(buf.head != NULL && help_blobToWsdData(buf.head, &in) == 0);
	fflush(stdout);
	printf("wsd_client: protocol %u action %u timer %u instance %u\n", in.WsProtoId, in.Action, in.Timer,
	       in.Instance);
	CHECK(in.WsProtoId == 3 && in.Action == 2 && in.Timer == 30 && in.Instance == 7);
	if (in.Msg.ObjListHead != NULL) {
		list_for_each_entry(obj, &((ObjList *)in.Msg.ObjListHead)->ObjLink, ObjLink) {
			printf("wsd_client: %s\n", obj->ObjName);
			list_for_each_entry(param, &obj->ParamHead.ParamLink, ParamLink)
				printf("wsd_client:   %s = %s\n", param->ParamName, param->ParamValue);
			objects++;
		}
	}
	CHECK(objects == 1);

	blob_buf_free(&buf);
	help_delMsg(&out.Msg, 1);
	help_delMsg(&in.Msg, 1);
	if (failures == 0)
		printf("wsd_client: all checks passed\n");
	return failures == 0 ? 0 : 1;
}
