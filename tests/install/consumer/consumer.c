/* A program from outside the project, built only against an installed
 * libvynhelper: it builds a value-flavour message, encodes it, decodes it
 * back and checks what came back. With an object name as its argument it
 * also sends the message to that object's method "echo" (on the bus
 * LIBVYNHELPER_SOCKET names) and checks that the answer is the message.
 * Prints "consumer: ok" and exits 0 on success; any mismatch is named on
 * standard error with exit status 1. */
#include <stdio.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>

static int fail(const char *what)
{
	fprintf(stderr, "consumer: %s\n", what);
	return 1;
}

static void on_answer(struct ubus_request *req, int type, struct blob_attr *msg)
{
	MsgHeader *answer = req->priv;

	(void)type;
	help_blobToObjList(msg, answer);
}

/* The echo of msg from object, as the answer's objects and "MsgSize". */
static int send_and_check(MsgHeader *msg, const char *object)
{
	MsgHeader answer;
	ObjList *head, *got;
	int rc;

	memset(&answer, 0, sizeof(answer));
	answer.SubOper = 4;
	head = HELP_CREATE_OBJ();
	answer.ObjListHead = head;
	if (head == NULL)
		return fail("no memory for the answer's head");
	rc = help_sendMsgToServer(msg, on_answer, object, "echo", 5000, &answer);
	if (rc != 0) {
		fprintf(stderr, "consumer: the send returned %d\n", rc);
		rc = 1;
	} else if (list_empty(&head->ObjLink)) {
		rc = fail("the echo has no object");
	} else {
		got = list_first_entry(&head->ObjLink, ObjList, ObjLink);
		if (strcmp(got->ObjName, "A.B.") != 0 || answer.MsgSize != 512)
			rc = fail("the echo is not the message");
	}
	help_delMsg(&answer, 1);
	return rc;
}

int main(int argc, char **argv)
{
	MsgHeader msg, back;
	struct blob_buf buf;
	ObjList *obj, *got;
	ParamList *param;
	DataModStat stat;
	int rc = 0;

	memset(&msg, 0, sizeof(msg));
	memset(&back, 0, sizeof(back));
	memset(&buf, 0, sizeof(buf));
	unlibvynhelperLogType = 0; /* nothing to syslog from a test */

	msg.MainOper = 1;
	msg.SubOper = 4;
	msg.Owner = 4;
	msg.ReservdFlag = 1;
	msg.ObjListHead = HELP_CREATE_OBJ();
	back.SubOper = 4;
	back.ObjListHead = HELP_CREATE_OBJ();
	if (msg.ObjListHead == NULL || back.ObjListHead == NULL)
		return fail("no memory for the list heads");
	obj = help_addObjList(msg.ObjListHead, "A.B.", 3, 7, 2, 0);
	if (obj == NULL || help_addParamList(obj, "Enable", 1, "1", 0) == NULL ||
	    help_addParamList(obj, "Mode", 2, "x", 0) == NULL)
		return fail("cannot build the message");

	help_objListToBlob(&buf, &msg, NULL, NULL);
	/* the library's golden example: 332 bytes announcing "MsgSize" 512 */
	if (blob_raw_len(buf.head) != 332)
		rc = fail("the encoding is not 332 bytes long");
	if (help_getMsgType(blob_data(buf.head), blob_len(buf.head)) != 4)
		rc = fail("objflag is not the SubOper");
	help_blobToObjList(buf.head, &back);

	got = list_first_entry(&((ObjList *)back.ObjListHead)->ObjLink, ObjList, ObjLink);
	if (list_empty(&((ObjList *)back.ObjListHead)->ObjLink) || strcmp(got->ObjName, "A.B.") != 0 ||
	    got->Sid != 3 || got->Oid != 7 || got->ObjOper != 2)
		rc = fail("the object did not come back");
	else {
		param = list_last_entry(&got->ParamHead.ParamLink, ParamList, ParamLink);
		if (strcmp(param->ParamName, "Mode") != 0 || strcmp(param->ParamValue, "x") != 0 ||
		    param->ParamId != 2)
			rc = fail("the last parameter did not come back");
	}
	if (back.MainOper != 1 || back.Owner != 4 || back.ReservdFlag != 1 || back.MsgSize != 512)
		rc = fail("the header did not come back");

	memset(&stat, 0, sizeof(stat));
	help_blobToDataModStat(buf.head, &stat); /* no counters in this message: left alone */
	if (stat.ObjCnt != 0 || stat.PramCnt != 0)
		rc = fail("counters found where there are none");

	blob_buf_free(&buf);
	if (rc == 0 && argc > 1)
		rc = send_and_check(&msg, argv[1]);
	help_delMsg(&msg, 1);
	help_delMsg(&back, 1);
	if (rc == 0)
		puts("consumer: ok");
	return rc;
}
