/* How a daemon keeps a data-model object in a record of its own: a parameter
 * map and an enumeration table describe the record once; a request's object
 * list fills the record, and the record fills the answer. Public API only.
 *
 * Run: build/bin/struct_mapping (exit status 0 when every step checked out). */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>

/* The daemon's own record of a radio. */
typedef struct Radio {
	uint8_t enable;
	/* Presence mask: bit k + 1 for map entry k. Not the first member: a
	 * mask entry with MapOffset 0 means "no mask". */
	uint32_t present;
	uint16_t channel;
	int16_t txPower;
	int32_t standard;
	float gain;
	char ssid[33];
} Radio;

enum { STD_11B = 1, STD_11G = 2, STD_11N = 3, STD_11AC = 4 };

static EnumMap standards[] = {
	{ "802.11b", STD_11B },
	{ "802.11g", STD_11G },
	{ "802.11n", STD_11N },
	{ "802.11ac", STD_11AC },
};

/* Entry k carries MapIndex 100 + k, the ParamId the framework uses for it. */
static ParamMap radioMap[] = {
	{ "xParamMapRadio", 100, PARAM_TYPE_SKIP, offsetof(Radio, present), NULL, 0 },
	{ "Enable", 101, PARAM_TYPE_BOOL, offsetof(Radio, enable), NULL, 0 },
	{ "Channel", 102, PARAM_TYPE_USHORT, offsetof(Radio, channel), NULL, 0 },
	{ "TransmitPower", 103, PARAM_TYPE_SHORT, offsetof(Radio, txPower), NULL, 0 },
	{ "OperatingStandard", 104, PARAM_TYPE_ENUM, offsetof(Radio, standard), standards,
	  (int32_t)(sizeof(standards) / sizeof(standards[0])) },
	{ "Gain", 105, PARAM_TYPE_FLOAT, offsetof(Radio, gain), NULL, 0 },
	{ "SSID", 106, PARAM_TYPE_STRING, offsetof(Radio, ssid), NULL, HELP_MAP_STRING_SIZE(Radio, ssid) },
};
#define RADIO_MAP_COUNT ((int32_t)(sizeof(radioMap) / sizeof(radioMap[0])))

static int failures;

#define CHECK(cond)                                                                  \
	do {                                                                         \
		if (!(cond)) {                                                       \
			fprintf(stderr, "struct_mapping: check failed: %s\n", #cond); \
			failures++;                                                  \
		}                                                                    \
	} while (0)

static ObjList *firstObject(MsgHeader *msg)
{
	ObjList *head = msg->ObjListHead;

	if (head->ObjLink.next == &head->ObjLink)
		return NULL;
	return list_first_entry(&head->ObjLink, ObjList, ObjLink);
}

static void printParams(const char *title, ObjList *obj)
{
	ParamList *p;

	printf("%s\n", title);
	list_for_each_entry(p, &obj->ParamHead.ParamLink, ParamLink)
		printf("  %s=%s\n", p->ParamName, p->ParamValue);
}

/* What a peer sends: a SET of some radio parameters, received by the daemon
 * as a blob and decoded into its own message. */
static int receiveRequest(MsgHeader *received)
{
	MsgHeader sent;
	struct blob_buf buf;
	ObjList *obj;

	memset(&sent, 0, sizeof(sent));
	memset(&buf, 0, sizeof(buf));
	sent.MainOper = 2;
	sent.SubOper = 4;
	sent.ObjListHead = HELP_CREATE_OBJ();
	if (sent.ObjListHead == NULL)
		return -1;
	obj = help_addObjList(sent.ObjListHead, "Device.WiFi.Radio.1.", 1, 1, 2, 0);
	help_addParamList(obj, "Enable", 101, "true", 0);
	help_addParamList(obj, "Channel", 102, "36", 0);
	help_addParamList(obj, "OperatingStandard", 104, "802.11ac", 0);
	help_addParamList(obj, "SSID", 106, "a name longer than the record's thirty-two bytes", 0);
	help_addParamList(obj, "Unknown", 0, "ignored", 0);
	help_objListToBlob(&buf, &sent, NULL, NULL);
	help_delMsg(&sent, 1);

	memset(received, 0, sizeof(*received));
	received->SubOper = help_getMsgType(blob_data(buf.head), blob_len(buf.head));
	received->ObjListHead = HELP_CREATE_OBJ();
	if (received->ObjListHead == NULL) {
		blob_buf_free(&buf);
		return -1;
	}
	help_blobToObjList(buf.head, received);
	blob_buf_free(&buf);
	return 0;
}

int main(void)
{
	MsgHeader request, answer;
	ObjList *obj, *out, *get;
	Radio radio;
	ParamList *p;

	/* 1. The request fills the record; the mask says which members it set. */
	CHECK(receiveRequest(&request) == 0);
	obj = firstObject(&request);
	CHECK(obj != NULL);
	if (obj == NULL)
		return 1;
	memset(&radio, 0, sizeof(radio));
	radio.txPower = -3; /* kept: the request does not name it */
	CHECK(help_objlistToStructConv(obj, &radio, radioMap, RADIO_MAP_COUNT) == 0);
	printf("record: enable %u channel %u txPower %d standard %d ssid \"%s\" present 0x%x\n",
	       (unsigned)radio.enable, (unsigned)radio.channel, radio.txPower, radio.standard, radio.ssid,
	       (unsigned)radio.present);
	CHECK(radio.enable == 1);
	CHECK(radio.channel == 36);
	CHECK(radio.txPower == -3);
	CHECK(radio.standard == STD_11AC);
	CHECK(strcmp(radio.ssid, "a name longer than the record's ") == 0); /* cut to its 33 bytes */
	/* Enable, Channel and SSID; an enumeration sets no bit. */
	CHECK(radio.present == ((1u << 2) | (1u << 3) | (1u << 7)));

	/* 2. The daemon changes its record and answers with what it holds. */
	radio.channel = 149;
	radio.gain = 2.5f;
	radio.present |= (1u << 4) | (1u << 5) | (1u << 6);
	memset(&answer, 0, sizeof(answer));
	answer.SubOper = 4;
	answer.ObjListHead = HELP_CREATE_OBJ();
	CHECK(answer.ObjListHead != NULL);
	if (answer.ObjListHead == NULL)
		return 1;
	out = help_addObjList(answer.ObjListHead, obj->ObjName, obj->Sid, obj->Oid, 0, 0);
	CHECK(help_structToObjlistConv(out, &radio, radioMap, RADIO_MAP_COUNT) == 0);
	printParams("answer:", out);
	p = list_first_entry(&out->ParamHead.ParamLink, ParamList, ParamLink);
	CHECK(strcmp(p->ParamName, "Enable") == 0 && strcmp(p->ParamValue, "1") == 0);
	p = list_entry(p->ParamLink.next, ParamList, ParamLink);
	CHECK(strcmp(p->ParamName, "Channel") == 0 && strcmp(p->ParamValue, "149") == 0);
	p = list_entry(p->ParamLink.next, ParamList, ParamLink);
	CHECK(strcmp(p->ParamName, "TransmitPower") == 0 && strcmp(p->ParamValue, "-3") == 0);
	p = list_entry(p->ParamLink.next, ParamList, ParamLink);
	CHECK(strcmp(p->ParamName, "OperatingStandard") == 0 && strcmp(p->ParamValue, "802.11ac") == 0);

	/* 3. A GET names its parameters by ParamId; the values are filled in
	 * place. The ParamIds are a peer's: the counted call refuses one
	 * outside the map (108 here) before it reads anything. */
	get = help_addObjList(answer.ObjListHead, obj->ObjName, obj->Sid, obj->Oid, 1, 0);
	help_addParamList(get, "Bogus", 108, "", 0);
	CHECK(help_structToObjlistMappingCount(get, &radio, radioMap, RADIO_MAP_COUNT) == -1);
	help_delParam(&get->ParamHead, HELP_DELPARAM_RECORDS);
	help_addParamList(get, "Channel", 102, "", 0);
	help_addParamList(get, "OperatingStandard", 104, "", 0);
	help_addParamList(get, "Gain", 105, "", 0);
	CHECK(help_structToObjlistMappingCount(get, &radio, radioMap, RADIO_MAP_COUNT) == 0);
	printParams("get:", get);
	p = list_first_entry(&get->ParamHead.ParamLink, ParamList, ParamLink);
	CHECK(strcmp(p->ParamValue, "149") == 0);
	p = list_entry(p->ParamLink.next, ParamList, ParamLink);
	CHECK(strcmp(p->ParamValue, "4") == 0); /* in place, an enumeration is its number */
	p = list_entry(p->ParamLink.next, ParamList, ParamLink);
	CHECK(strcmp(p->ParamValue, "2.500000") == 0);

	help_delMsg(&request, 1);
	help_delMsg(&answer, 1);
	if (failures == 0)
		printf("struct_mapping: all checks passed\n");
	return failures == 0 ? 0 : 1;
}
