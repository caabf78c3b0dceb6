/* Notifications, both ends. A daemon publishes an object; whoever wants its
 * notifications subscribes to that object; the daemon then delivers each
 * notification to every subscriber at once with ubus_notify on the object,
 * and each subscriber's handler gets it as a call whose method is the
 * notification's type name. The notification itself is a notify message:
 * an id, a one-byte type and name/value pairs (help_notifyListToBlob, and
 * help_blobToNotifyList on the receiving side). Public API only.
 *
 *     notify_example publish OBJECT COUNT
 * registers OBJECT, waits for a subscriber (10 s at most), sends it COUNT
 * notifications and ends;
 *     notify_example subscribe OBJECT COUNT
 * subscribes to OBJECT (which must be on the bus), prints each notification
 * it gets and ends after COUNT (10 s at most). Both reach the bus that
 * LIBVYNHELPER_SOCKET names (else the default socket):
 *     LIBVYNHELPER_SOCKET=/tmp/bus.sock build/bin/notify_example publish my.events 3 &
 *     LIBVYNHELPER_SOCKET=/tmp/bus.sock build/bin/notify_example subscribe my.events 3
 * Exit status 0 when every notification went out / came in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>

/* The notification type as a subscriber sees it: the method name. */
#define EVENT_NAME "status"
#define WAIT_MS 10000

static struct ubus_context *ctx;
static int wanted, done, failed;
static struct uloop_timeout giveUp;

static void onGiveUp(struct uloop_timeout *t)
{
	(void)t;
	fprintf(stderr, "notify_example: gave up after %d ms with %d of %d\n", WAIT_MS, done, wanted);
	failed = 1;
	uloop_end();
}

/* ---- publishing --------------------------------------------------- */

static struct ubus_object_type eventsType = { "notify-example", 0, NULL, 0 };
static struct ubus_object events;

/* Notification n: id 100 + n, type 1, two pairs. */
static int publish(int n)
{
	NotifyList note;
	ParamList *pairs = HELP_CREATE_PARAM();
	struct blob_buf buf;
	char value[16];
	int rc;

	if (pairs == NULL)
		return -1;
	snprintf(value, sizeof(value), "%d", n);
	help_paramListOnly(pairs, "Sequence", 0, value, 0);
	help_paramListOnly(pairs, "State", 0, n % 2 ? "up" : "down", 0);
	note.NotifyId = 100 + (uint32_t)n;
	note.NotifyType = 1;
	note.ParamListHead = pairs;
	memset(&buf, 0, sizeof(buf));
	help_notifyListToBlob(&buf, &note);
	/* To every subscriber of the object; with a time-out, it returns when
	 * they have all taken it (or the time is up). */
	rc = ubus_notify(ctx, &events, EVENT_NAME, buf.head, 1000);
	blob_buf_free(&buf);
	help_delParam(pairs, HELP_DELPARAM_ALL);
	return rc;
}

static void sendAll(struct uloop_timeout *t)
{
	(void)t;
	for (done = 0; done < wanted; done++) {
		int rc = publish(done + 1);

		if (rc != 0) {
			fprintf(stderr, "notify_example: notification %d: status %d\n", done + 1, rc);
			failed = 1;
			break;
		}
	}
	printf("notify_example: %d notification(s) sent\n", done);
	uloop_end();
}

static struct uloop_timeout sending = { .cb = sendAll };

/* Called when the object gains its first subscriber or loses its last.
 * The notifications go out from the loop, not from inside this callback,
 * which runs while libubus handles a message of the daemon. */
static void onSubscribers(struct ubus_context *c, struct ubus_object *obj)
{
	(void)c;
	if (obj->has_subscribers)
		uloop_timeout_set(&sending, 0);
}

static int runPublisher(const char *object)
{
	int rc;

	events.name = object;
	events.type = &eventsType;
	events.subscribe_cb = onSubscribers;
	rc = ubus_add_object(ctx, &events);
	if (rc != 0) {
		fprintf(stderr, "notify_example: cannot register %s: status %d\n", object, rc);
		return 1;
	}
	uloop_run();
	ubus_remove_object(ctx, &events);
	return failed || done < wanted;
}

/* ---- subscribing -------------------------------------------------- */

static struct ubus_subscriber subscriber;

static int onNotification(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
			  const char *type, struct blob_attr *msg)
{
	NotifyList note;
	ParamList *p;

	(void)c, (void)obj, (void)req;
	memset(&note, 0, sizeof(note));
	/* msg comes from a peer: the decoder checks every length. */
	help_blobToNotifyList(msg, &note);
	printf("%s: nid %u type %u", type, note.NotifyId, note.NotifyType);
	if (note.ParamListHead != NULL) {
		list_for_each_entry(p, &note.ParamListHead->ParamLink, ParamLink)
			printf(" %s=%s", p->ParamName, p->ParamValue);
		help_delParam(note.ParamListHead, HELP_DELPARAM_ALL);
	}
	printf("\n");
	if (++done == wanted)
		uloop_end();
	return UBUS_STATUS_OK;
}

static void onPublisherGone(struct ubus_context *c, struct ubus_subscriber *s, uint32_t id)
{
	(void)c, (void)s, (void)id;
	fprintf(stderr, "notify_example: the publisher went away\n");
	failed = 1;
	uloop_end();
}

static int runSubscriber(const char *object)
{
	uint32_t id;
	int rc;

	subscriber.cb = onNotification;
	subscriber.remove_cb = onPublisherGone;
	rc = ubus_register_subscriber(ctx, &subscriber);
	if (rc == 0)
		rc = ubus_lookup_id(ctx, object, &id);
	if (rc == 0)
		rc = ubus_subscribe(ctx, &subscriber, id);
	if (rc != 0) {
		fprintf(stderr, "notify_example: cannot subscribe to %s: status %d\n", object, rc);
		return 1;
	}
	uloop_run();
	/* A round trip to the daemon before leaving: it has then read the
	 * answer to the last notification too, which a daemon may drop when
	 * the connection ends right behind it (upstream's does). */
	if (!failed)
		ubus_unsubscribe(ctx, &subscriber, id);
	return failed || done < wanted;
}

int main(int argc, char **argv)
{
	int publisher, rc;

	if (argc != 4 || (strcmp(argv[1], "publish") != 0 && strcmp(argv[1], "subscribe") != 0) ||
	    (wanted = atoi(argv[3])) < 1) {
		fprintf(stderr, "usage: notify_example publish|subscribe OBJECT COUNT\n");
		return 2;
	}
	publisher = strcmp(argv[1], "publish") == 0;
	uloop_init();
	ctx = help_ubusConnect();
	if (ctx == NULL) {
		fprintf(stderr, "notify_example: no bus\n");
		return 1;
	}
	ubus_add_uloop(ctx);
	giveUp.cb = onGiveUp;
	uloop_timeout_set(&giveUp, WAIT_MS);
	rc = publisher ? runPublisher(argv[2]) : runSubscriber(argv[2]);
	uloop_timeout_cancel(&giveUp);
	help_ubusDisconnect(ctx);
	uloop_done();
	return rc;
}
