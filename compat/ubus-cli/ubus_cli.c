/* ubus: the bus from the shell, for machines that run the bundled daemon.
 *
 * The command line, the output and the exit statuses are those of the ubus
 * command that ships with the upstream daemon, so that scripts written for a
 * device run unchanged:
 *
 *   ubus [-s SOCKET] [-t SECONDS] [-S] [-v] [-m TYPE]... [-M r|t] COMMAND ARGS
 *
 * Answers, events and notifications are printed as blobmsg_format_json
 * writes them. The exit status is the command's result as an int, taken
 * modulo 256 by the shell: 0 done, a positive ubus status (4: not found,
 * 7: timed out, ...), 255 when the bus cannot be reached or a listener could
 * not be registered, 254 after the usage text, and 256 minus the status when
 * a call failed with the reason on standard error (see call_failed). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>

/* Commands return this to have the usage text printed. */
#define CLI_USAGE (-2)

static struct {
	const char *socket;
	int timeout_s;        /* call and wait_for */
	int listen_timeout_s; /* listen and subscribe; 0: until a signal */
	bool simple;          /* -S: no decoration, no messages */
	int verbose;
	int monitor_dir;      /* -M: 0 received only, 1 sent only, -1 both */
	uint32_t monitor_mask;/* -m: message types shown, 0 all */
} opt = { .timeout_s = 30, .monitor_dir = -1 };

static struct blob_buf msg_buf;

/* Names of the message types for monitor lines and -m, by type code. */
static const char *const msg_type_names[] = {
	[UBUS_MSG_HELLO] = "hello",
	[UBUS_MSG_STATUS] = "status",
	[UBUS_MSG_DATA] = "data",
	[UBUS_MSG_PING] = "ping",
	[UBUS_MSG_LOOKUP] = "lookup",
	[UBUS_MSG_INVOKE] = "invoke",
	[UBUS_MSG_ADD_OBJECT] = "add_object",
	[UBUS_MSG_REMOVE_OBJECT] = "remove_object",
	[UBUS_MSG_SUBSCRIBE] = "subscribe",
	[UBUS_MSG_UNSUBSCRIBE] = "unsubscribe",
	[UBUS_MSG_NOTIFY] = "notify",
};
#define N_MSG_TYPES (sizeof(msg_type_names) / sizeof(msg_type_names[0]))

/* ---- list ---- */

/* A method signature holds the blobmsg type of each argument as an integer;
 * list -v shows the type's name as a JSON string instead. */
static const char *signature_type_name(void *priv, struct blob_attr *attr)
{
	static const char *const names[] = {
		[BLOBMSG_TYPE_ARRAY] = "\"Array\"",
		[BLOBMSG_TYPE_TABLE] = "\"Table\"",
		[BLOBMSG_TYPE_STRING] = "\"String\"",
		[BLOBMSG_TYPE_INT32] = "\"Integer\"",
		[BLOBMSG_TYPE_INT8] = "\"Boolean\"",
	};
	uint32_t code;

	(void) priv;
	if (blob_id(attr) != BLOBMSG_TYPE_INT32)
		return NULL; /* written as JSON normally */
	code = blobmsg_get_u32(attr);
	if (code < sizeof(names) / sizeof(names[0]) && names[code])
		return names[code];
	return "\"(unknown)\"";
}

static void print_object(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	struct blob_attr *method;
	size_t rem;

	(void) ctx;
	(void) priv;
	if (opt.simple || !opt.verbose) {
		printf("%s\n", obj->path);
		return;
	}
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	blob_for_each_attr(method, obj->signature, rem) {
		char *text = blobmsg_format_json_with_cb(method, false, signature_type_name, NULL, -1);

		printf("\t%s\n", text ? text : "");
		free(text);
	}
}

static int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc > 1)
		return CLI_USAGE;
	return ubus_lookup(ctx, argc == 1 ? argv[0] : NULL, print_object, NULL);
}

/* ---- call, send ---- */

/* A failed call: without -S, and when standard error is not a terminal
 * (a script's log), one line repeats the command with the reason and the
 * status comes back negated, so the exit status is 256 minus it. Otherwise
 * the caller prints "Command failed: REASON". */
static int call_failed(int argc, char **argv, int status)
{
	int i;

	if (opt.simple || isatty(STDERR_FILENO))
		return status;
	fputs("Command failed: ubus call ", stderr);
	for (i = 0; i < argc; i++)
		fprintf(stderr, "%s ", argv[i]);
	fprintf(stderr, "(%s)\n", ubus_strerror(status));
	return -status;
}

/* Fills msg_buf from the JSON object text, when there is one. */
static bool message_from_json(const char *text)
{
	blob_buf_init(&msg_buf, 0);
	return !text || blobmsg_add_json_from_string(&msg_buf, text);
}

static void print_answer(struct ubus_request *req, int type, struct blob_attr *msg)
{
	char *text;

	(void) req;
	(void) type;
	if (!msg)
		return;
	text = blobmsg_format_json_indent(msg, true, opt.simple ? -1 : 0);
	printf("%s\n", text ? text : "");
	free(text);
}

static int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
	uint32_t id;
	int status;

	if (argc < 2 || argc > 3)
		return CLI_USAGE;
	if (!message_from_json(argc == 3 ? argv[2] : NULL))
		return call_failed(argc, argv, UBUS_STATUS_PARSE_ERROR);
	status = ubus_lookup_id(ctx, argv[0], &id);
	if (status)
		return status;
	status = ubus_invoke(ctx, id, argv[1], msg_buf.head, print_answer, NULL, opt.timeout_s * 1000);
	return status ? call_failed(argc, argv, status) : 0;
}

static int cmd_send(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc < 1 || argc > 2)
		return CLI_USAGE;
	if (!message_from_json(argc == 2 ? argv[1] : NULL))
		return UBUS_STATUS_PARSE_ERROR;
	return ubus_send_event(ctx, argv[0], msg_buf.head);
}

/* ---- listen, subscribe ---- */

/* One line per event or notification: { "NAME": DATA } */
static void print_named(const char *name, struct blob_attr *msg)
{
	char *text = blobmsg_format_json(msg, true);

	printf("{ \"%s\": %s }\n", name, text ? text : "");
	fflush(stdout);
	free(text);
}

static void on_event(struct ubus_context *ctx, struct ubus_event_handler *ev,
		     const char *type, struct blob_attr *msg)
{
	(void) ctx;
	(void) ev;
	print_named(type, msg);
}

static int on_notification(struct ubus_context *ctx, struct ubus_object *obj,
			   struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	(void) ctx;
	(void) obj;
	(void) req;
	print_named(method, msg);
	return 0;
}

static void end_loop(struct uloop_timeout *t)
{
	(void) t;
	uloop_end();
}

/* Runs the event loop until a signal, or for timeout_s seconds when set. */
static void run_loop(struct ubus_context *ctx, int timeout_s)
{
	struct uloop_timeout deadline = { .cb = end_loop };

	uloop_init();
	ubus_add_uloop(ctx);
	if (timeout_s)
		uloop_timeout_set(&deadline, timeout_s * 1000);
	uloop_run();
	uloop_timeout_cancel(&deadline);
	uloop_done();
}

static int registration_failed(const char *name, int status)
{
	if (!opt.simple)
		fprintf(stderr, "Error while registering for event '%s': %s\n", name,
			ubus_strerror(status));
	return -1;
}

static int cmd_listen(struct ubus_context *ctx, int argc, char **argv)
{
	static char *everything[] = { "*" };
	struct ubus_event_handler handler = { .cb = on_event };
	int i, status;

	if (argc == 0) {
		argc = 1;
		argv = everything;
	}
	/* One handler for every pattern: each event is printed once. */
	for (i = 0; i < argc; i++) {
		status = ubus_register_event_handler(ctx, &handler, argv[i]);
		if (status)
			return registration_failed(argv[i], status);
	}
	run_loop(ctx, opt.listen_timeout_s);
	return 0;
}

static int cmd_subscribe(struct ubus_context *ctx, int argc, char **argv)
{
	struct ubus_subscriber sub = { .cb = on_notification };
	int i, status;

	if (argc == 0) {
		if (!opt.simple)
			fprintf(stderr, "You need to specify an object to subscribe to\n");
		return -1;
	}
	status = ubus_register_subscriber(ctx, &sub);
	for (i = 0; i < argc && !status; i++) {
		uint32_t id;

		status = ubus_lookup_id(ctx, argv[i], &id);
		if (!status)
			status = ubus_subscribe(ctx, &sub, id);
	}
	/* As upstream's command does, the message names the first object. */
	if (status)
		return registration_failed(argv[0], status);
	run_loop(ctx, opt.listen_timeout_s);
	return 0;
}

/* ---- wait_for ---- */

struct wait_state {
	struct ubus_event_handler added;
	char **pending;
	int n_pending;
};

/* Strikes path (every time it is named) off the pending list. */
static void object_seen(struct wait_state *w, const char *path)
{
	int i, kept = 0;

	for (i = 0; i < w->n_pending; i++)
		if (strcmp(w->pending[i], path) != 0)
			w->pending[kept++] = w->pending[i];
	w->n_pending = kept;
	if (!kept)
		uloop_end();
}

static void on_object_added(struct ubus_context *ctx, struct ubus_event_handler *ev,
			    const char *type, struct blob_attr *msg)
{
	static const struct blobmsg_policy path_policy = { "path", BLOBMSG_TYPE_STRING };
	struct wait_state *w = container_of(ev, struct wait_state, added);
	struct blob_attr *path;

	(void) ctx;
	if (strcmp(type, "ubus.object.add") != 0)
		return;
	blobmsg_parse(&path_policy, 1, &path, blob_data(msg), blob_len(msg));
	if (path)
		object_seen(w, blobmsg_get_string(path));
}

static void on_listed(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	(void) ctx;
	object_seen(priv, obj->path);
}

static int cmd_wait_for(struct ubus_context *ctx, int argc, char **argv)
{
	struct wait_state w = { .added.cb = on_object_added, .pending = argv, .n_pending = argc };
	struct uloop_timeout deadline = { .cb = end_loop };
	int status;

	if (argc < 1)
		return CLI_USAGE;
	uloop_init();
	ubus_add_uloop(ctx);
	/* Listening first: an object that appears during the look-up is not missed. */
	status = ubus_register_event_handler(ctx, &w.added, "ubus.object.add");
	if (!status)
		status = ubus_lookup(ctx, NULL, on_listed, &w);
	if (status || !w.n_pending)
		return status;
	uloop_timeout_set(&deadline, opt.timeout_s * 1000);
	uloop_run();
	uloop_timeout_cancel(&deadline);
	uloop_done();
	return w.n_pending ? UBUS_STATUS_TIMEOUT : 0;
}

/* ---- monitor ---- */

/* The attributes of a ubus message that a monitor line shows, in this order,
 * under these names; integers, texts, flags (as true/false) and tables. */
static const struct {
	const char *name;
	int type;
} monitor_fields[UBUS_ATTR_MAX] = {
	[UBUS_ATTR_STATUS] = { "status", BLOB_ATTR_INT32 },
	[UBUS_ATTR_OBJPATH] = { "objpath", BLOB_ATTR_STRING },
	[UBUS_ATTR_OBJID] = { "objid", BLOB_ATTR_INT32 },
	[UBUS_ATTR_METHOD] = { "method", BLOB_ATTR_STRING },
	[UBUS_ATTR_OBJTYPE] = { "objtype", BLOB_ATTR_INT32 },
	[UBUS_ATTR_SIGNATURE] = { "signature", BLOB_ATTR_NESTED },
	[UBUS_ATTR_DATA] = { "data", BLOB_ATTR_NESTED },
	[UBUS_ATTR_ACTIVE] = { "active", BLOB_ATTR_INT8 },
	[UBUS_ATTR_NO_REPLY] = { "no_reply", BLOB_ATTR_INT8 },
	[UBUS_ATTR_USER] = { "user", BLOB_ATTR_STRING },
	[UBUS_ATTR_GROUP] = { "group", BLOB_ATTR_STRING },
};

static bool usable_field(struct blob_attr *attr, int type)
{
	size_t len = blob_len(attr);

	switch (type) {
	case BLOB_ATTR_INT32:
		return len == 4;
	case BLOB_ATTR_INT8:
		return len == 1;
	case BLOB_ATTR_STRING:
		return len > 0 && ((const char *) blob_data(attr))[len - 1] == '\0';
	default:
		return true;
	}
}

/* The message attributes as one JSON object (the last of each kind counts). */
static char *monitor_data_json(struct blob_attr *data)
{
	struct blob_attr *field[UBUS_ATTR_MAX] = { NULL };
	struct blob_attr *cur;
	size_t rem;
	int id;

	blob_for_each_attr(cur, data, rem) {
		id = blob_id(cur);
		if (id < UBUS_ATTR_MAX && monitor_fields[id].name &&
		    usable_field(cur, monitor_fields[id].type))
			field[id] = cur;
	}
	blob_buf_init(&msg_buf, 0);
	for (id = 0; id < UBUS_ATTR_MAX; id++) {
		const char *name = monitor_fields[id].name;
		struct blob_attr *v = field[id];

		if (!v)
			continue;
		switch (monitor_fields[id].type) {
		case BLOB_ATTR_INT32:
			blobmsg_add_u32(&msg_buf, name, blob_get_u32(v));
			break;
		case BLOB_ATTR_INT8:
			blobmsg_add_u8(&msg_buf, name, blob_get_u8(v) != 0);
			break;
		case BLOB_ATTR_STRING:
			blobmsg_add_string(&msg_buf, name, blob_get_string(v));
			break;
		default:
			blobmsg_add_field(&msg_buf, BLOBMSG_TYPE_TABLE, name, blob_data(v), blob_len(v));
			break;
		}
	}
	return blobmsg_format_json(msg_buf.head, true);
}

/* "-> CLIENT #PEER          TYPE: {...}": what the daemon sent (->) to or
 * received (<-) from client CLIENT, about peer PEER. */
static void on_monitored(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg)
{
	struct blob_attr *client = NULL, *peer = NULL, *sent = NULL, *type = NULL, *data = NULL;
	struct blob_attr *cur;
	char type_text[16];
	const char *type_name = NULL;
	uint32_t type_code;
	size_t rem;
	char *json;

	(void) ctx;
	(void) seq;
	blob_for_each_attr(cur, msg, rem) {
		switch (blob_id(cur)) {
		case UBUS_MONITOR_CLIENT: client = blob_len(cur) == 4 ? cur : NULL; break;
		case UBUS_MONITOR_PEER: peer = blob_len(cur) == 4 ? cur : NULL; break;
		case UBUS_MONITOR_SEND: sent = blob_len(cur) == 1 ? cur : NULL; break;
		case UBUS_MONITOR_TYPE: type = blob_len(cur) == 4 ? cur : NULL; break;
		case UBUS_MONITOR_DATA: data = cur; break;
		}
	}
	if (!client || !peer || !sent || !type || !data) {
		printf("Invalid monitor msg\n");
		return;
	}
	type_code = blob_get_u32(type);
	if (opt.monitor_mask && type_code < 32 && !(opt.monitor_mask & (1u << type_code)))
		return;
	if (opt.monitor_dir >= 0 && (blob_get_u8(sent) != 0) != opt.monitor_dir)
		return;
	if (type_code < N_MSG_TYPES)
		type_name = msg_type_names[type_code];
	if (!type_name) {
		snprintf(type_text, sizeof(type_text), "%d", (int) type_code);
		type_name = type_text;
	}
	json = monitor_data_json(data);
	printf("%s %08x #%08x %14s: %s\n", blob_get_u8(sent) ? "->" : "<-", blob_get_u32(client),
	       blob_get_u32(peer), type_name, json ? json : "");
	free(json);
	fflush(stdout);
}

static int cmd_monitor(struct ubus_context *ctx, int argc, char **argv)
{
	int status;

	(void) argc;
	(void) argv;
	uloop_init();
	ubus_add_uloop(ctx);
	ctx->monitor_cb = on_monitored;
	status = ubus_monitor_start(ctx);
	if (status)
		return status;
	uloop_run();
	uloop_done();
	ubus_monitor_stop(ctx);
	return 0;
}

static bool add_monitor_type(const char *name)
{
	size_t i;

	for (i = 0; i < N_MSG_TYPES; i++) {
		if (msg_type_names[i] && strcmp(msg_type_names[i], name) == 0) {
			opt.monitor_mask |= 1u << i;
			return true;
		}
	}
	return false;
}

/* ---- command line ---- */

static int usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tthe bus socket to connect to\n"
		" -t <timeout>:\t\ttime-out in seconds of call and wait_for; how long\n"
		"\t\t\tlisten and subscribe run (default: until a signal)\n"
		" -S:\t\t\tplain output for scripts: no messages\n"
		" -v:\t\t\tmore output (list: the methods and their arguments)\n"
		" -m <type>:\t\t(monitor) show messages of this type (repeatable)\n"
		" -M <r|t>\t\t(monitor) show only received or only sent messages\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList the objects\n"
		" - call <path> <method> [<message>]\tCall a method of an object\n"
		" - subscribe <path> [<path>...]\tPrint the notifications of objects\n"
		" - listen [<path>...]\t\t\tPrint the events\n"
		" - send <type> [<message>]\t\tSend an event\n"
		" - wait_for <object> [<object>...]\tWait until the objects are on the bus\n"
		" - monitor\t\t\t\tPrint the bus traffic\n"
		"\n", prog);
	return 1;
}

static const struct {
	const char *name;
	int (*run)(struct ubus_context *ctx, int argc, char **argv);
} commands[] = {
	{ "list", cmd_list },
	{ "call", cmd_call },
	{ "listen", cmd_listen },
	{ "subscribe", cmd_subscribe },
	{ "send", cmd_send },
	{ "wait_for", cmd_wait_for },
	{ "monitor", cmd_monitor },
};

int main(int argc, char **argv)
{
	const char *prog = argv[0];
	struct ubus_context *ctx;
	const char *cmd;
	int result = CLI_USAGE;
	size_t i;
	int c;

	while ((c = getopt(argc, argv, "m:M:vs:t:S")) != -1) {
		switch (c) {
		case 's':
			opt.socket = optarg;
			break;
		case 't':
			opt.timeout_s = opt.listen_timeout_s = atoi(optarg);
			break;
		case 'S':
			opt.simple = true;
			break;
		case 'v':
			opt.verbose++;
			break;
		case 'm':
			if (!add_monitor_type(optarg))
				return usage(prog);
			break;
		case 'M':
			if (optarg[0] != 'r' && optarg[0] != 't')
				return usage(prog);
			opt.monitor_dir = optarg[0] == 't';
			break;
		default:
			return usage(prog);
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1)
		return usage(prog);
	cmd = argv[0];

	ctx = ubus_connect(opt.socket);
	if (!ctx) {
		if (!opt.simple)
			fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}
	for (i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
		if (strcmp(commands[i].name, cmd) == 0) {
			result = commands[i].run(ctx, argc - 1, argv + 1);
			break;
		}
	}
	if (result > 0 && !opt.simple)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(result));
	else if (result == CLI_USAGE)
		usage(prog);
	ubus_free(ctx);
	blob_buf_free(&msg_buf);
	return result;
}
