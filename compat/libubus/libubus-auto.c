/* Connections that come back by themselves (ubus_auto_connect) and the
 * monitor calls of the client library. */
#include "libubus-internal.h"

/* First retry soon after the daemon went away (it is often restarted at
 * once), then every second while it stays away. */
#define AUTO_RETRY_FIRST_MS 100
#define AUTO_RETRY_MS 1000

static void auto_connection_lost(struct ubus_context *ctx)
{
	struct ubus_auto_conn *conn = container_of(ctx, struct ubus_auto_conn, ctx);

	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	uloop_timeout_set(&conn->timer, AUTO_RETRY_FIRST_MS);
}

static bool auto_try(struct ubus_auto_conn *conn)
{
	int ret;

	/* the first attempt sets the context up, later ones reuse it */
	if (!conn->ctx.sock.cb)
		ret = ubus_connect_ctx(&conn->ctx, conn->path);
	else
		ret = ubus_reconnect(&conn->ctx, conn->path);
	conn->ctx.connection_lost = auto_connection_lost;
	if (ret)
		return false;
	ubus_add_uloop(&conn->ctx);
	if (conn->cb)
		conn->cb(&conn->ctx);
	return true;
}

static void auto_retry(struct uloop_timeout *t)
{
	struct ubus_auto_conn *conn = container_of(t, struct ubus_auto_conn, timer);

	if (!auto_try(conn))
		uloop_timeout_set(t, AUTO_RETRY_MS);
}

void ubus_auto_connect(struct ubus_auto_conn *conn)
{
	conn->timer.cb = auto_retry;
	if (!auto_try(conn))
		uloop_timeout_set(&conn->timer, AUTO_RETRY_MS);
}

int __ubus_monitor(struct ubus_context *ctx, const char *type)
{
	/* empty DATA: the daemon does not look at it */
	return ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_MONITOR, type, NULL, NULL, NULL, 1000);
}
