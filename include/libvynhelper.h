/* libvynhelper: exchange of device data-model messages over ubus.
 *
 * Conventions of every call:
 * - Statuses are ints: 0 success; -1 no bus connection or no object id;
 *   VYN_STATUS_TIMEOUT (-237) when an invocation of help_sendMsgToServer
 *   timed out; VYN_STATUS_INCOMPLETE (-238) when an answer to it arrived
 *   without some of its parts; VYN_STATUS_NOMEM (-212) when help_getJsonFormat cannot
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
 *   unlibvynhelperLogType and the log sink (help_log.h), nMsgHeaderCount and nObjParamCount
 *   (the decoder's counters, 0 between calls), the polling decoder's walk
 *   state (internal, started afresh by every call). A process runs one
 *   decode of each kind at a time.
 * - Transport calls open, use and free their own bus connection on the
 *   socket help_setSocketPath names (the default socket unless set, or the
 *   environment variable VYN_SOCKET_ENV names one); their ...Ctx variants
 *   send over a connection the caller holds instead.
 * - What a caller's compiler needs, with upstream's libubox headers as with
 *   the bundled ones (this header includes <libubus.h>, and so uloop.h,
 *   whose struct uloop_signal holds a struct sigaction): in C, POSIX
 *   declarations, i.e. -std=gnu99 (or another gnu dialect) or
 *   _POSIX_C_SOURCE=200809L defined; in C++ code that uses libubox's list
 *   or AVL macros (libubus.h's acl_for_each among them), GNU extensions
 *   (-std=gnu++17), as they expand to typeof. This header alone asks for
 *   neither in C++. */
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
/* An answer to help_sendMsgToServer lost parts on the way: its parts end
 * without "MsgSize" after each reached VYN_PART_THRESHOLD, or they do not
 * add up to it. The allocation of each part is worked out from its bytes, so
 * a lost part of the library's own encoder's answer is always seen, except
 * when only the last part of an answer arrived. An answer whose bytes a
 * whole one could have too (one part from a buffer used before, a polling
 * message, another encoder's parts) is not judged: the call keeps the
 * invocation's status. Without a handler nothing is judged. The handler got
 * the parts that did arrive; one ERROR line tells how many against what was
 * announced. */
#define VYN_STATUS_INCOMPLETE (-238)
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

/* The environment variable that gives the bus socket path when the process
 * has not set one: read once, at the first connection (or the first call of
 * help_setSocketPath or help_getSocketPath). An unchanged program can thus be
 * pointed at a private bus:
 *     LIBVYNHELPER_SOCKET=/tmp/bus.sock ./app
 * Unset or empty: the default socket. */
#define VYN_SOCKET_ENV "LIBVYNHELPER_SOCKET"

/* Sets the socket path that every connecting call of the library uses from
 * now on (help_ubusConnect, help_sendMsgToServer, help_sendUbusMessage,
 * help_sendStatusToWeb, ubusMsgToPolld); NULL or "" returns to libubus's
 * default socket (/var/run/ubus/ubus.sock), whatever VYN_SOCKET_ENV says.
 * The text is copied. Returns 0, or -1 when path is longer than a socket
 * address holds (107 bytes; logged at ERROR, the setting stays as it
 * was). Process-wide and not thread-safe, like all settings:
 * make it before the first connection. */
VYN_EXPORT int help_setSocketPath(const char *path) VYN_NOEXCEPT;
/* The socket path connecting calls use: the one set, else the one from
 * VYN_SOCKET_ENV, else NULL for the default socket. The text stays valid
 * until the next help_setSocketPath. */
VYN_EXPORT const char *help_getSocketPath(void) VYN_NOEXCEPT;

/* A new connection to the bus on the socket help_getSocketPath names (one
 * attempt: NULL at once when no daemon listens there), or NULL. */
VYN_EXPORT struct ubus_context *help_ubusConnect(void) VYN_NOEXCEPT;
/* Frees a connection from help_ubusConnect; NULL is ignored. */
VYN_EXPORT void help_ubusDisconnect(struct ubus_context *ctx) VYN_NOEXCEPT;

/* Sends msg to method of the object named obj, encoded as help_objListToBlob
 * does, in request parts when large (each ubus_invoke waits up to timeout
 * ms). Connects up to six times, one second apart. cb receives every answer
 * of every part with priv, in order, each as soon as it is in; while more
 * input waits on the socket, parts are set aside instead (1 MiB at most)
 * and handed over once it is empty. Returns 0 when every invocation
 * succeeded; the status of the first one that did not, after which no
 * further part is sent (VYN_STATUS_TIMEOUT for a time-out); VYN_STATUS_INCOMPLETE
 * when the invocations succeeded but an answer message lost parts (see
 * there), -1 without connection or object id, or when a part cannot be
 * built for lack of memory (no further part is sent). msg is only read.
 * Blocks its caller: with no daemon on the socket, six attempts one second
 * apart, -1 after about 6 s (help_sendMsgToServerCtx does not wait). */
VYN_EXPORT int32_t help_sendMsgToServer(MsgHeader *msg, ubus_data_handler_t cb, const char *obj,
					const char *method, int32_t timeout, void *priv) VYN_NOEXCEPT;

/* help_sendMsgToServer over ctx, a connection the caller holds (from
 * help_ubusConnect or ubus_connect, possibly added to the caller's uloop):
 * the same look-up, parts, answers and statuses, and the same log lines,
 * without connecting, retrying or disconnecting. The connection's
 * sock.registered flag is left as it is (ReservdFlag's bit 0x20 is not
 * looked at). Each invocation waits for its answers as ubus_invoke does:
 * inside an event loop the loop's other work waits until the call returns.
 * A NULL ctx, msg, obj or method is logged and gives -1 at once. */
VYN_EXPORT int32_t help_sendMsgToServerCtx(struct ubus_context *ctx, MsgHeader *msg, ubus_data_handler_t cb,
					   const char *obj, const char *method, int32_t timeout,
					   void *priv) VYN_NOEXCEPT;

/* Sends the message in buf->head to method of the object named obj with one
 * invocation (30 s time-out), ignoring the answer's data. Returns 0, -1 when
 * no connection can be made, or the non-zero status of the lookup or of the
 * invocation. buf is only read. */
VYN_EXPORT int32_t help_sendUbusMessage(struct blob_buf *buf, const char *obj, const char *method) VYN_NOEXCEPT;
/* help_sendUbusMessage over ctx, a connection the caller holds: the same
 * look-up, invocation, statuses and log lines, without connecting or
 * disconnecting. A NULL ctx, buf, buf->head, obj or method gives -1. */
VYN_EXPORT int32_t help_sendUbusMessageCtx(struct ubus_context *ctx, struct blob_buf *buf, const char *obj,
					   const char *method) VYN_NOEXCEPT;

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
 * when the buffer cannot be initialised or take an attribute (logged at ERROR),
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
/* help_sendStatusToWeb over ctx, a connection the caller holds, through
 * help_sendUbusMessageCtx: the same notification, statuses and log lines;
 * -1 at once when ctx or text is NULL. */
VYN_EXPORT int32_t help_sendStatusToWebCtx(struct ubus_context *ctx, uint32_t id, uint8_t type,
					   const char *text) VYN_NOEXCEPT;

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
 * (or free). The list is read once, the text written into blocks of
 * growing size and copied into that block at the end. Returns 0, or
 * VYN_STATUS_NOMEM (-212) when the block or one of those cannot be
 * allocated, or msg or result is NULL (logged); *result is then untouched.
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

/* ---- polling daemon client ------------------------------------------ */

/* One timer of a polling message; the same record heads a timer list and
 * describes the entries help_addTimerList appends. The list is positional:
 * its entry k (from 0, head not counted) belongs to item k of a polling
 * message, an item being a parameter or an object without parameters, all
 * counted in encoding order. The three timer values travel as "rt", "oc" and
 * "to"; their meaning belongs to the polling daemon. */
typedef struct TimeInfo {
	uint32_t unRequest_type;  /* request type, "rt" */
	uint32_t unOccurrence;    /* occurrence value, "oc" */
	uint32_t unTimeOut;       /* time-out value, "to" */
	uint32_t nReferenceCount; /* description only: entries to append (0: 1); 0 in a list */
	struct list_head xLink;   /* place in the circular list (the head's: first and last entry) */
} TimeInfo;

/* Operation codes ubusMsgToPolld accepts; both go to method "get". */
#define MOPT_GET 1
#define MOPT_TIMERACTION 0x1000

/* A new, empty timer list: a head whose links point at itself. Release it
 * with help_delTimerList. NULL when the head cannot be allocated (logged at
 * CRITICAL). */
VYN_EXPORT TimeInfo *help_createTimerList(void) VYN_NOEXCEPT;

/* Appends desc->nReferenceCount consecutive copies of desc's three timer
 * values at the tail of the list under head (a count of 0 is first set to 1
 * in desc itself, so handing desc in again appends again). Entries are the
 * list's own copies; desc stays the caller's and may live on the stack.
 * Returns 0, or -1 when an entry cannot be allocated (logged at CRITICAL;
 * the entries appended before stay) or head or desc is NULL (logged at
 * ERROR, nothing changed). help_delTimerList releases the entries. */
VYN_EXPORT int help_addTimerList(TimeInfo *head, TimeInfo *desc) VYN_NOEXCEPT;

/* Releases every entry of the list under *head and the head itself (one INFO
 * line per record), then sets *head to NULL. NULL head or *head: logged at
 * ERROR, nothing else happens. */
VYN_EXPORT void help_delTimerList(TimeInfo **head) VYN_NOEXCEPT;

/* Writes one line per entry to standard error, whatever the log settings:
 *     [Request_type: 1 Occurance: 5 Timeout: 30]
 * The head is not printed. NULL head: logged at ERROR. */
VYN_EXPORT void help_printTimerList(TimeInfo *head) VYN_NOEXCEPT;

/* Writes msg into buf (zeroed or used before; it is re-initialised) as a
 * polling message: "objflag" and "Mgh" as help_objListToBlob writes them,
 * then, when SubOper has a value-flavour bit (0x147), one table per object
 * of the value-flavour list with "sid", "oid", "oo", "of" and per parameter
 * "pn", "pi", "pv", "pf"; after each item (a parameter, or an object with
 * no parameters) the timer of the list's entry of the same position, if the
 * list is that long, as "rt", "oc", "to". No "MsgSize". With ctx and req
 * (inside a method handler), each time the allocation reaches
 * VYN_PART_THRESHOLD before an object the buffer is sent as a reply piece
 * and started afresh, the item count running on; the last piece stays in
 * buf for the caller to send and free with blob_buf_free. Without them the
 * message stays in one buffer and each further object writes "Your Msg May
 * Not Be Sent Due To Overload " on standard error. timers must be a list
 * head (possibly of an empty list). A NULL buf, msg or timers is logged at
 * ERROR and nothing is written. Returns 0. */
VYN_EXPORT int help_objListToBlobPolld(struct blob_buf *buf, MsgHeader *msg, struct ubus_context *ctx,
				       struct ubus_request_data *req, TimeInfo *timers) VYN_NOEXCEPT;

/* Encodes msg with its timers as help_objListToBlobPolld does (in one
 * buffer) and sends it to method "get" of the bus object "polld" with one
 * invocation of up to 3000 ms; the answer's data is not read. op must be
 * MOPT_GET or MOPT_TIMERACTION; any other code is logged at ERROR and
 * nothing is sent (after the connection and look-up succeeded). unused is
 * ignored. Returns 0 when the daemon accepted the call or op is not
 * supported; -1 without bus connection, without "polld" on the bus, when
 * msg or timers is NULL, or when the message cannot be encoded whole for
 * want of memory (logged at ERROR, nothing sent); otherwise the
 * libubus status of the invocation (UBUS_STATUS_TIMEOUT, 7, when the daemon
 * did not answer in time). The connection is opened and closed by the call;
 * msg and timers are only read. Not reentrant: one call at a time. */
VYN_EXPORT int ubusMsgToPolld(int op, MsgHeader *msg, void *unused, TimeInfo *timers) VYN_NOEXCEPT;
/* ubusMsgToPolld over ctx, a connection the caller holds: the same
 * message, look-up, operation check, statuses and log lines, without
 * connecting or disconnecting. -1 when ctx, msg or timers is NULL. */
VYN_EXPORT int ubusMsgToPolldCtx(struct ubus_context *ctx, int op, MsgHeader *msg, TimeInfo *timers) VYN_NOEXCEPT;

/* Decodes a polling message (attr: the root attribute, as a handler receives
 * it) into msg and timers: the "Mgh" words into the header, every object and
 * parameter appended to the value-flavour list under msg->ObjListHead, and
 * one entry appended to timers for each "rt", "oc", "to" triple, so the
 * entries come in item order. msg->SubOper must have a value-flavour bit
 * (0x147), else an INFO line is logged and nothing is decoded; a "so" word
 * that selects another flavour is not stored (logged at ERROR), so the list
 * and SubOper always agree. The input is treated as untrusted: lengths are
 * checked, texts cut to their fields, nesting is bounded. The walk keeps
 * process-wide state: decode one message at a time. A NULL attr, msg,
 * msg->ObjListHead or timers is logged at ERROR and nothing is decoded.
 * The records appended belong to the caller's lists: help_delMsg and
 * help_delTimerList release them. Returns 0. */
VYN_EXPORT int help_blobToObjListPolld(struct blob_attr *attr, MsgHeader *msg, TimeInfo *timers) VYN_NOEXCEPT;

/* ---- struct mapping ------------------------------------------------- */

/* One text/value pair of an enumeration table (an array of EnumMap). */
typedef struct EnumMap {
	char EnumName[HELP_NAME_LEN]; /* the text, compared whole and case-sensitively */
	int32_t EnumValue;            /* the value it stands for */
} EnumMap;

/* One entry of a parameter map: an array of ParamMap describing the
 * members of a caller record.
 * - MapIndex numbers the entries: entry k carries the first entry's
 *   MapIndex + k. Entry k owns bit k + 1 of the presence mask (bit numbers
 *   outside 0..31 own no bit: such an entry is never converted by
 *   help_objlistToStructConv or help_structToObjlistConv).
 * - The mask entry is the first whose MapName begins with "xParamMap"; its
 *   MapOffset locates the record's 32-bit presence mask. A MapOffset of 0
 *   means the record has no mask, so the mask is never its first member.
 * - MapType is a PARAM_TYPE_* code; MapOffset the member's byte offset.
 * - PARAM_TYPE_ENUM entries name their table in MapEnumTable and
 *   MapEnumCount. A PARAM_TYPE_STRING entry has no table: its MapEnumCount,
 *   when positive, is the size of its character array in bytes (terminator
 *   included, see HELP_MAP_STRING_SIZE), and no text read or written goes
 *   past it; 0 means an array of HELP_VALUE_LEN bytes. A member is read
 *   only up to its terminator, as "%s" reads it: a short array may end the
 *   record. */
typedef struct ParamMap {
	char MapName[HELP_NAME_LEN]; /* parameter name; "xParamMap..." for the mask entry */
	int32_t MapIndex;            /* first entry's MapIndex + position */
	uint32_t MapType;            /* PARAM_TYPE_* */
	uint32_t MapOffset;          /* byte offset of the member in the record */
	EnumMap *MapEnumTable;       /* PARAM_TYPE_ENUM: the table; else not read */
	int32_t MapEnumCount;        /* ENUM: entries of the table; STRING: array size (0: 1024) */
} ParamMap;

/* Type codes of ParamMap.MapType and the member each needs. Parse (text to
 * member) reads decimals as strtoll does and keeps the member's low bits;
 * render (member to text) writes at most HELP_VALUE_LEN - 1 characters. */
#define PARAM_TYPE_NONE 0    /* no member; renders an empty value */
#define PARAM_TYPE_UINT 1    /* uint32_t, "%u" */
#define PARAM_TYPE_INT 2     /* int32_t, "%d" */
#define PARAM_TYPE_USHORT 3  /* uint16_t, "%hu" */
#define PARAM_TYPE_SHORT 4   /* int16_t, "%hd" */
#define PARAM_TYPE_ULONG 5   /* 32-bit unsigned, "%lu" */
#define PARAM_TYPE_LONG 6    /* 32-bit signed, "%ld" */
#define PARAM_TYPE_UCHAR 7   /* one byte, parsed as a number, rendered as the character */
#define PARAM_TYPE_CHAR 8    /* as PARAM_TYPE_UCHAR */
#define PARAM_TYPE_FLOAT 9   /* float, parsed as strtod, rendered "%f" */
#define PARAM_TYPE_BOOL 10   /* one byte: 1 for "true" in any case, else 0; rendered "1" / "0" */
#define PARAM_TYPE_ENUM 11   /* int32_t, the text through the entry's table */
#define PARAM_TYPE_SKIP 12   /* no member; never converted */
#define PARAM_TYPE_STRING 13 /* char array inside the record */
/* Codes above PARAM_TYPE_STRING are treated as PARAM_TYPE_SKIP. */

/* MapEnumCount of a PARAM_TYPE_STRING entry for member of type: the size
 * of its array. */
#define HELP_MAP_STRING_SIZE(type, member) ((int32_t)sizeof(((type *)0)->member))

/* enumMapGet modes. */
#define ENUM_MAP_BY_NAME 1  /* text -> *value */
#define ENUM_MAP_BY_VALUE 2 /* *value -> text (a buffer of HELP_NAME_LEN bytes) */

/* Looks the first count entries of table up: by name, the first entry whose
 * EnumName equals text exactly, whose EnumValue goes to *value; by value,
 * the first entry whose EnumValue equals *value, whose EnumName (with its
 * terminator) goes to text. Returns 0 when found, -1 otherwise (count 0 or
 * less, unknown mode, no match; nothing written). With count > 0, a NULL
 * table, text or value is logged at ERROR and gives -1. */
VYN_EXPORT int32_t enumMapGet(EnumMap *table, int32_t count, char *text, int32_t *value,
			      int32_t mode) VYN_NOEXCEPT;

/* Parses the parameters of obj into the record through the count entries
 * of map. A parameter matches an entry whose MapName begins with its
 * ParamName (case-sensitive; an empty name matches the first entry); the
 * map is searched from the start for each parameter. The first matching
 * entry of a stored type (codes 1 to 10 and 13) stores the parsed value and
 * sets its presence bit, ending the search; a matching PARAM_TYPE_ENUM entry
 * stores the table's value and the search goes on (it sets no bit);
 * PARAM_TYPE_NONE, PARAM_TYPE_SKIP and codes above 13 store nothing. At the
 * end the presence mask is replaced by the bits set. Writes stay inside the
 * members the map names. Returns 0; 0 without touching the record when the
 * map has no mask entry or its MapOffset is 0; -1 when obj, rec or map is
 * NULL, or when an enumeration text is not in its table (logged at ERROR;
 * members stored before stay, the mask is not written). */
VYN_EXPORT int help_objlistToStructConv(ObjList *obj, void *rec, ParamMap *map, int32_t count) VYN_NOEXCEPT;

/* Appends to obj's parameter list, in map order, one parameter (named by
 * MapName, ParamId 0, ParamFlag 0) for each of the count entries whose
 * presence bit is set in the record: the member rendered as text,
 * PARAM_TYPE_ENUM through its table, PARAM_TYPE_NONE as an empty value;
 * PARAM_TYPE_SKIP and codes above 13 append nothing. The parameters belong
 * to obj's list and go with it (help_delMsg). Returns 0; -1 when obj,
 * rec or map is NULL or the map has no mask (nothing appended), or when an
 * enumeration value is not in its table (logged at ERROR; the parameters
 * appended before stay). */
VYN_EXPORT int help_structToObjlistConv(ObjList *obj, void *rec, ParamMap *map, int32_t count) VYN_NOEXCEPT;

/* Rewrites the ParamValue of each parameter of obj from the record, taking
 * the map entry at position ParamId - map[0].MapIndex: the member rendered
 * as text, PARAM_TYPE_ENUM as its decimal value; PARAM_TYPE_NONE,
 * PARAM_TYPE_SKIP and codes above 13 leave the value unchanged. The
 * presence mask is not read. The map's length is not known here: a
 * position must lie within 0 to 31 (a presence mask has 32 bits, so no map
 * has more numbered entries), and the caller guarantees that it lies
 * inside the map. A ParamId that came from a peer (help_blobToObjList
 * decodes one from every "pi") is not guaranteed anything: use
 * help_structToObjlistMappingCount for such an object. Every position is
 * checked before anything is read: one that is negative or above 31 is
 * logged at ERROR and gives -1, with no value rewritten. Returns 0, or -1
 * when obj, rec or map is NULL or a position is refused. */
VYN_EXPORT int help_structToObjlistMapping(ObjList *obj, void *rec, ParamMap *map) VYN_NOEXCEPT;

/* help_structToObjlistMapping for a map of count entries: every position
 * must lie within 0 to count - 1, and nothing past the count entries of map
 * is read. The call for an object whose ParamIds come from a peer. Every
 * position is checked before anything is read: one outside the map is
 * logged at ERROR and gives -1, with no value rewritten (with count 0 or
 * less every parameter is refused, and the map is not read). Returns 0, or
 * -1 when obj, rec or map is NULL or a position is refused. */
VYN_EXPORT int help_structToObjlistMappingCount(ObjList *obj, void *rec, ParamMap *map,
						int32_t count) VYN_NOEXCEPT;

/* ---- sends that do not block the loop ------------------------------- */

/* These sends and the serving helper below run on the process's uloop and
 * keep process-wide lists of what is in flight: use them from the loop's
 * thread only (docs/serving.md). */

/* One send in flight, from the ...Async calls below: a handle to cancel it
 * with. It is valid from the call's return until its completion callback
 * has been called, or until help_cancelSend returns. */
typedef struct VynAsyncSend VynAsyncSend;

/* Called once when a send ends, with its final status and the caller's
 * private pointer. The handle is released when the callback returns: do
 * not cancel it from here (starting new sends is fine). */
typedef void (*VynSendDone)(VynAsyncSend *send, int32_t status, void *priv);

/* help_sendMsgToServerCtx without waiting: the object's id is looked up
 * (one round trip to the bus daemon, which answers it itself) and the call
 * returns; the rest happens on the caller's uloop, over ctx, which must be
 * added to it (ubus_add_uloop). Each request part is encoded when the part
 * before it was answered, and written once the socket reports room for it
 * (a part is written by libubus in one go; only a single object larger
 * than the room left, some 150 KB, would make that write wait for the
 * daemon). Answer parts reach cb (which may be NULL) with priv as they
 * arrive; done gets the status help_sendMsgToServerCtx would return: 0,
 * VYN_STATUS_TIMEOUT when an invocation had no status within timeout ms
 * (> 0; 0 or less: no time limit; no further part is sent),
 * VYN_STATUS_INCOMPLETE (with its ERROR line; answers are judged when cb is
 * given), UBUS_STATUS_CONNECTION_FAILED (10) when the bus connection was
 * lost (and, through the bundled daemon, when the server went away before
 * its status), -1 when a part could not be built for lack of memory, or the
 * status of the first invocation that did not succeed, after which no
 * further part is sent. done is never called before the call returned,
 * and never after help_cancelSend.
 * msg and its list are read while the send runs: keep them unchanged until
 * done is called or the send cancelled. Any number of sends may be in
 * flight on one context; finish or cancel them all before freeing ctx.
 * Returns 0 when the send started (and *send, when send is not NULL, is its
 * handle); otherwise done is never called and the status says why: -1 for
 * a NULL ctx, msg, obj, method or done (logged), an object the bus does not
 * know, or no memory; UBUS_STATUS_CONNECTION_FAILED for a lost connection. */
VYN_EXPORT int32_t help_sendMsgToServerAsync(struct ubus_context *ctx, MsgHeader *msg, ubus_data_handler_t cb,
					     const char *obj, const char *method, int32_t timeout,
					     VynSendDone done, void *priv, VynAsyncSend **send) VYN_NOEXCEPT;

/* ubusMsgToPolldCtx without waiting: the polling message is encoded (in one
 * buffer) by the call, which returns as help_sendMsgToServerAsync does; done
 * gets what ubusMsgToPolldCtx would return (0, the libubus status of the
 * invocation, UBUS_STATUS_TIMEOUT after 3000 ms; an unsupported op is
 * logged, nothing is sent and done gets 0). msg and timers may be released
 * as soon as the call returns. Returns 0 when started, else -1 (NULL
 * argument, no "polld" on the bus, a message that cannot be encoded whole)
 * or UBUS_STATUS_CONNECTION_FAILED, and done is never called. */
VYN_EXPORT int32_t ubusMsgToPolldAsync(struct ubus_context *ctx, int op, MsgHeader *msg, TimeInfo *timers,
				       VynSendDone done, void *priv, VynAsyncSend **send) VYN_NOEXCEPT;

/* help_sendStatusToWebCtx without waiting: the notification is built by the
 * call; done gets what help_sendStatusToWebCtx would return (0, or the
 * libubus status of the invocation, UBUS_STATUS_TIMEOUT after 30 s).
 * Returns 0 when started, else -1 (NULL argument, no "wsd" on the bus, no
 * memory) or UBUS_STATUS_CONNECTION_FAILED, and done is never called. */
VYN_EXPORT int32_t help_sendStatusToWebAsync(struct ubus_context *ctx, uint32_t id, uint8_t type,
					     const char *text, VynSendDone done, void *priv,
					     VynAsyncSend **send) VYN_NOEXCEPT;

/* Ends a send in flight: its pending invocation is abandoned (answers that
 * still come are dropped by libubus), its time-out and its buffers released;
 * neither cb nor done is called for it again. May be called from the send's
 * own answer handler. A NULL send is ignored. */
VYN_EXPORT void help_cancelSend(VynAsyncSend *send) VYN_NOEXCEPT;

/* ---- serving requests sent in parts --------------------------------- */

/* A whole request of a served method, handed to its handler; answered with
 * help_serveAnswer or help_serveReply, exactly once, in the handler or
 * later from the loop. */
typedef struct VynServeRequest VynServeRequest;

/* Receives a request once its last part is in: msg holds its header words
 * and its objects (the flavour "objflag" selected; SubOper agrees with it).
 * msg belongs to the library and is released when the handler returns,
 * except for a list the handler takes: setting msg->ObjListHead to NULL
 * keeps the list for the caller (release it later with help_delMsg), and
 * help_serveAnswer with msg itself as the answer takes it too. */
typedef void (*VynServeHandler)(struct ubus_context *ctx, VynServeRequest *req, MsgHeader *msg,
				void *priv);

/* The bounds of the requests a served method gathers. 0 in a field selects
 * its default. Each bound, when it acts, refuses the caller's request (the
 * part gets the status, the parts gathered before are released at once; the
 * library's senders send no further part) and logs one ERROR line that
 * names the caller and the reason. */
typedef struct VynServeLimits {
	uint32_t ExpiryMs;        /* a partial request whose next part does not come within this
				   * is dropped (INFO line); default 30000, the senders' usual
				   * time-out, which it should stay above */
	uint32_t MaxCallers;      /* callers with a partial request at once; default 64; the next
				   * one is refused with UBUS_STATUS_NO_MEMORY */
	uint64_t MaxHeldBytes;    /* memory of the decoded records held for the partial requests
				   * of the method together (each record counted with its
				   * allocation overhead); default 128 MiB; a part that could make
				   * it pass this is refused with UBUS_STATUS_NO_MEMORY */
	uint64_t MaxRequestBytes; /* the same bound for one request; default MaxHeldBytes */
} VynServeLimits;

/* Serves method of obj (an object the caller adds to ctx with
 * ubus_add_object) through the library: the method's entry in the
 * object's ubus_method array names help_serveMethod as its handler, and
 * this call ties handler, priv and limits (NULL: all defaults; copied) to
 * it. Each request part is decoded into the caller's gathered message
 * (callers told apart by their bus client id) and answered with its status
 * at once; the last one (carrying "MsgSize") is deferred and the handler
 * gets the whole message. A request whose parts do not add up to its
 * "MsgSize" (it lost parts, or its beginning expired) is refused with
 * UBUS_STATUS_INVALID_ARGUMENT, as is a part that is no framework message
 * or changes the flavour. Returns 0, or -1 (NULL argument, no memory, the
 * method already served). Memory released after a large request (1 MiB of
 * records or more) goes back to the system a second later (malloc_trim,
 * where the C library has it); docs/serving.md says how a daemon keeps it
 * while busy. */
VYN_EXPORT int help_serve(struct ubus_context *ctx, struct ubus_object *obj, const char *method,
			  VynServeHandler handler, void *priv, const VynServeLimits *limits) VYN_NOEXCEPT;

/* Ends the serving of method of obj: partial requests are dropped; requests
 * handed to a handler stay valid until answered. Returns 0, or -1 when
 * the method is not served. */
VYN_EXPORT int help_serveEnd(struct ubus_object *obj, const char *method) VYN_NOEXCEPT;

/* The ubus handler of every method served with help_serve. */
VYN_EXPORT int help_serveMethod(struct ubus_context *ctx, struct ubus_object *obj,
				struct ubus_request_data *req, const char *method,
				struct blob_attr *msg) VYN_NOEXCEPT;

/* The caller of req: its client id on the bus. */
VYN_EXPORT uint32_t help_servePeer(const VynServeRequest *req) VYN_NOEXCEPT;
/* The number of request parts req came in (0 for help_serveDefer's). */
VYN_EXPORT uint32_t help_serveParts(const VynServeRequest *req) VYN_NOEXCEPT;

/* Takes req, the request of any method handler of ctx, out of the handler
 * (ubus_defer_request): the handler returns 0 and answers it later, or at
 * once, with help_serveAnswer or help_serveReply. NULL when no memory
 * (logged; the handler then answers as usual). */
VYN_EXPORT VynServeRequest *help_serveDefer(struct ubus_context *ctx, struct ubus_request_data *req) VYN_NOEXCEPT;

/* Answers req with the message answer, encoded as help_objListToBlob does,
 * in reply parts written as the socket takes them (the loop goes on between
 * them), then ends the request with status. The answer's list is taken:
 * answer->ObjListHead is set to NULL and the records are released once
 * sent; the header record stays the caller's. When memory runs out before
 * the answer's last part, what was not sent is dropped and the request
 * ends with UBUS_STATUS_UNKNOWN_ERROR (logged): the caller gets no last
 * part, so it does not take the answer for a whole one. A NULL answer ends
 * the request with status alone. Returns 0, or -1 for a NULL req. */
VYN_EXPORT int help_serveAnswer(VynServeRequest *req, MsgHeader *answer, int status) VYN_NOEXCEPT;

/* Answers req with one prepared reply (data: a root attribute as
 * blob_buf.head, copied; NULL: none), then ends it with status. Returns 0,
 * or -1 for a NULL req or when data cannot be copied (the request then ends
 * with UBUS_STATUS_UNKNOWN_ERROR). */
VYN_EXPORT int help_serveReply(VynServeRequest *req, struct blob_attr *data, int status) VYN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
