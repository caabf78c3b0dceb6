/* Private header of the bus daemon: clients, objects, types, pending
 * invokes, the message buffers and the entry points between the files. */
#ifndef __UBUSD_H
#define __UBUSD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libubox/avl.h>
#include <libubox/blob.h>
#include <libubox/list.h>
#include "ubusmsg.h"

/* What a client's queue of messages to be written may cost: the bytes of
 * each message plus UBUSD_TXQ_ENTRY_COST for its bookkeeping and buffers
 * (a 20-byte STATUS costs about 150 bytes of heap). Past the limit:
 * - a STATUS, and the daemon's own answers to the client's requests, are
 *   still queued (each ends or answers one request of the client); past
 *   UBUSD_CLIENT_HARD_TXQ the client is not read until its queue drains
 *   below the low mark, so a client that does not read cannot make it
 *   grow further; one that then takes no byte of it for the stall time
 *   is dropped, as it may be waiting to write without reading;
 * - a call to it, or a part of an answer to one of its calls, is queued
 *   (up to UBUSD_CLIENT_HARD_TXQ) and the client whose message it is held
 *   back, not read until the queue drains below the low mark: for at most
 *   UBUSD_HOLD_MS while others wait for that client's answers, else for
 *   as long as the congested queue keeps taking bytes (a pipelining
 *   sender is slowed down, not refused), until it took none for
 *   UBUSD_HOLD_IDLE_MS;
 * - otherwise, and once a hold ran out, the client is lagging: what does
 *   not fit is refused until its queue drains below the low mark. A
 *   refused call is answered NO_MEMORY to its caller; a refused part of an
 *   answer ends that call with NO_MEMORY to the lagging caller (the rest of
 *   the answer is dropped); a refused notification is answered NO_MEMORY
 *   to the notifier; events, subscription notices and monitor copies are
 *   dropped. The first refusal of each episode is logged. */
#define UBUSD_CLIENT_MAX_TXQ	(1024 * 1024)
#define UBUSD_CLIENT_LOW_TXQ	(UBUSD_CLIENT_MAX_TXQ / 2)
#define UBUSD_CLIENT_HARD_TXQ	(UBUSD_CLIENT_MAX_TXQ + UBUS_MAX_MSGLEN + 65536)
#define UBUSD_TXQ_ENTRY_COST	128
/* What all queues together may cost before every client counts as over
 * its limit. */
#define UBUSD_TOTAL_TXQ		(32 * 1024 * 1024)
/* Longest time a sender is held back while others wait for it, and
 * while the queue it waits for takes no byte. */
#define UBUSD_HOLD_MS		50
#define UBUSD_HOLD_IDLE_MS	1000
/* A client that stops in the middle of a message for this long is dropped
 * (command line -t), and so is one not read because of its own answers
 * that takes no byte of them for this long. A client that does not read
 * is not dropped otherwise: it loses its own traffic, and its queue stays
 * within its limit. */
#define UBUSD_CLIENT_STALL_MS	30000
/* A message body is allocated as it arrives, from this size on up. */
#define UBUSD_RX_INITIAL	4096
/* Unanswered invokes kept open for one caller; a further one makes the
 * daemon forget the caller's oldest, which is answered NO_MEMORY at once. */
#define UBUSD_CLIENT_MAX_PENDING 4096
/* Nesting depth accepted inside DATA and SIGNATURE. */
#define UBUSD_MAX_NESTING	64

/* A message body shared by reference: the input buffer of a request can go
 * out unchanged to another client. data holds the body attribute. */
struct ubusd_msgbuf {
	int refcount;
	size_t len;		/* bytes at data: the body's raw length */
	uint8_t data[];
};

struct ubusd_msgbuf *ubusd_msgbuf_new(size_t len);
struct ubusd_msgbuf *ubusd_msgbuf_ref(struct ubusd_msgbuf *mb);
/* Room for cap bytes at data (len unchanged); NULL (mb kept) on failure. */
struct ubusd_msgbuf *ubusd_msgbuf_resize(struct ubusd_msgbuf *mb, size_t cap);
void ubusd_msgbuf_unref(struct ubusd_msgbuf *mb);

static inline struct blob_attr *ubusd_msgbuf_body(const struct ubusd_msgbuf *mb)
{
	return (struct blob_attr *) mb->data;
}

/* Builder for bodies the daemon composes itself (flat protocol attributes). */
struct ubusd_builder {
	struct ubusd_msgbuf *mb;
	size_t cap;
	bool failed;
};

void ubusd_builder_init(struct ubusd_builder *b);
void ubusd_builder_put(struct ubusd_builder *b, int id, const void *data, size_t len);
void ubusd_builder_put_u32(struct ubusd_builder *b, int id, uint32_t val);
void ubusd_builder_put_string(struct ubusd_builder *b, int id, const char *str);
/* Appends an existing attribute (header included, padded) unchanged. */
void ubusd_builder_put_attr(struct ubusd_builder *b, const struct blob_attr *attr);
/* Returns the finished body (caller owns the reference), NULL on failure. */
struct ubusd_msgbuf *ubusd_builder_finish(struct ubusd_builder *b);
/* Finishes a body whose last attribute, id with tail_len payload bytes, is
 * sent from elsewhere (ubusd_send_tail): only its header is appended, and
 * the body header counts the payload padded to 4. NULL when the whole
 * would pass the size limit. */
struct ubusd_msgbuf *ubusd_builder_finish_tail(struct ubusd_builder *b, int id, size_t tail_len);

/* Result of checking one incoming message. tb[id] points at the attribute
 * with that id (last occurrence wins), NULL when absent. */
struct ubusd_parsed {
	struct blob_attr *tb[UBUS_ATTR_MAX];
	/* DATA is framed right but its blobmsg content is not acceptable: the
	 * request is answered with INVALID_ARGUMENT, the sender kept. */
	bool data_refused;
	/* A protocol attribute the daemon reads is well framed but malformed
	 * (wrong size, string without NUL, extended bit): left out of tb, the
	 * message is answered with INVALID_ARGUMENT, the sender kept. */
	bool attr_refused;
	/* The attributes cannot be followed (one shorter than its header,
	 * longer than what is left, or trailing bytes): tb is left empty and
	 * the message is answered with INVALID_ARGUMENT, the sender kept. */
	bool framing_refused;
};

/* Header check done as soon as the 12 first bytes are in: false when the
 * announced body cannot be a valid message (client gets dropped). */
bool ubusd_check_body_header(const struct blob_attr *body);
/* Full check of a received body of len bytes (len = raw length of body):
 * every protocol attribute fits, has the right size, strings end in NUL.
 * False (the sender is dropped) only when the body header does not match
 * len; attributes that cannot be followed set framing_refused and
 * attr_refused, a malformed but well framed attribute sets attr_refused.
 * The blobmsg content of DATA and SIGNATURE is checked too, but a refusal
 * there is reported, not fatal: bad DATA sets data_refused, a bad
 * SIGNATURE is left out of tb (the object then gets no type). */
bool ubusd_validate_body(const struct blob_attr *body, size_t len, struct ubusd_parsed *out);
/* True when the len bytes at data are a well formed sequence of blobmsg
 * attributes (named when `named`), descending into tables and arrays. */
bool ubusd_validate_blobmsg(const void *data, size_t len, bool named);

struct ubusd_id {
	struct list_head hash;
	uint32_t id;
};

/* Ids for clients, objects and types: random, >= UBUS_SYSTEM_OBJECT_MAX,
 * unique across all three tables. */
enum ubusd_id_kind { UBUSD_ID_CLIENT, UBUSD_ID_OBJECT, UBUSD_ID_TYPE, __UBUSD_ID_KIND_LAST };

void ubusd_id_init(void);
/* Deterministic ids (fuzzing, tests of the daemon code itself). */
void ubusd_id_seed(uint64_t seed);
bool ubusd_id_alloc(struct ubusd_id *id, enum ubusd_id_kind kind);
void ubusd_id_free(struct ubusd_id *id);
struct ubusd_id *ubusd_id_find(enum ubusd_id_kind kind, uint32_t id);

/* One queued message: header, then the body made of mb's bytes followed,
 * when tail is set, by tail_len bytes of tail at tail_off and zeros up to a
 * multiple of 4 (a large DATA passed on without copying it). */
struct ubusd_txq_entry {
	struct list_head list;
	struct ubus_msghdr hdr;
	struct ubusd_msgbuf *mb;
	struct ubusd_msgbuf *tail;
	size_t tail_off, tail_len;
	size_t offset;		/* bytes of header + body already written */
};

/* Bytes of the whole body of a queued message. */
static inline size_t ubusd_txq_body_len(const struct ubusd_txq_entry *e)
{
	return e->mb->len + (e->tail ? (e->tail_len + 3) & ~(size_t) 3 : 0);
}

struct ubusd_client {
	struct ubusd_id id;
	struct list_head list;		/* all clients */
	struct list_head reap;		/* dead clients waiting to be freed */
	int fd;				/* -1 for a client without socket */
	bool dead;			/* dropped; memory freed by ubusd_client_reap */
	bool failed;			/* write error; dropped at the next reap */
	bool want_write;

	uid_t uid;
	gid_t gid;
	char *user;
	char *group;

	/* input state: header + body header, then the body */
	uint8_t rx_hdr[sizeof(struct ubus_msghdr) + sizeof(struct blob_attr)];
	size_t rx_hdr_got;
	struct ubusd_msgbuf *rx_body;
	size_t rx_body_got;

	struct list_head txq;
	size_t txq_bytes;		/* wire bytes not yet written */
	size_t txq_cost;		/* what the queue costs (see UBUSD_TXQ_ENTRY_COST) */
	struct list_head flush;		/* on the list of queues to write out */

	size_t rx_body_cap;		/* bytes allocated at rx_body->data */
	uint64_t rx_deadline;		/* ms, monotonic: dropped mid-message by then */
	struct list_head rx_watch;	/* on the list of clients mid-message */

	/* Backpressure: a client whose message pushed blocked_on's queue past
	 * its limit is not read until that queue drains or the hold ends;
	 * what it had sent after that message waits in rx_stash. A client
	 * over its own limit is not read either (self_held). */
	struct ubusd_client *blocked_on;
	uint64_t held_since;		/* ms, monotonic: when blocked_on was set */
	struct list_head wait_node;	/* in blocked_on->waiters */
	struct list_head waiters;	/* clients blocked on this one's queue */
	struct list_head congested;	/* in the list of clients with waiters */
	uint64_t last_taken;		/* ms, monotonic: the socket last took bytes */
	bool self_held;
	uint64_t self_held_since;	/* ms, monotonic: when self_held was set */
	struct list_head self_held_node; /* in the list of self-held clients */
	bool lagging;			/* refusing what passes its limit until it drains */
	struct list_head resume;	/* on the list of clients to read again */
	uint8_t *rx_stash;
	size_t rx_stash_len;
	bool in_epoll;

	struct list_head objects;	/* struct ubusd_object.client_list */
	struct list_head pending;	/* invokes this client waits for */
	unsigned int n_pending;

	struct ubusd_acl_creds *creds;	/* supplementary groups; NULL: none */
	struct list_head monitor;	/* in the monitor list while monitoring */
	uint16_t monitor_seq;
};

struct ubusd_objtype {
	struct ubusd_id id;
	int refcount;
	struct ubusd_msgbuf *signature;	/* the SIGNATURE attribute as received */
};

struct ubusd_object {
	struct ubusd_id id;
	struct list_head client_list;
	struct ubusd_client *client;
	struct ubusd_objtype *type;
	char *path;			/* NULL: anonymous */
	struct list_head pending;	/* invokes waiting for this object */
	unsigned int event_serial;	/* last event delivered to it */

	struct avl_node path_node;	/* in ubusd_objects_by_path; named objects */
	struct list_head subscribers;	/* struct ubusd_subscription.target_list, newest first */
	struct list_head targets;	/* struct ubusd_subscription.sub_list, newest first */
	uint16_t notice_seq;		/* seq of the daemon's own NOTIFY/UNSUBSCRIBE to it */
};

/* One subscriber object watching one target object (duplicates allowed). */
struct ubusd_subscription {
	struct list_head target_list;
	struct list_head sub_list;
	struct ubusd_object *subscriber;
	struct ubusd_object *target;
};

/* One invoke routed to a server and not yet answered with STATUS. */
struct ubusd_pending {
	struct list_head hash;
	struct list_head caller_list;
	struct list_head object_list;
	struct ubusd_client *caller;
	struct ubusd_object *object;
	uint16_t seq;
};

/* Clients */
extern struct list_head ubusd_clients;
extern int ubusd_epoll_fd;	/* -1: no event loop (fuzzing): no backpressure either */
extern unsigned int ubusd_stall_ms;	/* UBUSD_CLIENT_STALL_MS unless -t says */

/* Creates a client; fd may be -1. Names are copied. NULL on failure. */
struct ubusd_client *ubusd_client_new(int fd, uid_t uid, gid_t gid, const char *user,
				      const char *group);
/* Marks the client for freeing; its objects and pending invokes go at once. */
void ubusd_client_drop(struct ubusd_client *cl);
/* Drops clients whose socket failed, then frees every dropped client.
 * Call only where no list walk is in progress. */
void ubusd_client_reap(void);
struct ubusd_client *ubusd_client_find(uint32_t id);
/* Feeds received bytes through the framing and the dispatcher. Returns
 * false when the client broke the protocol (it is then dropped). */
bool ubusd_client_feed(struct ubusd_client *cl, const void *data, size_t len);
/* Reads what the socket has; drops the client on EOF or error. */
void ubusd_client_read(struct ubusd_client *cl);
/* Writes as much of the queue as the socket takes. */
void ubusd_client_flush(struct ubusd_client *cl);
/* Writes out every queue that got messages since the last call. */
void ubusd_flush_queued(void);
/* Queues a message (header fields in host order). Returns false when it was
 * refused: client dead or failed, out of memory, or past the limit (see
 * UBUSD_CLIENT_MAX_TXQ for what then happens). Takes its own reference to
 * mb. The queue is written at the next ubusd_flush_queued(), so that what
 * one read produces for a client leaves in one write; a queue about to
 * pass its limit is written at once first. */
bool ubusd_send(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
		struct ubusd_msgbuf *mb);
/* The same with a tail (see struct ubusd_txq_entry); mb's body header
 * must already announce the whole length. */
bool ubusd_send_tail(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
		     struct ubusd_msgbuf *mb, struct ubusd_msgbuf *tail, size_t tail_off,
		     size_t tail_len);
/* Sends STATUS with a single STATUS attribute. */
void ubusd_send_status(struct ubusd_client *cl, uint16_t seq, uint32_t peer, int status);
void ubusd_send_hello(struct ubusd_client *cl);
/* Drops everything queued for writing (fuzzing: stands in for the peer). */
void ubusd_client_discard_txq(struct ubusd_client *cl);
/* Reads again from clients whose blocking queue drained; call where
 * ubusd_flush_queued may be called. */
void ubusd_resume_clients(void);
/* Ends the holds that ran out and drops clients stalled mid-message, or
 * held on their own answers without taking any, for the stall time-out
 * (*changed tells whether it did any of that); returns the ms until the
 * next deadline, -1 when none is set. */
int ubusd_check_stalls(bool *changed);

/* Objects and types */
struct ubusd_object *ubusd_object_find(uint32_t id);
struct ubusd_object *ubusd_object_find_path(const char *path);
/* path may be NULL (anonymous); type may be NULL. */
struct ubusd_object *ubusd_object_new(struct ubusd_client *cl, const char *path,
				      struct ubusd_objtype *type);
/* Removes the object; answers its pending invokes with CONNECTION_FAILED.
 * Returns true when its type was freed with it. */
bool ubusd_object_free(struct ubusd_object *obj);
/* Named objects ordered by path: lookups and prefix listings in O(log n). */
extern struct avl_tree ubusd_objects_by_path;
/* First named object whose path is >= key (prefix listings start here). */
struct ubusd_object *ubusd_object_first_from(const char *key);

struct ubusd_objtype *ubusd_objtype_find(uint32_t id);
/* New type from a SIGNATURE attribute; NULL when it is malformed. */
struct ubusd_objtype *ubusd_objtype_new(const struct blob_attr *signature);
void ubusd_objtype_unref(struct ubusd_objtype *type);

/* Pending invokes. Adding replaces an open invoke of the same caller and
 * seq; false only when out of memory. */
bool ubusd_pending_add(struct ubusd_client *caller, uint16_t seq, struct ubusd_object *obj);
/* Adds one more entry even when one with the same seq is open: a
 * notification is answered once per delivery, all under its seq. */
bool ubusd_pending_add_dup(struct ubusd_client *caller, uint16_t seq, struct ubusd_object *obj);
/* Forgets every open entry of the caller with this seq. */
void ubusd_pending_drop_seq(struct ubusd_client *caller, uint16_t seq);
struct ubusd_pending *ubusd_pending_find(struct ubusd_client *caller, uint16_t seq,
					 struct ubusd_object *obj);
void ubusd_pending_free(struct ubusd_pending *p);

/* Protocol */
/* Acts on one complete, validated message from cl. */
void ubusd_proto_dispatch(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
			  struct ubusd_msgbuf *body, struct ubusd_parsed *p);
/* Object 1: event registration and delivery. */
void ubusd_event_invoke(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
			struct ubusd_parsed *p);
void ubusd_event_object_gone(struct ubusd_object *obj);
/* Delivers an event raised by the daemon itself to every listener. */
void ubusd_event_raise(const char *name, const void *data, size_t len);
/* Sends an event raised by the daemon itself (object add/remove). */
void ubusd_event_object_notice(const char *name, struct ubusd_object *obj);

/* Subscriptions and notifications (ubusd_sub.c) */
void ubusd_sub_subscribe(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			 struct ubusd_parsed *p);
void ubusd_sub_unsubscribe(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			   struct ubusd_parsed *p);
void ubusd_sub_notify(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
		      struct ubusd_parsed *p);
/* The object goes away: its own subscriptions are dropped, then its
 * subscribers are told (UNSUBSCRIBE) and its owner gets ACTIVE 0. */
void ubusd_sub_object_gone(struct ubusd_object *obj);

/* Monitor (ubusd_monitor.c): object 3 and the copies of all traffic. */
void ubusd_monitor_invoke(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			  struct ubusd_parsed *p);
/* A copy of a message received from (send false) or sent to cl. */
void ubusd_monitor_copy(struct ubusd_client *cl, bool send, uint8_t type, uint16_t seq,
			uint32_t peer, const struct ubusd_msgbuf *body,
			const struct ubusd_msgbuf *tail, size_t tail_off, size_t tail_len);
void ubusd_monitor_client_gone(struct ubusd_client *cl);
/* Some monitoring tools send "add"/"remove" with a DATA that is not
 * blobmsg: object 3 does not look at DATA, so such a DATA is not refused. */
bool ubusd_monitor_ignores_data(const struct ubus_msghdr *hdr, const struct ubusd_parsed *p);
extern struct list_head ubusd_monitors;

/* ACLs (ubusd_acl.c) */
enum ubusd_acl_kind {
	UBUSD_ACL_ACCESS,
	UBUSD_ACL_PUBLISH,
	UBUSD_ACL_SUBSCRIBE,
	UBUSD_ACL_LISTEN,
	UBUSD_ACL_SEND,
	__UBUSD_ACL_KIND_LAST
};
/* Reads the supplementary groups of the connecting process. */
void ubusd_acl_client_init(struct ubusd_client *cl, pid_t pid);
void ubusd_acl_client_free(struct ubusd_client *cl);
/* True when cl may do kind on name (method: for access only). Root always may. */
bool ubusd_acl_allowed(const struct ubusd_client *cl, enum ubusd_acl_kind kind,
		       const char *name, const char *method);
/* The SIGNATURE cl may see of obj: *sig is set to the attribute to send
 * (the object's own or a filtered copy held in *owned, which the caller
 * unrefs). False when the object is hidden from cl. */
bool ubusd_acl_signature(const struct ubusd_client *cl, const struct ubusd_object *obj,
			 const struct blob_attr **sig, struct ubusd_msgbuf **owned);
/* Replaces the rule set with the files DIR/ *.json. Problems go to stderr. */
void ubusd_acl_load(const char *dir);
/* Adds the rules of one file's text (fuzzing, tests); false when broken. */
bool ubusd_acl_load_text(const char *name, const char *text, size_t len);
void ubusd_acl_clear(void);
void ubusd_acl_query(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
		     struct ubusd_parsed *p);
extern uint32_t ubusd_acl_seq;

/* Frees everything (end of a fuzz run, clean exit). */
void ubusd_shutdown(void);

#endif
