/* Subscriptions and notifications: subscriber objects watching another
 * client's object, the ACTIVE notices to the watched object's owner, the
 * fan-out of NOTIFY to every subscriber and the clean-up when either side
 * goes away. */
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"

static bool is_system_object(uint32_t id)
{
	return id >= UBUS_SYSTEM_OBJECT_EVENT && id <= UBUS_SYSTEM_OBJECT_MONITOR;
}

/* NOTIFY with ACTIVE to the owner, numbered by the object's own counter. */
static void send_active(struct ubusd_object *target, bool active)
{
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;
	uint8_t v = active;

	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, target->id.id);
	ubusd_builder_put(&b, UBUS_ATTR_ACTIVE, &v, sizeof(v));
	mb = ubusd_builder_finish(&b);
	if (!mb)
		return;
	ubusd_send(target->client, UBUS_MSG_NOTIFY, ++target->notice_seq, 0, mb);
	ubusd_msgbuf_unref(mb);
}

/* UNSUBSCRIBE to a subscriber whose target went away. */
static void send_unsubscribe(struct ubusd_object *subscriber, uint32_t target_id)
{
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;

	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, subscriber->id.id);
	ubusd_builder_put_u32(&b, UBUS_ATTR_TARGET, target_id);
	mb = ubusd_builder_finish(&b);
	if (!mb)
		return;
	ubusd_send(subscriber->client, UBUS_MSG_UNSUBSCRIBE, ++subscriber->notice_seq, 0, mb);
	ubusd_msgbuf_unref(mb);
}

static void subscription_free(struct ubusd_subscription *s)
{
	list_del(&s->target_list);
	list_del(&s->sub_list);
	free(s);
}

/* Checks OBJID/TARGET of (UN)SUBSCRIBE; the subscriber object on success,
 * else NULL with *status set. */
static struct ubusd_object *own_subscriber(struct ubusd_client *cl, struct ubusd_parsed *p,
					   int *status)
{
	struct ubusd_object *sub;
	uint32_t id;

	*status = UBUS_STATUS_INVALID_ARGUMENT;
	if (!p->tb[UBUS_ATTR_OBJID] || !p->tb[UBUS_ATTR_TARGET])
		return NULL;
	id = blob_get_u32(p->tb[UBUS_ATTR_OBJID]);
	if (is_system_object(id))
		return NULL;
	sub = ubusd_object_find(id);
	if (!sub) {
		*status = UBUS_STATUS_NOT_FOUND;
		return NULL;
	}
	return sub->client == cl ? sub : NULL;
}

static int subscribe(struct ubusd_client *cl, struct ubusd_parsed *p)
{
	struct ubusd_object *sub, *target;
	struct ubusd_subscription *s;
	bool first;
	int status;

	sub = own_subscriber(cl, p, &status);
	if (!sub)
		return status;
	target = ubusd_object_find(blob_get_u32(p->tb[UBUS_ATTR_TARGET]));
	if (!target)
		return UBUS_STATUS_NOT_FOUND;
	if (target->client == cl)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!target->path) {
		/* an anonymous object has no ACL entry: its owner's account
		 * (user or group) must be the subscriber's */
		if (strcmp(target->client->user, cl->user) != 0 &&
		    strcmp(target->client->group, cl->group) != 0)
			return UBUS_STATUS_NOT_FOUND;
	} else if (!ubusd_acl_allowed(cl, UBUSD_ACL_SUBSCRIBE, target->path, NULL)) {
		return UBUS_STATUS_NOT_FOUND;
	}

	s = calloc(1, sizeof(*s));
	if (!s)
		return UBUS_STATUS_NO_MEMORY;
	s->subscriber = sub;
	s->target = target;
	first = list_empty(&target->subscribers);
	list_add(&s->target_list, &target->subscribers);
	list_add(&s->sub_list, &sub->targets);
	if (first)
		send_active(target, true);
	return UBUS_STATUS_OK;
}

void ubusd_sub_subscribe(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			 struct ubusd_parsed *p)
{
	ubusd_send_status(cl, seq, peer, subscribe(cl, p));
}

static int unsubscribe(struct ubusd_client *cl, struct ubusd_parsed *p)
{
	struct ubusd_subscription *s;
	struct ubusd_object *sub, *target;
	uint32_t target_id;
	int status;

	sub = own_subscriber(cl, p, &status);
	if (!sub)
		return status;
	target_id = blob_get_u32(p->tb[UBUS_ATTR_TARGET]);
	/* newest first: the most recent of duplicated subscriptions goes */
	list_for_each_entry(s, &sub->targets, sub_list) {
		if (s->target->id.id != target_id)
			continue;
		target = s->target;
		subscription_free(s);
		if (list_empty(&target->subscribers))
			send_active(target, false);
		return UBUS_STATUS_OK;
	}
	return UBUS_STATUS_NOT_FOUND;
}

void ubusd_sub_unsubscribe(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			   struct ubusd_parsed *p)
{
	ubusd_send_status(cl, seq, peer, unsubscribe(cl, p));
}

void ubusd_sub_object_gone(struct ubusd_object *obj)
{
	bool watched = !list_empty(&obj->subscribers);

	/* its own subscriptions first: their targets may fall idle */
	while (!list_empty(&obj->targets)) {
		struct ubusd_subscription *s =
			list_first_entry(&obj->targets, struct ubusd_subscription, sub_list);
		struct ubusd_object *target = s->target;

		subscription_free(s);
		if (list_empty(&target->subscribers))
			send_active(target, false);
	}
	while (!list_empty(&obj->subscribers)) {
		struct ubusd_subscription *s =
			list_first_entry(&obj->subscribers, struct ubusd_subscription, target_list);

		send_unsubscribe(s->subscriber, obj->id.id);
		subscription_free(s);
	}
	if (watched)
		send_active(obj, false);
}

/* The daemon's answer to a NOTIFY that wants replies: OBJID, the list of
 * subscriber objects (newest first), STATUS 0. */
static bool send_subscriber_list(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
				 struct ubusd_object *obj)
{
	struct ubusd_subscription *s;
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;
	uint8_t *ids;
	size_t n = 0, i = 0;

	list_for_each_entry(s, &obj->subscribers, target_list)
		n++;
	ids = malloc(n ? n * 8 : 1);
	if (!ids)
		return false;
	list_for_each_entry(s, &obj->subscribers, target_list) {
		uint32_t hdr = cpu_to_be32(8), id = cpu_to_be32(s->subscriber->id.id);

		memcpy(ids + i, &hdr, 4);
		memcpy(ids + i + 4, &id, 4);
		i += 8;
	}
	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, obj->id.id);
	ubusd_builder_put(&b, UBUS_ATTR_SUBSCRIBERS, ids, n * 8);
	ubusd_builder_put_u32(&b, UBUS_ATTR_STATUS, UBUS_STATUS_OK);
	free(ids);
	mb = ubusd_builder_finish(&b);
	if (!mb)
		return false;
	ubusd_send(cl, UBUS_MSG_STATUS, seq, peer, mb);
	ubusd_msgbuf_unref(mb);
	return true;
}

/* The notification as the subscriber object sub receives it. */
static struct ubusd_msgbuf *delivery(struct ubusd_client *cl, struct ubusd_object *sub,
				     struct ubusd_parsed *p, bool no_reply)
{
	struct ubusd_builder b;
	uint8_t one = 1;

	ubusd_builder_init(&b);
	if (no_reply)
		ubusd_builder_put(&b, UBUS_ATTR_NO_REPLY, &one, sizeof(one));
	ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, sub->id.id);
	ubusd_builder_put_attr(&b, p->tb[UBUS_ATTR_METHOD]);
	ubusd_builder_put_string(&b, UBUS_ATTR_USER, cl->user);
	ubusd_builder_put_string(&b, UBUS_ATTR_GROUP, cl->group);
	if (p->tb[UBUS_ATTR_DATA])
		ubusd_builder_put_attr(&b, p->tb[UBUS_ATTR_DATA]);
	return ubusd_builder_finish(&b);
}

void ubusd_sub_notify(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
		      struct ubusd_parsed *p)
{
	struct ubusd_subscription *s;
	struct ubusd_object *obj;
	bool no_reply;
	uint32_t id;

	if (!p->tb[UBUS_ATTR_METHOD] || !p->tb[UBUS_ATTR_OBJID]) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	id = blob_get_u32(p->tb[UBUS_ATTR_OBJID]);
	obj = is_system_object(id) ? NULL : ubusd_object_find(id);
	if (!obj && !is_system_object(id)) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NOT_FOUND);
		return;
	}
	if (!obj || obj->client != cl) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_PERMISSION_DENIED);
		return;
	}
	no_reply = p->tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(p->tb[UBUS_ATTR_NO_REPLY]);
	/* a request reusing an open seq replaces what was open under it */
	ubusd_pending_drop_seq(cl, seq);
	if (!no_reply && !send_subscriber_list(cl, seq, peer, obj)) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NO_MEMORY);
		return;
	}

	list_for_each_entry(s, &obj->subscribers, target_list) {
		struct ubusd_object *sub = s->subscriber;
		struct ubusd_msgbuf *mb = delivery(cl, sub, p, no_reply);
		int fail = 0;

		if (!mb)
			fail = UBUS_STATUS_INVALID_ARGUMENT;	/* our names made it too big */
		else if (!no_reply && !ubusd_pending_add_dup(cl, seq, sub))
			fail = UBUS_STATUS_NO_MEMORY;
		else if (!ubusd_send(sub->client, UBUS_MSG_INVOKE, seq, cl->id.id, mb) &&
			 !no_reply && !sub->client->failed) {
			/* queue full: this subscriber's answer will not come */
			ubusd_pending_free(ubusd_pending_find(cl, seq, sub));
			fail = UBUS_STATUS_NO_MEMORY;
		}
		ubusd_msgbuf_unref(mb);
		/* every listed subscriber gets a STATUS, so a waiting
		 * notifier is never left waiting for one that cannot come */
		if (fail && !no_reply)
			ubusd_send_status(cl, seq, sub->id.id, fail);
	}
}
