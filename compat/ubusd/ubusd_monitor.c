/* Object 3: clients of uid 0 and gid 0 register as monitors and then get a
 * MONITOR copy of every message the daemon receives or sends, written
 * before the message it describes. */
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"

LIST_HEAD(ubusd_monitors);

/* A client's monitor link is NULL while it is not monitoring. */
static bool is_monitor(const struct ubusd_client *cl)
{
	return cl->monitor.next != NULL;
}

static void monitor_remove(struct ubusd_client *cl)
{
	if (!is_monitor(cl))
		return;
	list_del(&cl->monitor);
	cl->monitor.next = cl->monitor.prev = NULL;
}

static int monitor_method(struct ubusd_client *cl, const char *method)
{
	if (cl->uid != 0 || cl->gid != 0)
		return UBUS_STATUS_PERMISSION_DENIED;
	if (strcmp(method, "add") == 0) {
		/* again: back to the end of the list, numbering restarts */
		monitor_remove(cl);
		list_add_tail(&cl->monitor, &ubusd_monitors);
		cl->monitor_seq = 0;
		return UBUS_STATUS_OK;
	}
	if (strcmp(method, "remove") == 0) {
		monitor_remove(cl);
		return UBUS_STATUS_OK;
	}
	return UBUS_STATUS_METHOD_NOT_FOUND;
}

void ubusd_monitor_invoke(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
			  struct ubusd_parsed *p)
{
	/* DATA is not looked at */
	ubusd_send_status(cl, seq, peer,
			  monitor_method(cl, blob_get_string(p->tb[UBUS_ATTR_METHOD])));
}

bool ubusd_monitor_ignores_data(const struct ubus_msghdr *hdr, const struct ubusd_parsed *p)
{
	return hdr->type == UBUS_MSG_INVOKE && p->tb[UBUS_ATTR_OBJID] &&
	       blob_get_u32(p->tb[UBUS_ATTR_OBJID]) == UBUS_SYSTEM_OBJECT_MONITOR;
}

void ubusd_monitor_copy(struct ubusd_client *cl, bool send, uint8_t type, uint16_t seq,
			uint32_t peer, const struct ubusd_msgbuf *body,
			const struct ubusd_msgbuf *tail, size_t tail_off, size_t tail_len)
{
	size_t head = body->len - sizeof(struct blob_attr);
	size_t tail_pad = tail ? (tail_len + 3) & ~(size_t) 3 : 0;
	struct ubusd_client *m;
	struct ubusd_builder b;
	struct ubusd_msgbuf *mb;
	uint8_t dir = send, *payload;

	if (list_empty(&ubusd_monitors) || type == UBUS_MSG_MONITOR)
		return;
	/* the whole body payload, a tail sent from elsewhere included */
	payload = malloc(head + tail_pad + 1);
	if (!payload)
		return;
	memcpy(payload, body->data + sizeof(struct blob_attr), head);
	if (tail) {
		memcpy(payload + head, tail->data + tail_off, tail_len);
		memset(payload + head + tail_len, 0, tail_pad - tail_len);
	}
	ubusd_builder_init(&b);
	ubusd_builder_put_u32(&b, UBUS_MONITOR_CLIENT, cl->id.id);
	ubusd_builder_put_u32(&b, UBUS_MONITOR_PEER, peer);
	ubusd_builder_put_u32(&b, UBUS_MONITOR_SEQ, seq);
	ubusd_builder_put_u32(&b, UBUS_MONITOR_TYPE, type);
	ubusd_builder_put(&b, UBUS_MONITOR_SEND, &dir, sizeof(dir));
	ubusd_builder_put(&b, UBUS_MONITOR_DATA, payload, head + tail_pad);
	free(payload);
	/* a copy of a body near the size limit does not fit: not sent */
	mb = ubusd_builder_finish(&b);
	if (!mb)
		return;
	list_for_each_entry(m, &ubusd_monitors, monitor)
		ubusd_send(m, UBUS_MSG_MONITOR, ++m->monitor_seq, 0, mb);
	ubusd_msgbuf_unref(mb);
}

void ubusd_monitor_client_gone(struct ubusd_client *cl)
{
	monitor_remove(cl);
}
