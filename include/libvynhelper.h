/* libvynhelper: exchange of device data-model messages over ubus.
 *
 * Conventions of every call:
 * - Statuses are ints: 0 success; -1 no bus connection or no object id;
 *   VYN_STATUS_TIMEOUT (-237) when an invocation of help_sendMsgToServer
 *   timed out; other values are libubus statuses passed through unchanged.
 *   The codec calls always return 0.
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
 * part is sent), -1 without connection or object id. msg is only read. */
VYN_EXPORT int32_t help_sendMsgToServer(MsgHeader *msg, ubus_data_handler_t cb, const char *obj,
					const char *method, int32_t timeout, void *priv) VYN_NOEXCEPT;

/* Sends the message in buf->head to method of the object named obj with one
 * invocation (30 s time-out), ignoring the answer's data. Returns 0, -1 when
 * no connection can be made, or the non-zero status of the lookup or of the
 * invocation. buf is only read. */
VYN_EXPORT int32_t help_sendUbusMessage(struct blob_buf *buf, const char *obj, const char *method) VYN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
