/* A C99 program using only the public headers: builds the sample message,
 * encodes it, decodes it back and releases everything. Compiled as C99 with
 * POSIX declarations (_POSIX_C_SOURCE=200809L, or gnu99), -Werror,
 * the way a C caller of libubox builds. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "help_objlist.h"
#include "libhelper.h"
#include "libvynhelper.h"

/* Runs the public C functions in round trips: a message with one object is encoded, checked at
   byte level, decoded and compared, then a notification goes the same way and an empty message is
   turned into JSON text. Each CHECK that fails adds to one counter and the run goes on, so a
   single run can report several failures; main turns the counter into the exit status. */
static int failures;

/* The do/while (0) makes the macro one statement, so it needs its semicolon and fits under an if
   without braces. */
#define CHECK(cond)                                                            \
	do {                                                                   \
		if (!(cond)) {                                                 \
			fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, \
				__LINE__, #cond);                              \
			failures++;                                            \
		}                                                              \
	} while (0)

/* A notification there and back, and the JSON text of a message. */
static void check_web_calls(void)
{
	NotifyList note, back;
	struct blob_buf buf;
	MsgHeader msg;
	char *text = NULL;
	ParamList *pair;

	/* The buffer must start zeroed, since libubox would take a leftover pointer in it for storage
	   to reallocate. */
	memset(&buf, 0, sizeof(buf));
	memset(&back, 0, sizeof(back));
	note.NotifyId = 7;
	note.NotifyType = 2;
	note.ParamListHead = HELP_CREATE_PARAM();
	CHECK(note.ParamListHead != NULL);
	help_paramListOnly(note.ParamListHead, "message", 0, "ready", 0);
	CHECK(help_notifyListToBlob(&buf, &note) == 0);
	CHECK(help_blobToNotifyList(buf.head, &back) == 0);
	CHECK(back.NotifyId == 7 && back.NotifyType == 2 && back.ParamListHead != NULL);
	/* The link is embedded in the record, so its offset is subtracted to get from the first link
	   back to the record. */
	pair = (ParamList *)(void *)((char *)back.ParamListHead->ParamLink.next -
				    offsetof(ParamList, ParamLink));
	CHECK(strcmp(pair->ParamName, "message") == 0 && strcmp(pair->ParamValue, "ready") == 0);
	/* The decoded pair lives in a list of its own, so both heads are released. */
	help_delParam(note.ParamListHead, HELP_DELPARAM_ALL);
	help_delParam(back.ParamListHead, HELP_DELPARAM_ALL);
	blob_buf_free(&buf);

	memset(&msg, 0, sizeof(msg));
	msg.SubOper = 4;
	msg.ObjListHead = HELP_CREATE_OBJ();
	CHECK(help_getJsonFormat(&msg, &text) == 0);
	/* A message without objects renders as the bare braces, blanks and line breaks included. */
	CHECK(text != NULL && strcmp(text, "  {\n   } \n") == 0);
	help_free(text, __FILE__, __LINE__);
	help_delMsg(&msg, 1);
}

int main(void)
{
	MsgHeader msg, back;
	struct blob_buf buf;
	ObjList *head, *obj;
	const unsigned char *root;

	memset(&msg, 0, sizeof(msg));
	memset(&back, 0, sizeof(back));
	memset(&buf, 0, sizeof(buf));
	msg.MainOper = 1;
	msg.SubOper = 4;
	msg.Owner = 4;
	msg.ReservdFlag = 1;
	head = HELP_CREATE_OBJ();
	CHECK(head != NULL);
	msg.ObjListHead = head;
	obj = help_addObjList(head, "A.B.", 3, 7, 2, 0);
	CHECK(obj != NULL);
	help_addParamList(obj, "Enable", 1, "1", 0);
	help_addParamList(obj, "Mode", 2, "x", 0);

	CHECK(help_objListToBlob(&buf, &msg, NULL, NULL) == 0);
	/* Read as bytes, so the check does not depend on the host's byte order. The first byte is the
	   type, the next three the big-endian length including the header: 0x00014c is 256 + 76 = 332. */
	root = (const unsigned char *)buf.head;
	/* root: table, 332 bytes; first attribute "objflag" = 4 */
	CHECK(root[0] == 0x02 && root[1] == 0x00 && root[2] == 0x01 && root[3] == 0x4c);
	/* blob_data steps over the root's header, so the first attribute read is "objflag". */
	CHECK(help_getMsgType((struct blob_attr *)blob_data(buf.head), (uint32_t)blob_len(buf.head)) == 4);

	back.SubOper = 4;
	/* The list head has to exist before the decode, which hangs the objects from it. */
	back.ObjListHead = HELP_CREATE_OBJ();
	CHECK(help_blobToObjList(buf.head, &back) == 0);
	CHECK(back.MainOper == 1 && back.Owner == 4 && back.ReservdFlag == 1);
	CHECK(back.MsgSize == 512);
	CHECK(nMsgHeaderCount == 0 && nObjParamCount == 0);
	/* list_first_entry needs GNU C; the same by hand */
	obj = (ObjList *)(void *)((char *)((ObjList *)back.ObjListHead)->ObjLink.next -
				 offsetof(ObjList, ObjLink));
	CHECK(strcmp(obj->ObjName, "A.B.") == 0 && obj->Sid == 3 && obj->Oid == 7);

	/* The 1 asks for the head to be released too, which also clears the pointer tested next. */
	help_delMsg(&back, 1);
	CHECK(back.ObjListHead == NULL);
	help_delMsg(&msg, 1);
	blob_buf_free(&buf);

	/* The same buffer can be filled again because blob_buf_free drops its storage pointer along
	   with the storage. */
	CHECK(help_RetStBlobMsg(&buf, 5) == 0);
	blob_buf_free(&buf);

	check_web_calls();
	return failures ? 1 : 0;
}
