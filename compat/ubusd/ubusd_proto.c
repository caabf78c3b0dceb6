/* What the daemon does with each validated message: lookups, object
 * registration, invoke routing and the forwarding of server replies. */
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"

static uint32_t attr_u32(const struct blob_attr *attr)
{
	return blob_get_u32(attr);
}

static const char *attr_string(const struct blob_attr *attr)
{
	return attr ? blob_get_string(attr) : NULL;
}

static void handle_ping(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			struct ubusd_msgbuf *body)
{
	ubusd_send(cl, UBUS_MSG_DATA, seq, peer, body);
	ubusd_send_status(cl, seq, peer, UBUS_STATUS_OK);
}

static bool send_lookup_data(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			     struct ubusd_object *obj)
{
	const struct blob_attr *sig;
	struct ubusd_msgbuf *owned = NULL;
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;

	/* hidden by the ACL: counts as found, sends nothing */
	if (!ubusd_acl_signature(cl, obj, &sig, &owned))
		return true;
	ubusd_builder_init(&b);
	ubusd_builder_put_string(&b, UBUS_ATTR_OBJPATH, obj->path);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, obj->id.id);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJTYPE, obj->type->id.id);
	ubusd_builder_put_attr(&b, sig);
	ubusd_msgbuf_unref(owned);
	mb = ubusd_builder_finish(&b);
	if (!mb)
		return false;
	ubusd_send(cl, UBUS_MSG_DATA, seq, peer, mb);
	ubusd_msgbuf_unref(mb);
	return true;
}

static void handle_lookup(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			  struct ubusd_parsed *p)
{
	const char *path = attr_string(p->tb[UBUS_ATTR_OBJPATH]);
	struct ubusd_object *obj;
	size_t plen = 0;
	bool prefix = false;
	int found = 0;

	if (path) {
		plen = strlen(path);
		if (!plen) {
			ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
			return;
		}
		if (path[plen - 1] == '*') {
			prefix = true;
			plen--;
		}
	}

	if (path && !prefix) {
		obj = ubusd_object_find_path(path);
		if (obj && obj->type && send_lookup_data(cl, seq, peer, obj))
			found++;
	} else {
		struct ubusd_object *first = ubusd_object_first_from("");
		char *key = NULL;

		/* a prefix listing starts at the first path >= the prefix */
		if (path && plen) {
			key = strndup(path, plen);
			first = key ? ubusd_object_first_from(key) : NULL;
			free(key);
		}
		if (first) {
			avl_for_element_to_last(&ubusd_objects_by_path, first, obj, path_node) {
				if (path && strncmp(obj->path, path, plen) != 0)
					break;
				if (!obj->type)
					continue;
				if (send_lookup_data(cl, seq, peer, obj))
					found++;
			}
		}
	}
	/* a listing of every object succeeds even on an empty bus, as upstream's
	 * does: `ubus wait_for` takes any other status as its answer */
	ubusd_send_status(cl, seq, peer, found || !path ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND);
}

static void handle_add_object(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			      struct ubusd_parsed *p)
{
	const char *path = attr_string(p->tb[UBUS_ATTR_OBJPATH]);
	struct ubusd_objtype *type = NULL;
	struct ubusd_object *obj;
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;
	bool new_type = false;

	if (path && (!path[0] || ubusd_object_find_path(path) ||
		     !ubusd_acl_allowed(cl, UBUSD_ACL_PUBLISH, path, NULL))) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	/* An unknown type id or a malformed signature still gives an object,
	 * only without a type (lookups never list it). */
	if (p->tb[UBUS_ATTR_OBJTYPE]) {
		type = ubusd_objtype_find(attr_u32(p->tb[UBUS_ATTR_OBJTYPE]));
		if (type)
			type->refcount++;
	} else if (p->tb[UBUS_ATTR_SIGNATURE]) {
		type = ubusd_objtype_new(p->tb[UBUS_ATTR_SIGNATURE]);
		new_type = type != NULL;
	}
	obj = ubusd_object_new(cl, path, type);
	ubusd_objtype_unref(type);
	if (!obj) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NO_MEMORY);
		return;
	}

	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, obj->id.id);
	if (new_type)
		ubusd_builder_put_u32(&b, UBUS_ATTR_OBJTYPE, obj->type->id.id);
	mb = ubusd_builder_finish(&b);
	if (mb) {
		ubusd_send(cl, UBUS_MSG_DATA, seq, peer, mb);
		ubusd_msgbuf_unref(mb);
	}
	ubusd_send_status(cl, seq, peer, UBUS_STATUS_OK);
	if (path)
		ubusd_event_object_notice("ubus.object.add", obj);
}

static void handle_remove_object(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
				 struct ubusd_parsed *p)
{
	struct ubusd_object *obj;
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;
	uint32_t id, type_id;

	if (!p->tb[UBUS_ATTR_OBJID]) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	obj = ubusd_object_find(attr_u32(p->tb[UBUS_ATTR_OBJID]));
	if (!obj) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NOT_FOUND);
		return;
	}
	if (obj->client != cl) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_PERMISSION_DENIED);
		return;
	}
	id = obj->id.id;
	type_id = obj->type ? obj->type->id.id : 0;

	/* The DATA goes out before the object does: the notices its removal
	 * causes (ACTIVE 0, UNSUBSCRIBE) come between DATA and STATUS. */
	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, id);
	if (obj->type && obj->type->refcount == 1)
		ubusd_builder_put_u32(&b, UBUS_ATTR_OBJTYPE, type_id);
	mb = ubusd_builder_finish(&b);
	if (mb) {
		ubusd_send(cl, UBUS_MSG_DATA, seq, peer, mb);
		ubusd_msgbuf_unref(mb);
	}
	ubusd_object_free(obj);
	ubusd_send_status(cl, seq, peer, UBUS_STATUS_OK);
}

/* Arguments from this size on are passed on from the caller's message
 * instead of being copied into the forwarded one. */
#define INVOKE_DATA_BY_REFERENCE 256

static void handle_invoke(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
			  uint16_t seq, uint32_t peer, struct ubusd_msgbuf *body,
			  struct ubusd_parsed *p)
{
	struct blob_attr *data = p->tb[UBUS_ATTR_DATA];
	bool by_ref = data && blob_len(data) >= INVOKE_DATA_BY_REFERENCE;
	struct ubusd_object *obj;
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;
	struct ubusd_client *server;
	bool sent;

	if (!p->tb[UBUS_ATTR_OBJID] || !p->tb[UBUS_ATTR_METHOD]) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	switch (attr_u32(p->tb[UBUS_ATTR_OBJID])) {
	case UBUS_SYSTEM_OBJECT_EVENT:
		ubusd_event_invoke(cl, hdr, p);
		return;
	case UBUS_SYSTEM_OBJECT_ACL:
		ubusd_acl_query(cl, seq, peer, p);
		return;
	case UBUS_SYSTEM_OBJECT_MONITOR:
		ubusd_monitor_invoke(cl, seq, peer, p);
		return;
	}
	obj = ubusd_object_find(attr_u32(p->tb[UBUS_ATTR_OBJID]));
	if (!obj) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NOT_FOUND);
		return;
	}
	if (obj->path && !ubusd_acl_allowed(cl, UBUSD_ACL_ACCESS, obj->path,
					    attr_string(p->tb[UBUS_ATTR_METHOD]))) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_PERMISSION_DENIED);
		return;
	}
	server = obj->client;

	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, obj->id.id);
	ubusd_builder_put_attr(&b, p->tb[UBUS_ATTR_METHOD]);
	ubusd_builder_put_string(&b, UBUS_ATTR_USER, cl->user);
	ubusd_builder_put_string(&b, UBUS_ATTR_GROUP, cl->group);
	if (by_ref)
		mb = ubusd_builder_finish_tail(&b, UBUS_ATTR_DATA, blob_len(data));
	else {
		if (data)
			ubusd_builder_put_attr(&b, data);
		mb = ubusd_builder_finish(&b);
	}
	if (!mb) {
		/* the caller's names pushed it past the size limit */
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	if (!ubusd_pending_add(cl, seq, obj)) {
		ubusd_msgbuf_unref(mb);
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NO_MEMORY);
		return;
	}
	if (by_ref)
		sent = ubusd_send_tail(server, UBUS_MSG_INVOKE, seq, cl->id.id, mb, body,
				       (size_t) ((uint8_t *) blob_data(data) - body->data),
				       blob_len(data));
	else
		sent = ubusd_send(server, UBUS_MSG_INVOKE, seq, cl->id.id, mb);
	if (!sent && !server->failed) {
		/* the server's queue is full; a failed server answers at its drop */
		struct ubusd_pending *pend = ubusd_pending_find(cl, seq, obj);

		if (pend)
			ubusd_pending_free(pend);
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NO_MEMORY);
	}
	ubusd_msgbuf_unref(mb);
}

/* The open invoke a server's DATA or STATUS answers: OBJID names an object
 * of the sender, and the caller (header peer) still waits for that seq. */
static struct ubusd_pending *reply_target(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
					  struct ubusd_parsed *p)
{
	struct ubusd_object *obj;
	struct ubusd_client *caller;

	if (!p->tb[UBUS_ATTR_OBJID])
		return NULL;
	obj = ubusd_object_find(attr_u32(p->tb[UBUS_ATTR_OBJID]));
	if (!obj || obj->client != cl)
		return NULL;
	caller = ubusd_client_find(peer);
	return caller ? ubusd_pending_find(caller, seq, obj) : NULL;
}

/* DATA or STATUS from a server answering an invoke: forwarded unchanged to
 * the caller, with peer = object id, when it matches an open invoke. */
static void handle_reply(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
			 struct ubusd_msgbuf *body, struct ubusd_parsed *p)
{
	struct ubusd_pending *pend;

	if (type == UBUS_MSG_STATUS && !p->tb[UBUS_ATTR_STATUS])
		return;
	if (type == UBUS_MSG_DATA && !p->tb[UBUS_ATTR_DATA])
		return;
	pend = reply_target(cl, seq, peer, p);
	if (!pend)
		return;
	ubusd_send(pend->caller, type, seq, pend->object->id.id, body);
	if (type == UBUS_MSG_STATUS)
		ubusd_pending_free(pend);
}

/* A message whose DATA the daemon will not pass on. A request gets
 * INVALID_ARGUMENT; a server's reply is not forwarded, and its caller's
 * invoke ends with INVALID_ARGUMENT instead, so no answer is lost without
 * the caller knowing. Either way the sender stays connected. */
static void refuse_data(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
			struct ubusd_parsed *p)
{
	struct ubusd_pending *pend;

	if (type != UBUS_MSG_STATUS && type != UBUS_MSG_DATA) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	pend = reply_target(cl, seq, peer, p);
	if (!pend)
		return;
	ubusd_send_status(pend->caller, seq, pend->object->id.id, UBUS_STATUS_INVALID_ARGUMENT);
	ubusd_pending_free(pend);
}

/* The message types a client may send; anything else is answered
 * INVALID_COMMAND whatever its attributes, as upstream's daemon does. */
static bool is_request_type(uint8_t type)
{
	switch (type) {
	case UBUS_MSG_PING:
	case UBUS_MSG_LOOKUP:
	case UBUS_MSG_INVOKE:
	case UBUS_MSG_ADD_OBJECT:
	case UBUS_MSG_REMOVE_OBJECT:
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
	case UBUS_MSG_SUBSCRIBE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY:
		return true;
	default:
		return false;
	}
}

void ubusd_proto_dispatch(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
			  struct ubusd_msgbuf *body, struct ubusd_parsed *p)
{
	uint16_t seq = be16_to_cpu(hdr->seq);
	uint32_t peer = be32_to_cpu(hdr->peer);

	if (!is_request_type(hdr->type)) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_COMMAND);
		return;
	}
	if (p->attr_refused) {
		/* a reply also ends the invoke it answers, when it names one */
		if (hdr->type == UBUS_MSG_STATUS || hdr->type == UBUS_MSG_DATA)
			refuse_data(cl, hdr->type, seq, peer, p);
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	if (p->data_refused && !ubusd_monitor_ignores_data(hdr, p)) {
		refuse_data(cl, hdr->type, seq, peer, p);
		return;
	}
	switch (hdr->type) {
	case UBUS_MSG_PING:
		handle_ping(cl, seq, peer, body);
		break;
	case UBUS_MSG_LOOKUP:
		handle_lookup(cl, seq, peer, p);
		break;
	case UBUS_MSG_INVOKE:
		handle_invoke(cl, hdr, seq, peer, body, p);
		break;
	case UBUS_MSG_ADD_OBJECT:
		handle_add_object(cl, seq, peer, p);
		break;
	case UBUS_MSG_REMOVE_OBJECT:
		handle_remove_object(cl, seq, peer, p);
		break;
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		handle_reply(cl, hdr->type, seq, peer, body, p);
		break;
	case UBUS_MSG_SUBSCRIBE:
		ubusd_sub_subscribe(cl, seq, peer, p);
		break;
	case UBUS_MSG_UNSUBSCRIBE:
		ubusd_sub_unsubscribe(cl, seq, peer, p);
		break;
	case UBUS_MSG_NOTIFY:
		ubusd_sub_notify(cl, seq, peer, p);
		break;
	}
}
