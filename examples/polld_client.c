/* A client of the polling daemon "polld": a value-flavour message and its
 * timer list, one timer per item (a parameter, or an object without
 * parameters, in the order they are encoded), sent with ubusMsgToPolld to
 * the daemon's method "get". Then the daemon's side of the same bytes:
 * help_blobToObjListPolld gives back the objects and the timers in item
 * order. Public API only.
 *
 * Run against the polling daemon, or its stand-in, which prints each
 * request it gets:
 *     vynmsg serve polld -s /tmp/bus.sock &
 *     LIBVYNHELPER_SOCKET=/tmp/bus.sock build/bin/polld_client
 * Exit status 0 when the daemon took the request and the decoding matched. */
#include <stdio.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>

static int failures;

#define CHECK(cond)                                                                \
	do {                                                                       \
		if (!(cond)) {                                                     \
			fprintf(stderr, "polld_client: check failed: %s\n", #cond); \
			failures++;                                                \
		}                                                                  \
	} while (0)

/* Appends count timers of the given values to the list under head. */
static int addTimers(TimeInfo *head, uint32_t type, uint32_t occurrence, uint32_t timeout, uint32_t count)
{
	TimeInfo desc;

	memset(&desc, 0, sizeof(desc));
	desc.unRequest_type = type;
	desc.unOccurrence = occurrence;
	desc.unTimeOut = timeout;
	desc.nReferenceCount = count;
	return help_addTimerList(head, &desc);
}

/* The daemon's side: what a handler of "get" does with the message. */
static void decodeAsTheDaemonDoes(struct blob_attr *request)
{
	MsgHeader got;
	TimeInfo *timers = help_createTimerList(), *t;
	ObjList *obj;
	ParamList *param;
	unsigned items = 0, timed = 0;

	memset(&got, 0, sizeof(got));
	got.SubOper = 4; /* a polling message is always of the value flavour */
	got.ObjListHead = HELP_CREATE_OBJ();
	CHECK(timers != NULL && got.ObjListHead != NULL);
	if (timers == NULL || got.ObjListHead == NULL) {
		help_delTimerList(&timers);
		help_delMsg(&got, 1);
		return;
	}
	help_blobToObjListPolld(request, &got, timers);
	list_for_each_entry(obj, &((ObjList *)got.ObjListHead)->ObjLink, ObjLink) {
		printf("polld_client: decoded %s\n", obj->ObjName);
		if (list_empty(&obj->ParamHead.ParamLink))
			items++;
		list_for_each_entry(param, &obj->ParamHead.ParamLink, ParamLink) {
			printf("polld_client:   %s = %s\n", param->ParamName, param->ParamValue);
			items++;
		}
	}
	list_for_each_entry(t, &timers->xLink, xLink) {
		printf("polld_client: timer %u: type %u, occurrence %u, time-out %u\n", timed,
		       t->unRequest_type, t->unOccurrence, t->unTimeOut);
		timed++;
	}
	CHECK(items == 3 && timed == 3);
	help_delTimerList(&timers);
	help_delMsg(&got, 1);
}

int main(void)
{
	MsgHeader msg;
	TimeInfo *timers = help_createTimerList();
	ObjList *radio;
	struct blob_buf buf;
	int rc;

	memset(&msg, 0, sizeof(msg));
	msg.MainOper = 1;
	msg.SubOper = 4; /* value flavour */
	msg.ObjListHead = HELP_CREATE_OBJ();
	if (timers == NULL || msg.ObjListHead == NULL)
		return 1;

	/* Items in encoding order: the two parameters of the radio, then the
	 * object without parameters; the timer list follows that order. */
	radio = help_addObjList(msg.ObjListHead, "Device.WiFi.Radio.1.", 3, 7, 1, 0);
	help_addParamList(radio, "Channel", 2, "", 0);
	help_addParamList(radio, "Stats.BytesSent", 9, "", 0);
	help_addObjList(msg.ObjListHead, "Device.Hosts.", 4, 1, 1, 0);
	CHECK(addTimers(timers, 1, 5, 30, 2) == 0); /* both parameters: every 5, 30 s */
	CHECK(addTimers(timers, 2, 1, 60, 1) == 0); /* the object: once, 60 s */
	help_printTimerList(timers);

	/* One request of up to 3 s; the answer's data is not read. */
	rc = ubusMsgToPolld(MOPT_GET, &msg, NULL, timers);
	printf("polld_client: request sent, status %d\n", rc);
	CHECK(rc == 0);

	/* The same bytes as the daemon receives them. */
	memset(&buf, 0, sizeof(buf));
	help_objListToBlobPolld(&buf, &msg, NULL, NULL, timers);
	CHECK(buf.head != NULL);
	if (buf.head != NULL)
		decodeAsTheDaemonDoes(buf.head);
	blob_buf_free(&buf);

	help_delTimerList(&timers);
	help_delMsg(&msg, 1);
	if (failures == 0)
		printf("polld_client: all checks passed\n");
	return failures == 0 ? 0 : 1;
}
