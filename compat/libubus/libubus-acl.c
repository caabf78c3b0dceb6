/* The daemon's ACL entries for this process's own objects, kept current:
 * ubus_register_acl() asks object 2 for them and asks again whenever the
 * daemon announces a new rule set. Servers use them to refine decisions
 * per caller (acl_for_each). */
#include <stdlib.h>

#include "libubus-internal.h"

static int acl_cmp(const void *k1, const void *k2, void *ptr)
{
	const struct ubus_acl_key *a = k1, *b = k2;
	int r;

	(void) ptr;
	/* user and group only count when both sides have one */
	if (a->user && b->user && (r = strcmp(a->user, b->user)))
		return r;
	if (a->group && b->group && (r = strcmp(a->group, b->group)))
		return r;
	return strcmp(a->object, b->object);
}

struct avl_tree acl_objects = {
	.list_head = LIST_HEAD_INIT(acl_objects.list_head),
	.allow_dups = true,
	.comp = acl_cmp,
};

static struct blob_attr *acl_blob;	/* the reply the entries point into */
static struct ubus_event_handler acl_event;
static struct ubus_request acl_req;

static void acl_clear(void)
{
	struct acl_object *o, *tmp;

	avl_for_each_element_safe(&acl_objects, o, avl, tmp) {
		avl_delete(&acl_objects, &o->avl);
		free(o);
	}
	free(acl_blob);
	acl_blob = NULL;
}

static void acl_add(struct blob_attr *entry)
{
	enum { E_OBJ, E_USER, E_GROUP, E_ACL, __E_MAX };
	static const struct blobmsg_policy policy[__E_MAX] = {
		[E_OBJ] = { .name = "obj", .type = BLOBMSG_TYPE_STRING },
		[E_USER] = { .name = "user", .type = BLOBMSG_TYPE_STRING },
		[E_GROUP] = { .name = "group", .type = BLOBMSG_TYPE_STRING },
		[E_ACL] = { .name = "acl", .type = BLOBMSG_TYPE_TABLE },
	};
	struct blob_attr *tb[__E_MAX];
	struct acl_object *o;

	blobmsg_parse(policy, __E_MAX, tb, blobmsg_data(entry), blobmsg_data_len(entry));
	if (!tb[E_OBJ] || !tb[E_ACL] || (!tb[E_USER] && !tb[E_GROUP]))
		return;
	o = calloc(1, sizeof(*o));
	if (!o)
		return;
	o->key.object = blobmsg_get_string(tb[E_OBJ]);
	o->key.user = tb[E_USER] ? blobmsg_get_string(tb[E_USER]) : NULL;
	o->key.group = tb[E_GROUP] ? blobmsg_get_string(tb[E_GROUP]) : NULL;
	o->acl = tb[E_ACL];
	o->avl.key = &o->key;
	avl_insert(&acl_objects, &o->avl);
}

static void acl_recv(struct ubus_request *req, int type, struct blob_attr *msg)
{
	enum { A_SEQ, A_ACL, __A_MAX };
	static const struct blobmsg_policy policy[__A_MAX] = {
		[A_SEQ] = { .name = "seq", .type = BLOBMSG_TYPE_INT32 },
		[A_ACL] = { .name = "acl", .type = BLOBMSG_TYPE_ARRAY },
	};
	struct blob_attr *tb[__A_MAX], *cur, *copy;
	size_t rem;

	(void) req;
	(void) type;
	copy = malloc(blob_pad_len(msg));
	if (!copy)
		return;
	memcpy(copy, msg, blob_pad_len(msg));
	acl_clear();
	acl_blob = copy;
	blobmsg_parse(policy, __A_MAX, tb, blob_data(copy), blob_len(copy));
	if (!tb[A_ACL])
		return;
	rem = blobmsg_data_len(tb[A_ACL]);
	__blob_for_each_attr(cur, blobmsg_data(tb[A_ACL]), rem)
		if (blobmsg_type(cur) == BLOBMSG_TYPE_TABLE)
			acl_add(cur);
}

static void acl_query(struct ubus_context *ctx)
{
	/* a query still open on this context is replaced by the new one */
	if (acl_req.ctx == ctx && !list_empty(&acl_req.list))
		ubus_abort_request(ctx, &acl_req);
	if (ubus_invoke_async(ctx, UBUS_SYSTEM_OBJECT_ACL, "query", NULL, &acl_req))
		return;
	acl_req.data_cb = acl_recv;
	ubus_complete_request_async(ctx, &acl_req);
}

static void acl_sequence_event(struct ubus_context *ctx, struct ubus_event_handler *ev,
			       const char *type, struct blob_attr *msg)
{
	(void) ev;
	(void) type;
	(void) msg;
	acl_query(ctx);
}

int ubus_register_acl(struct ubus_context *ctx)
{
	int ret;

	/* published on another context before: it starts over on this one */
	if (acl_event.obj.id && avl_find(&ctx->objects, &acl_event.obj.id) != &acl_event.obj.avl)
		acl_event.obj.id = 0;
	acl_event.cb = acl_sequence_event;
	ret = ubus_register_event_handler(ctx, &acl_event, "ubus.acl.sequence");
	if (ret)
		return ret;
	acl_query(ctx);
	return 0;
}
