/* Object 1: listeners register name patterns ("register"), senders raise
 * events ("send"), and the daemon announces objects coming and going. */
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include "ubusd.h"

/* Matches event names against registered patterns and turns a hit into an INVOKE message to the
   listening object. Clients come in through ubusd_event_invoke, which picks event_register or
   event_send and answers with a status; the daemon raises its own events through ubusd_event_raise
   and ubusd_event_object_notice. Both routes meet in event_deliver, which walks the shared
   event_regs list. An entry holds a bare pointer to its object, so ubusd_event_object_gone has to
   run before that object is freed. */
struct event_reg {
	struct list_head list;
	struct ubusd_object *object;
	char *pattern;
	size_t len;		/* bytes to compare */
	bool prefix;
};

static LIST_HEAD(event_regs);
/* Number of the current delivery. An object stamped with it has already been served, so several
   matching patterns of one object still give one message. */
static unsigned int event_serial;
/* Sequence number of the calls to listeners: one more for each, as
 * upstream's daemon counts them. */
static uint16_t event_seq;

/* First child of a blobmsg area with this name and type (the area was
 * validated when the message came in). */
static struct blob_attr *find_field(const void *data, size_t len, const char *name, int type)
{
	struct blob_attr *pos;
	size_t rem = len;

	__blob_for_each_attr(pos, data, rem) {
		/* Only extended attributes carry a name. A field of the right name but the wrong type is
		   passed over as if absent. */
		if (!blob_is_extended(pos) || blobmsg_type(pos) != type)
			continue;
		if (strcmp(blobmsg_name(pos), name) == 0)
			return pos;
	}
	return NULL;
}

static bool event_matches(const struct event_reg *r, const char *name)
{
	/* The pattern "net.*" compares 4 bytes: "net.up" matches, "network" does not. A lone "*"
	   compares 0 bytes and so matches every name. */
	if (r->prefix)
		return strncmp(name, r->pattern, r->len) == 0;
	return strcmp(name, r->pattern) == 0;
}

/* Delivers an event; data/len are the blobmsg attributes of its data. */
static void event_deliver(struct ubusd_client *sender, const char *name, const void *data,
			  size_t len)
{
	struct event_reg *r;

	event_serial++;
	list_for_each_entry(r, &event_regs, list) {
		struct ubusd_object *obj = r->object;
		struct ubusd_builder b;
		struct ubusd_msgbuf *mb;

		/* The sender's own objects are skipped. Daemon events pass a NULL sender, which excludes
		   nobody. */
		if (obj->client == sender || obj->event_serial == event_serial ||
		    !event_matches(r, name))
			continue;
		obj->event_serial = event_serial;
		ubusd_builder_init(&b);
		ubusd_builder_put_u32(&b, UBUS_ATTR_OBJID, obj->id.id);
		ubusd_builder_put_string(&b, UBUS_ATTR_METHOD, name);
		ubusd_builder_put(&b, UBUS_ATTR_DATA, data, len);
		mb = ubusd_builder_finish(&b);
		/* NULL means no memory or a body over the size limit. The size does not depend on the
		   listener, so an oversized body would fail for the rest too. */
		if (!mb)
			return;
		ubusd_send(obj->client, UBUS_MSG_INVOKE, ++event_seq, 0, mb);
		ubusd_msgbuf_unref(mb);
	}
}

/* The listen right is checked on the pattern without one trailing '*'. */
static bool listen_allowed(struct ubusd_client *cl, const char *pattern)
{
	size_t len = strlen(pattern);
	char *name;
	bool ok;

	/* "net.*" is checked as "net.", and "a**" as "a*". */
	if (!len || pattern[len - 1] != '*')
		return ubusd_acl_allowed(cl, UBUSD_ACL_LISTEN, pattern, NULL);
	name = strndup(pattern, len - 1);
	/* A failed copy counts as a refusal. */
	ok = name && ubusd_acl_allowed(cl, UBUSD_ACL_LISTEN, name, NULL);
	free(name);
	return ok;
}

static int event_register(struct ubusd_client *cl, const void *data, size_t len)
{
	struct blob_attr *a_obj = find_field(data, len, "object", BLOBMSG_TYPE_INT32);
	struct blob_attr *a_pat = find_field(data, len, "pattern", BLOBMSG_TYPE_STRING);
	struct ubusd_object *obj;
	struct event_reg *r;
	const char *pattern;

	if (!a_obj || !a_pat)
		return UBUS_STATUS_INVALID_ARGUMENT;
	obj = ubusd_object_find(blobmsg_get_u32(a_obj));
	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	/* Only the owner may attach a pattern to an object, so the objects in event_regs belong to a
	   client that event_deliver can send to. */
	if (obj->client != cl)
		return UBUS_STATUS_PERMISSION_DENIED;
	pattern = blobmsg_get_string(a_pat);
	if (!listen_allowed(cl, pattern))
		return UBUS_STATUS_PERMISSION_DENIED;
	r = calloc(1, sizeof(*r));
	/* Either allocation may have failed; free() takes NULL, so one path serves both. */
	if (!r || !(r->pattern = strdup(pattern))) {
		free(r);
		return UBUS_STATUS_NO_MEMORY;
	}
	r->object = obj;
	r->len = strlen(pattern);
	if (r->len && pattern[r->len - 1] == '*') {
		r->prefix = true;
		/* The '*' stays in the stored string but falls outside the compared bytes. */
		r->len--;
	}
	/* Duplicates are not looked for: the same pattern registered twice makes two entries, and the
	   serial keeps that to one message per event. */
	list_add_tail(&r->list, &event_regs);
	return UBUS_STATUS_OK;
}

static int event_send(struct ubusd_client *cl, const void *data, size_t len)
{
	struct blob_attr *a_id = find_field(data, len, "id", BLOBMSG_TYPE_STRING);
	struct blob_attr *a_data = find_field(data, len, "data", BLOBMSG_TYPE_TABLE);
	const char *name;

	if (!a_id)
		return UBUS_STATUS_INVALID_ARGUMENT;
	name = blobmsg_get_string(a_id);
	/* Names starting with "ubus." are refused to clients before the ACL is even asked. */
	if (strncmp(name, "ubus.", 5) == 0 || !ubusd_acl_allowed(cl, UBUSD_ACL_SEND, name, NULL))
		return UBUS_STATUS_PERMISSION_DENIED;
	if (a_data)
		event_deliver(cl, name, blobmsg_data(a_data), blobmsg_data_len(a_data));
	else
		event_deliver(cl, name, NULL, 0);
	return UBUS_STATUS_OK;
}

void ubusd_event_invoke(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
			struct ubusd_parsed *p)
{
	/* METHOD is read without a test, so the caller must have made sure it is present. DATA may be
	   missing. */
	const char *method = blob_get_string(p->tb[UBUS_ATTR_METHOD]);
	struct blob_attr *data = p->tb[UBUS_ATTR_DATA];
	const void *payload = data ? blob_data(data) : NULL;
	size_t len = data ? blob_len(data) : 0;
	int status;

	if (strcmp(method, "register") == 0)
		status = event_register(cl, payload, len);
	else if (strcmp(method, "send") == 0)
		status = event_send(cl, payload, len);
	else
		status = UBUS_STATUS_INVALID_COMMAND;
	ubusd_send_status(cl, be16_to_cpu(hdr->seq), be32_to_cpu(hdr->peer), status);
}

void ubusd_event_object_gone(struct ubusd_object *obj)
{
	struct event_reg *r, *tmp;

	/* The safe variant is needed because entries are freed during the walk. */
	list_for_each_entry_safe(r, tmp, &event_regs, list) {
		if (r->object != obj)
			continue;
		list_del(&r->list);
		free(r->pattern);
		free(r);
	}
}

void ubusd_event_raise(const char *name, const void *data, size_t len)
{
	event_deliver(NULL, name, data, len);
}

/* One named blobmsg attribute at dst; returns its padded size. */
static size_t put_blobmsg(uint8_t *dst, int type, const char *name, const void *val, size_t vlen)
{
	size_t namelen = strlen(name), hdrlen = (2 + namelen + 1 + 3) & ~(size_t) 3;
	size_t raw = sizeof(struct blob_attr) + hdrlen + vlen, padded = (raw + 3) & ~(size_t) 3;
	uint32_t word = cpu_to_be32(BLOB_ATTR_EXTENDED | ((uint32_t) type << BLOB_ATTR_ID_SHIFT) |
				    (uint32_t) raw);

	/* The zeroes also serve as the name's terminator and as the padding after name and value. */
	memset(dst, 0, padded);
	memcpy(dst, &word, sizeof(word));
	dst[4] = (uint8_t) (namelen >> 8);
	dst[5] = (uint8_t) namelen;
	memcpy(dst + 6, name, namelen);
	memcpy(dst + sizeof(struct blob_attr) + hdrlen, val, vlen);
	return padded;
}

void ubusd_event_object_notice(const char *name, struct ubusd_object *obj)
{
	/* The value is copied byte for byte into the attribute, so it has to be big-endian already. */
	uint32_t id = cpu_to_be32(obj->id.id);
	size_t plen = strlen(obj->path) + 1, len;
	uint8_t *buf;

	if (list_empty(&event_regs))
		return;
	/* "id" takes 4 header + 8 name + 4 value = 16 bytes; "path" takes 4 + 8 + plen, plus at most 3
	   of padding. */
	buf = malloc(16 + 12 + plen + 3);
	if (!buf)
		return;
	len = put_blobmsg(buf, BLOBMSG_TYPE_INT32, "id", &id, sizeof(id));
	len += put_blobmsg(buf + len, BLOBMSG_TYPE_STRING, "path", obj->path, plen);
	event_deliver(NULL, name, buf, len);
	free(buf);
}
