/* Objects, object types and the invokes waiting for an answer from an
 * object's owner. */
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include "ubusd.h"

static int path_cmp(const void *k1, const void *k2, void *ptr)
{
	(void) ptr;
	return strcmp(k1, k2);
}

struct avl_tree ubusd_objects_by_path = {
	.list_head = LIST_HEAD_INIT(ubusd_objects_by_path.list_head),
	.comp = path_cmp,
};

#define PENDING_BUCKETS 4096
static struct list_head pending_table[PENDING_BUCKETS];
static bool pending_table_ready;

struct ubusd_object *ubusd_object_find(uint32_t id)
{
	struct ubusd_id *e = ubusd_id_find(UBUSD_ID_OBJECT, id);

	return e ? container_of(e, struct ubusd_object, id) : NULL;
}

struct ubusd_object *ubusd_object_find_path(const char *path)
{
	struct ubusd_object *obj;

	return avl_find_element(&ubusd_objects_by_path, path, obj, path_node);
}

struct ubusd_object *ubusd_object_first_from(const char *key)
{
	struct ubusd_object *obj;

	return avl_find_ge_element(&ubusd_objects_by_path, key, obj, path_node);
}

struct ubusd_objtype *ubusd_objtype_find(uint32_t id)
{
	struct ubusd_id *e = ubusd_id_find(UBUSD_ID_TYPE, id);

	return e ? container_of(e, struct ubusd_objtype, id) : NULL;
}

/* Each method: a named TABLE whose entries are named INT32 type codes. The
 * attribute was already checked as well formed blobmsg. */
static bool signature_valid(const struct blob_attr *sig)
{
	struct blob_attr *method, *arg;
	size_t rem, arem;

	rem = blob_len(sig);
	__blob_for_each_attr(method, blob_data(sig), rem) {
		if (blobmsg_type(method) != BLOBMSG_TYPE_TABLE || !blobmsg_name(method)[0])
			return false;
		arem = blobmsg_data_len(method);
		__blob_for_each_attr(arg, blobmsg_data(method), arem) {
			if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32 || !blobmsg_name(arg)[0])
				return false;
		}
		if (arem)
			return false;
	}
	return rem == 0;
}

struct ubusd_objtype *ubusd_objtype_new(const struct blob_attr *signature)
{
	struct ubusd_objtype *type;
	size_t len = blob_raw_len(signature);

	if (!signature_valid(signature))
		return NULL;
	type = calloc(1, sizeof(*type));
	if (!type)
		return NULL;
	type->signature = ubusd_msgbuf_new(len);
	if (!type->signature || !ubusd_id_alloc(&type->id, UBUSD_ID_TYPE)) {
		ubusd_msgbuf_unref(type->signature);
		free(type);
		return NULL;
	}
	memcpy(type->signature->data, signature, len);
	type->refcount = 1;
	return type;
}

void ubusd_objtype_unref(struct ubusd_objtype *type)
{
	if (!type || --type->refcount > 0)
		return;
	ubusd_id_free(&type->id);
	ubusd_msgbuf_unref(type->signature);
	free(type);
}

struct ubusd_object *ubusd_object_new(struct ubusd_client *cl, const char *path,
				      struct ubusd_objtype *type)
{
	struct ubusd_object *obj;

	if (path && ubusd_object_find_path(path))
		return NULL;
	obj = calloc(1, sizeof(*obj));
	if (!obj)
		return NULL;
	if (path && !(obj->path = strdup(path))) {
		free(obj);
		return NULL;
	}
	if (!ubusd_id_alloc(&obj->id, UBUSD_ID_OBJECT)) {
		free(obj->path);
		free(obj);
		return NULL;
	}
	obj->client = cl;
	obj->type = type;
	if (type)
		type->refcount++;
	INIT_LIST_HEAD(&obj->pending);
	INIT_LIST_HEAD(&obj->subscribers);
	INIT_LIST_HEAD(&obj->targets);
	list_add_tail(&obj->client_list, &cl->objects);
	if (path) {
		obj->path_node.key = obj->path;
		avl_insert(&ubusd_objects_by_path, &obj->path_node);
	}
	return obj;
}

bool ubusd_object_free(struct ubusd_object *obj)
{
	struct ubusd_pending *p, *tmp;
	bool type_died = obj->type && obj->type->refcount == 1;

	/* Callers still waiting learn at once that no answer will come. */
	list_for_each_entry_safe(p, tmp, &obj->pending, object_list) {
		ubusd_send_status(p->caller, p->seq, obj->id.id, UBUS_STATUS_CONNECTION_FAILED);
		ubusd_pending_free(p);
	}
	ubusd_sub_object_gone(obj);
	ubusd_event_object_gone(obj);
	if (obj->path)
		ubusd_event_object_notice("ubus.object.remove", obj);

	ubusd_id_free(&obj->id);
	list_del(&obj->client_list);
	if (obj->path)
		avl_delete(&ubusd_objects_by_path, &obj->path_node);
	ubusd_objtype_unref(obj->type);
	free(obj->path);
	free(obj);
	return type_died;
}

/* Keyed by caller and seq only: a caller has at most one open invoke per
 * seq, whichever object it went to (a notification: one per delivery). */
static struct list_head *pending_bucket(uint32_t caller, uint16_t seq)
{
	uint32_t h = caller * 0x9e3779b1u ^ seq;
	int i;

	if (!pending_table_ready) {
		for (i = 0; i < PENDING_BUCKETS; i++)
			INIT_LIST_HEAD(&pending_table[i]);
		pending_table_ready = true;
	}
	return &pending_table[(h ^ (h >> 16)) % PENDING_BUCKETS];
}

static struct ubusd_pending *pending_find_seq(struct ubusd_client *caller, uint16_t seq)
{
	struct ubusd_pending *p;

	list_for_each_entry(p, pending_bucket(caller->id.id, seq), hash)
		if (p->caller == caller && p->seq == seq)
			return p;
	return NULL;
}

struct ubusd_pending *ubusd_pending_find(struct ubusd_client *caller, uint16_t seq,
					 struct ubusd_object *obj)
{
	struct ubusd_pending *p;

	/* a notification has one entry per subscriber under the same seq */
	list_for_each_entry(p, pending_bucket(caller->id.id, seq), hash)
		if (p->caller == caller && p->seq == seq && p->object == obj)
			return p;
	return NULL;
}

bool ubusd_pending_add(struct ubusd_client *caller, uint16_t seq, struct ubusd_object *obj)
{
	/* The caller numbers its requests itself: an invoke reusing the seq of
	 * one still open means it no longer waits for the old one(s). */
	ubusd_pending_drop_seq(caller, seq);
	return ubusd_pending_add_dup(caller, seq, obj);
}

void ubusd_pending_drop_seq(struct ubusd_client *caller, uint16_t seq)
{
	struct ubusd_pending *p;

	while ((p = pending_find_seq(caller, seq)))
		ubusd_pending_free(p);
}

bool ubusd_pending_add_dup(struct ubusd_client *caller, uint16_t seq, struct ubusd_object *obj)
{
	struct ubusd_pending *p;

	/* Invokes nobody answers must not pile up, nor block new calls: past
	 * the limit the caller's oldest is forgotten, and the caller told so
	 * with NO_MEMORY under that invoke's seq; a late answer is dropped. A
	 * caller that does not read meanwhile is held back by its own queue's
	 * limit like any other sender. */
	if (caller->n_pending >= UBUSD_CLIENT_MAX_PENDING) {
		struct ubusd_pending *old = list_first_entry(&caller->pending, struct ubusd_pending,
							     caller_list);

		ubusd_send_status(caller, old->seq, old->object->id.id, UBUS_STATUS_NO_MEMORY);
		ubusd_pending_free(old);
	}
	p = calloc(1, sizeof(*p));
	if (!p)
		return false;
	p->caller = caller;
	p->object = obj;
	p->seq = seq;
	list_add(&p->hash, pending_bucket(caller->id.id, seq));
	list_add_tail(&p->caller_list, &caller->pending);
	list_add_tail(&p->object_list, &obj->pending);
	caller->n_pending++;
	return true;
}

void ubusd_pending_free(struct ubusd_pending *p)
{
	list_del(&p->hash);
	list_del(&p->caller_list);
	list_del(&p->object_list);
	p->caller->n_pending--;
	free(p);
}
