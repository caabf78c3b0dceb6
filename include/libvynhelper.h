/* libvynhelper: exchange of device data-model messages over ubus.
 *
 * Conventions of every call:
 * - Statuses are ints: 0 success; -1 no bus connection or no object id;
 *   VYN_STATUS_TIMEOUT (-237) when an invocation of help_sendMsgToServer
 *   timed out; VYN_STATUS_NOMEM (-212) when help_getJsonFormat cannot
 *   allocate its text; other values are libubus statuses passed through
 *   unchanged. The codec calls always return 0, except where their
 *   description below names a failure.
 * - Records (objects, parameters, list heads) come from help_calloc() and go
 *   back with free() (help_delMsg() does it for a whole message); strings
 *   from HELP_STRDUP() go back with HELP_STRDUP_FREE(). Message records,
 *   list heads and blob buffers passed in belong to the caller.
 * - A NULL pointer where a call does not allow one is logged at ERROR and
 *   answered with the call's failure status (or 0 for the codec calls).
 * - Nothing is thread-safe. Process-wide state: unlibvynhelperLogLevel,
 *   unlibvynhelperLogType (help_log.h), nMsgHeaderCount and nObjParamCount
 *   (the decoder's counters, 0 between calls). A process runs one decode at a
 *   time.
 * - Transport calls open, use and free their own bus connection on the
 *   default socket. */
#ifndef LIBVYNHELPER_H
#define LIBVYNHELPER_H

#include <stdint.h>
#include <sys/time.h>

#include "help_log.h"
#include "help_objlist.h"
#include "vyn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the block: the libubox headers have no C++ guards of their own. */
#include <libubox/blobmsg.h>
#include <libubus.h>

#define VYN_STATUS_OK 0          /* success */
#define VYN_STATUS_FAILED (-1)   /* no bus connection, or no id for the object name */
#define VYN_STATUS_TIMEOUT (-237) /* an invocation of help_sendMsgToServer timed out */
#define VYN_STATUS_NOMEM (-212)  /* help_getJsonFormat could not allocate its text */

/* Allocation threshold (blob_buf.buflen) at which a message is split into
 * another part, tested before each object: a part holds at most this many
 * bytes plus the object that follows the test, and an object is never split
 * between parts. */
#define VYN_PART_THRESHOLD 20000

/* ---- strings -------------------------------------------------------- */

/* A copy of s (which must not be NULL) from help_calloc, or NULL when the
 * allocation fails (logged at ERROR). Release it with HELP_STRDUP_FREE. */
VYN_EXPORT char *HELP_STRDUP(const char *s) VYN_NOEXCEPT;
/* Releases a copy made by HELP_STRDUP; returns what help_free returns. */
VYN_EXPORT int HELP_STRDUP_FREE(void *p) VYN_NOEXCEPT;

/* ---- encoding ------------------------------------------------------- */

/* Writes msg into buf (zeroed or used before; it is re-initialised): the
 * "objflag" and "Mgh" header, one table per object of the flavour SubOper
 * selects, then "MsgSize". With ctx and req (inside a method handler), each
 * time the allocation reaches VYN_PART_THRESHOLD before an object the buffer
 * is sent as a reply with ubus_send_reply and started afresh; the last part
 * stays in buf for the caller to send and free with blob_buf_free. Without
 * them a large message stays in one buffer and each further object prints
 * " Your Msg May Not Be Sent Due To Overload " on standard output.
 * When memory runs out, nothing more is written: buf keeps a shorter message
 * that ends after its last whole object (without "MsgSize"), or holds no
 * storage at all (buf->head NULL) when not even its first block could be had.
 * Returns 0. */
VYN_EXPORT int help_objListToBlob(struct blob_buf *buf, MsgHeader *msg,
				  struct ubus_context *ctx, struct ubus_request_data *req) VYN_NOEXCEPT;

/* Re-initialises buf as a table holding "ReturnStatus": "Success" when
 * status is non-zero, "Failure" when it is zero. Returns the result of the
 * add: 0, or negative when the buffer cannot take it. */
VYN_EXPORT int help_RetStBlobMsg(struct blob_buf *buf, int status) VYN_NOEXCEPT;

/* ---- decoding ------------------------------------------------------- */

/* Decoder position in the header: 0 outside it, 1 to 4 the next of the words
 * "mo", "so", "ow", "rf", 5 when all four were read. 0 between calls. */
VYN_EXPORT extern int nMsgHeaderCount;
/* Decoder position in the current object and its parameter group (which
 * attribute of the flavour comes next). 0 between calls. */
VYN_EXPORT extern int nObjParamCount;

/* Decodes one message (or one part of it) into msg: fills the four header
 * words from "Mgh", appends every object and parameter to the list under
 * ObjListHead, and adds the announced "MsgSize" to msg->MsgSize, so calling
 * it once per part gathers a message sent in parts. msg->SubOper must
 * already select the flavour (see help_getMsgType) and ObjListHead point to a
 * head of that flavour. attr is the root attribute as a handler receives it.
 * The input is treated as untrusted: malformed attributes end the walk, texts
 * are cut to their fields, and what was read before stays in the list.
 * Returns 0. */
VYN_EXPORT int help_blobToObjList(struct blob_attr *attr, MsgHeader *msg) VYN_NOEXCEPT;

/* ---- inspection and teardown ---------------------------------------- */

/* Object and parameter counts of a data-model statistics message, filled by
 * help_blobToDataModStat. */
typedef struct DataModStat {
	uint32_t ObjCnt;  /* from the INT32 "ObjCnt" */
	uint32_t PramCnt; /* from the INT32 "PramCnt" */
} DataModStat;

/* The value of the first 32-bit integer attribute of the area of len bytes
 * starting at data (for a message from help_objListToBlob: its "objflag",
 * the sender's SubOper), or 0 when there is none:
 *     uint32_t sub = help_getMsgType(blob_data(msg), blob_len(msg)); */
VYN_EXPORT uint32_t help_getMsgType(struct blob_attr *data, uint32_t len) VYN_NOEXCEPT;

/* Stores the 32-bit integers "ObjCnt" and "PramCnt" found among the children
 * of attr into stat (fields not found are left alone). Returns 0. */
VYN_EXPORT int help_blobToDataModStat(struct blob_attr *attr, DataModStat *stat) VYN_NOEXCEPT;

/* Milliseconds from *earlier to *later: whole seconds times 1000 plus the
 * microsecond difference divided by 1000 (towards zero), in 32-bit unsigned
 * arithmetic that wraps instead of overflowing. Negative when *later is
 * before *earlier. 0 when either is NULL. */
VYN_EXPORT int32_t help_getDiffTime(struct timeval *earlier, struct timeval *later) VYN_NOEXCEPT;

/* Releases every object and parameter of msg's list (flavour from SubOper)
 * with free(). A non-zero freeHead also releases the head and sets
 * ObjListHead to NULL; otherwise the head stays, empty, ready for reuse. */
VYN_EXPORT void help_delMsg(MsgHeader *msg, uint8_t freeHead) VYN_NOEXCEPT;

/* ---- transport ------------------------------------------------------ */

/* A new connection to the bus on the default socket, or NULL. */
VYN_EXPORT struct ubus_context *help_ubusConnect(void) VYN_NOEXCEPT;
/* Frees a connection from help_ubusConnect; NULL is ignored. */
VYN_EXPORT void help_ubusDisconnect(struct ubus_context *ctx) VYN_NOEXCEPT;

/* Sends msg to method of the object named obj, encoded as help_objListToBlob
 * does, in request parts when large (each ubus_invoke waits up to timeout
 * ms). Connects up to six times, one second apart. cb receives every answer
 * of every part with priv. Returns the status of the last invocation (0 on
 * success), VYN_STATUS_TIMEOUT when any invocation timed out (no further
 * part is sent), -1 without connection or object id, or when a part cannot
 * be built for lack of memory (no further part is sent). msg is only read. */
VYN_EXPORT int32_t help_sendMsgToServer(MsgHeader *msg, ubus_data_handler_t cb, const char *obj,
					const char *method, int32_t timeout, void *priv) VYN_NOEXCEPT;

/* Sends the message in buf->head to method of the object named obj with one
 * invocation (30 s time-out), ignoring the answer's data. Returns 0, -1 when
 * no connection can be made, or the non-zero status of the lookup or of the
 * invocation. buf is only read. */
VYN_EXPORT int32_t help_sendUbusMessage(struct blob_buf *buf, const char *obj, const char *method) VYN_NOEXCEPT;

/* ---- notifications -------------------------------------------------- */

/* A notification: an id, a one-byte type and name/value pairs, the
 * ParamName and ParamValue of the records of a bare parameter list (head from
 * HELP_CREATE_PARAM). ParamId and ParamFlag do not travel. */
typedef struct NotifyList {
	uint32_t NotifyId;        /* "nid", INT32 */
	uint8_t NotifyType;       /* "type", INT8 */
	ParamList *ParamListHead; /* head of the bare parameter list of the pairs */
} NotifyList;

/* Re-initialises buf (zeroed or used before) as a table holding "nid"
 * (INT32 NotifyId), "type" (INT8 NotifyType), then "pn" and "pv" (STRING) for
 * each record of the list under ParamListHead, in list order. A NULL
 * ParamListHead counts as an empty list. The caller sends the message and
 * frees buf with blob_buf_free. list is only read. Returns 0 (also, logged,
 * when buf or list is NULL). */
VYN_EXPORT int help_notifyListToBlob(struct blob_buf *buf, NotifyList *list) VYN_NOEXCEPT;

/* Decodes a notify message (attr: the root attribute, or a named table, as a
 * handler receives it; untrusted) into list: each 32-bit integer sets
 * NotifyId, each 8-bit integer NotifyType (fields of types that do not occur
 * keep their values; names are not looked at), and the strings pair up in
 * order (1st name, 2nd value, ...; names cut to 255 bytes, values to 1023; a
 * pair with an empty name and a last string without partner are dropped).
 * ParamListHead is set to a new bare parameter list holding the pairs, with
 * ParamId 0 and ParamFlag 0; the list it pointed to before is not touched.
 * The new list belongs to the caller: help_delParam(head, 4) releases it.
 * When the head cannot be allocated (logged at CRITICAL) ParamListHead is
 * set to NULL and no pair is kept. Returns 0 (also, logged, when attr or
 * list is NULL). */
VYN_EXPORT int help_blobToNotifyList(struct blob_attr *attr, NotifyList *list) VYN_NOEXCEPT;

/* ---- flat parameter lists ------------------------------------------- */

/* Appends one record to the bare parameter list head for each STRING and
 * INT32 attribute in the data of attr (a message's root attribute or a named
 * table; untrusted), in order: the attribute's name as ParamName, ParamId 0;
 * a string as ParamValue with ParamFlag 1, an integer as its signed decimal
 * text with ParamFlag 0. Other attributes (tables with what they hold, other
 * integer widths, ...) are skipped; a malformed attribute ends the walk,
 * keeping what was appended. Texts are cut to the field widths. Returns 0
 * (also, logged, when attr or head is NULL). */
VYN_EXPORT int help_constructParamListFromBlob(struct blob_attr *attr, ParamList *head) VYN_NOEXCEPT;

/* Initialises buf (zeroed or used before) with a root of id 0 and adds one
 * attribute named ParamName per record of the bare parameter list head, in
 * list order: ParamFlag 0 an INT32 of ParamValue converted as by atoi,
 * ParamFlag 1 a STRING of ParamValue. Returns 0; -1 when buf or head is NULL,
 * when the buffer cannot be initialised or take a string (logged at ERROR),
 * or at a record whose ParamFlag is neither 0 nor 1; the attributes added
 * before stay in buf. buf holds storage in every case but NULL: the caller
 * frees it with blob_buf_free. head is only read. */
VYN_EXPORT int help_constructBlobMessageFromParamList(struct blob_buf *buf, ParamList *head) VYN_NOEXCEPT;

/* ---- web socket daemon ---------------------------------------------- */

/* A message for or from the web socket daemon "wsd": a whole message and
 * four values of its own. Only the low 8 bits of Action travel. */
typedef struct WsdData {
	uint32_t WsProtoId; /* "wsprotoid", INT32 */
	uint32_t Action;    /* "action", INT8: its low 8 bits travel */
	uint32_t Timer;     /* "timer", INT32 */
	uint32_t Instance;  /* "instance", INT32 */
	MsgHeader Msg;      /* the message, encoded before the four values */
} WsdData;

/* Encodes data into buf, which must hold no storage (new and zeroed, or
 * after blob_buf_free: the structure is cleared without freeing anything):
 * Msg as help_objListToBlob writes it without a bus (one buffer, however
 * large), then "wsprotoid" (INT32), "action" (INT8, low 8 bits), "timer" and
 * "instance" (INT32). The caller sends buf and frees it with blob_buf_free.
 * data is only read. Returns 0 (also, logged, when buf or data is NULL). */
VYN_EXPORT int help_WsdDataToBlob(struct blob_buf *buf, WsdData *data) VYN_NOEXCEPT;

/* Decodes a web socket daemon message (attr: its root attribute, untrusted)
 * into data: Msg is cleared, preset to MainOper 1, SubOper 4, Owner 4,
 * ReservdFlag 1 and given a new value-flavour list head (HELP_CREATE_OBJ);
 * then the message is decoded into it as by help_blobToObjList in the value
 * flavour, whatever its "objflag" says ("Mgh" overwrites the preset words,
 * "MsgSize" is added, and the decoder prints the "action" byte and a line
 * end on standard output). Then the top-level INT32 "wsprotoid", "timer",
 * "instance" and the INT8 "action" set their fields; a field whose key does
 * not occur with that type keeps its value. Returns 0; the new list, head
 * included, belongs to the caller: help_delMsg(&data->Msg, 1). Returns -1
 * when attr or data is NULL (logged at ERROR) or when the head cannot be
 * allocated (logged at CRITICAL); data is then left as it was. */
VYN_EXPORT int help_blobToWsdData(struct blob_attr *attr, WsdData *data) VYN_NOEXCEPT;

/* Sends a status notification to method "notify.status" of the bus object
 * "wsd" with help_sendUbusMessage: a notify message with NotifyId id,
 * NotifyType type and the one pair "message" = text (cut to 1023 bytes).
 * Blocks up to the 30 s time-out of help_sendUbusMessage. Returns 0 when the
 * daemon accepted it; -1 when no bus connection can be made (logged at
 * ERROR after the connection's CRITICAL line), when text is NULL (logged) or
 * when the notification cannot be built (logged at CRITICAL), nothing being
 * sent then; otherwise the non-zero libubus status of the lookup (e.g. no
 * "wsd" on the bus) or of the invocation. Everything it allocates is
 * released before it returns. */
VYN_EXPORT int32_t help_sendStatusToWeb(uint32_t id, uint8_t type, const char *text) VYN_NOEXCEPT;

/* ---- JSON text ------------------------------------------------------ */

/* Renders the objects and parameters of msg as indented JSON text and stores
 * the address of the NUL-terminated text in *result. The text lists, in an
 * "Objects" array, each object's "ObjName" and its "Param" array of
 * "ParamName", "ParamId" (signed decimal), "ParamValue" and "ParamFlag"
 * (lower-case hexadecimal with "0x"), all as JSON strings; texts are escaped
 * as JSON requires (a double quote and a backslash get a backslash, a byte
 * below 0x20 becomes a backslash, "u00" and two lower-case hex digits, every
 * other byte is copied), so a value cannot change the text's structure. An
 * object named exactly "Device" is not listed: its presence wraps the array
 * in a "Device" object. The header words are not rendered.
 * The list is read in the flavour SubOper selects, the value flavour when it
 * selects none (ParamId reads 0 in the other flavours); a NULL ObjListHead
 * renders as an empty list. The text is one block from help_calloc of
 * exactly its length plus the NUL: the caller releases it with help_free
 * (or free). Returns 0, or VYN_STATUS_NOMEM (-212) when the block cannot be
 * allocated or msg or result is NULL (logged); *result is then untouched.
 *     char *text;
 *     if (help_getJsonFormat(&msg, &text) == 0) { puts(text); free(text); } */
VYN_EXPORT int32_t help_getJsonFormat(MsgHeader *msg, char **result) VYN_NOEXCEPT;

/* Prints msg's header words as a "MsgHeader" object on standard error
 * ("MainOper", "SubOper", "Owner" unsigned, "ReservdFlag" as a signed value
 * widened to uintmax_t: -1 prints 18446744073709551615), then its objects
 * through help_printObj (standard output), then " }" on standard error.
 * Returns the result of that last write: non-negative, or EOF on a write
 * error or when msg is NULL (logged). msg is only read. */
VYN_EXPORT int help_printMsg(MsgHeader *msg) VYN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
