/* Access control for clients that are not root: JSON rule files from the
 * ACL directory, read at start and on SIGHUP, and the decisions the daemon
 * asks for (access, publish, subscribe, listen, send). Root is never
 * checked. A file that cannot be used is reported on standard error and
 * grants nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <json-c/json.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include "ubusd.h"

/* Supplementary groups read from /proc when the client connected. */
#define ACL_MAX_GROUPS 64
/* Larger rule files are refused as broken. */
#define ACL_MAX_FILE (1024 * 1024)

/* Supplementary groups of one client in a single allocation, with n_groups giving the used length
   of groups. A client with no such groups, or whose groups could not be read, has a NULL creds
   pointer instead of an empty struct. */
struct ubusd_acl_creds {
	int n_groups;
	gid_t groups[];
};

/* Whose rule it is: a user's uid or a group's gid. An unknown name
 * matches nobody. */
struct acl_owner {
	/* One reference per rule, plus one that add_file_rules holds while it reads the file. */
	int refcount;
	bool is_group;
	/* Needed because uid and gid are 0 for an unknown name, and without this flag an unknown group
	   would match clients whose gid is 0. */
	bool known;
	uid_t uid;
	gid_t gid;
	char name[];		/* as spelled in the file */
};

struct acl_rule {
	struct list_head list;
	enum ubusd_acl_kind kind;
	struct acl_owner *owner;
	char *pattern;
	/* For a prefix rule this leaves out the trailing '*', although pattern still contains it. */
	size_t len;		/* bytes to compare */
	bool prefix;
	/* access rules */
	char **methods;
	size_t n_methods;
	/* A counted reference, so the object outlives the parsed file it came from. NULL when the
	   entry has no "acl" member. */
	struct json_object *acl;	/* opaque, returned by the query */
};

/* Rules of all loaded files in load order. Rules only ever grant, so the order cannot change a
   decision, only the order of the query answer. */
static LIST_HEAD(rules);
uint32_t ubusd_acl_seq;

/* JSON member names by kind. add_file_rules looks up these strings for the kinds after access, so
   a new kind needs its key here or a NULL key reaches the lookup. */
static const char *const kind_keys[__UBUSD_ACL_KIND_LAST] = {
	[UBUSD_ACL_ACCESS] = "access",
	[UBUSD_ACL_PUBLISH] = "publish",
	[UBUSD_ACL_SUBSCRIBE] = "subscribe",
	[UBUSD_ACL_LISTEN] = "listen",
	[UBUSD_ACL_SEND] = "send",
};

/* Any failure here leaves creds unset, and the client is then matched by its uid and primary gid
   alone. Groups can only add rights, so losing them never grants more. */
void ubusd_acl_client_init(struct ubusd_client *cl, pid_t pid)
{
	char path[64], line[1024];
	gid_t groups[ACL_MAX_GROUPS];
	int n = 0;
	FILE *f;

	snprintf(path, sizeof(path), "/proc/%d/status", (int) pid);
	f = fopen(path, "re");
	if (!f)
		return;
	while (fgets(line, sizeof(line), f)) {
		char *p = line + 7, *end;

		if (strncmp(line, "Groups:", 7) != 0)
			continue;
		/* strtoul skips the blanks between numbers and leaves end at p when none is left.
		   "Groups:" followed by "4 24 27" stores three entries and stops at the newline. Groups
		   past ACL_MAX_GROUPS are dropped. */
		while (n < ACL_MAX_GROUPS) {
			unsigned long g = strtoul(p, &end, 10);

			if (end == p)
				break;
			groups[n++] = (gid_t) g;
			p = end;
		}
		break;
	}
	fclose(f);
	if (!n)
		return;
	cl->creds = malloc(sizeof(*cl->creds) + (size_t) n * sizeof(gid_t));
	if (!cl->creds)
		return;
	cl->creds->n_groups = n;
	memcpy(cl->creds->groups, groups, (size_t) n * sizeof(gid_t));
}

void ubusd_acl_client_free(struct ubusd_client *cl)
{
	free(cl->creds);
	cl->creds = NULL;
}

/* A user rule compares the uid only. A group rule accepts the primary gid first and then any
   supplementary group from creds. */
static bool owner_matches(const struct acl_owner *o, const struct ubusd_client *cl)
{
	int i;

	if (!o->known)
		return false;
	if (!o->is_group)
		return o->uid == cl->uid;
	if (o->gid == cl->gid)
		return true;
	for (i = 0; cl->creds && i < cl->creds->n_groups; i++)
		if (cl->creds->groups[i] == o->gid)
			return true;
	return false;
}

/* The pattern "network.*" has len 8, so "network.lan" matches and "network" does not. A lone "*"
   has len 0 and matches every name. A '*' anywhere but at the end is compared literally. */
static bool pattern_matches(const struct acl_rule *r, const char *name)
{
	if (r->prefix)
		return strncmp(name, r->pattern, r->len) == 0;
	return strcmp(name, r->pattern) == 0;
}

/* A NULL method is granted only by a "*" entry. A rule with an empty method list allows nothing. */
static bool method_allowed(const struct acl_rule *r, const char *method)
{
	size_t i;

	for (i = 0; i < r->n_methods; i++)
		if (strcmp(r->methods[i], "*") == 0 || (method && strcmp(r->methods[i], method) == 0))
			return true;
	return false;
}

/* The first rule that grants ends the search. A rule that fits the name and owner but not the
   method does not refuse: the walk goes on, so the methods of several rules add up. With no
   fitting rule the answer is no. */
bool ubusd_acl_allowed(const struct ubusd_client *cl, enum ubusd_acl_kind kind,
		       const char *name, const char *method)
{
	struct acl_rule *r;

	if (cl->uid == 0)
		return true;
	list_for_each_entry(r, &rules, list) {
		if (r->kind != kind || !pattern_matches(r, name) || !owner_matches(r->owner, cl))
			continue;
		if (kind != UBUSD_ACL_ACCESS || method_allowed(r, method))
			return true;
	}
	return false;
}

/* Gives the part of an object's signature that the client may see; false means the object is to be
   hidden, or memory ran out. *owned stays NULL when *sig points into the object's own signature.
   Otherwise it holds the new buffer that *sig points into, which the caller must release after
   use. */
bool ubusd_acl_signature(const struct ubusd_client *cl, const struct ubusd_object *obj,
			 const struct blob_attr **sig, struct ubusd_msgbuf **owned)
{
	const struct blob_attr *full = ubusd_msgbuf_body(obj->type->signature);
	struct blob_attr *m;
	size_t rem, keep = 0, total = 0, pos;
	struct ubusd_msgbuf *mb;
	uint32_t word;

	*sig = full;
	*owned = NULL;
	if (cl->uid == 0)
		return true;
	rem = blob_len(full);
	/* The first pass only measures. With methods of 24 and 32 padded bytes and only the second
	   allowed, keep is 32 and the new buffer gets 36 bytes: a 4-byte attribute header and the
	   method at offset 4. */
	__blob_for_each_attr(m, blob_data(full), rem) {
		total++;
		if (ubusd_acl_allowed(cl, UBUSD_ACL_ACCESS, obj->path, blobmsg_name(m)))
			keep += blob_pad_len(m);
	}
	if (!total)
		return true;	/* no methods: always listed */
	if (!keep)
		return false;
	/* Everything is allowed, so the shared signature serves without a copy. */
	if (keep == blob_len(full))
		return true;

	mb = ubusd_msgbuf_new(sizeof(struct blob_attr) + keep);
	if (!mb)
		return false;
	word = cpu_to_be32(((uint32_t) UBUS_ATTR_SIGNATURE << BLOB_ATTR_ID_SHIFT) |
			   (uint32_t) mb->len);
	memcpy(mb->data, &word, sizeof(word));
	pos = sizeof(struct blob_attr);
	rem = blob_len(full);
	/* Must apply the same test as the first pass, since the buffer has room for exactly keep
	   bytes. */
	__blob_for_each_attr(m, blob_data(full), rem) {
		if (!ubusd_acl_allowed(cl, UBUSD_ACL_ACCESS, obj->path, blobmsg_name(m)))
			continue;
		memcpy(mb->data + pos, m, blob_pad_len(m));
		pos += blob_pad_len(m);
	}
	*sig = ubusd_msgbuf_body(mb);
	*owned = mb;
	return true;
}

static void owner_unref(struct acl_owner *o)
{
	if (o && --o->refcount == 0)
		free(o);
}

/* The rule must be linked in a list, as it is unlinked here. Freeing an owner's last rule frees
   the owner too. */
static void rule_free(struct acl_rule *r)
{
	size_t i;

	list_del(&r->list);
	for (i = 0; i < r->n_methods; i++)
		free(r->methods[i]);
	free(r->methods);
	json_object_put(r->acl);
	free(r->pattern);
	owner_unref(r->owner);
	free(r);
}

static void free_rules(struct list_head *list)
{
	while (!list_empty(list))
		rule_free(list_first_entry(list, struct acl_rule, list));
}

void ubusd_acl_clear(void)
{
	free_rules(&rules);
}

/* The name is resolved once, at load time, so an account created later is recognised only after a
   reload. The caller gets the first reference. */
static struct acl_owner *owner_new(const char *name, bool is_group)
{
	struct acl_owner *o = calloc(1, sizeof(*o) + strlen(name) + 1);

	if (!o)
		return NULL;
	o->refcount = 1;
	o->is_group = is_group;
	strcpy(o->name, name);
	if (is_group) {
		struct group *gr = getgrnam(name);

		o->known = gr != NULL;
		o->gid = gr ? gr->gr_gid : 0;
	} else {
		struct passwd *pw = getpwnam(name);

		o->known = pw != NULL;
		o->uid = pw ? pw->pw_uid : 0;
	}
	return o;
}

/* Appends a rule of kind for pattern; false only when memory ran out. */
static struct acl_rule *rule_add(struct list_head *list, struct acl_owner *o,
				 enum ubusd_acl_kind kind, const char *pattern, bool *ok)
{
	struct acl_rule *r;
	size_t len = strlen(pattern);

	/* Returns NULL with ok untouched, so callers must tell a skipped pattern from a failure by ok,
	   not by the result. It also keeps pattern[len - 1] below in bounds. */
	if (!len)
		return NULL;	/* an empty pattern is ignored */
	r = calloc(1, sizeof(*r));
	if (!r || !(r->pattern = strdup(pattern))) {
		free(r);
		*ok = false;
		return NULL;
	}
	r->kind = kind;
	r->owner = o;
	o->refcount++;
	r->len = len;
	if (pattern[len - 1] == '*') {
		r->prefix = true;
		r->len--;
	}
	list_add_tail(&r->list, list);
	return r;
}

/* A member of the wrong type counts as absent, so a "methods" string in place of an array is
   ignored. */
static struct json_object *member(struct json_object *obj, const char *key, json_type type)
{
	struct json_object *v;

	if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, type))
		return NULL;
	return v;
}

/* n_methods grows only after a successful copy, so rule_free can clean up a half-filled rule. For
   ["get", 5, "set"] it ends at 2, with no gap for the number. */
static bool add_methods(struct acl_rule *r, struct json_object *methods)
{
	size_t i, n = json_object_array_length(methods);

	/* calloc of zero elements may return NULL, which would look like a failure. */
	r->methods = calloc(n ? n : 1, sizeof(*r->methods));
	if (!r->methods)
		return false;
	for (i = 0; i < n; i++) {
		struct json_object *m = json_object_array_get_idx(methods, i);

		if (!json_object_is_type(m, json_type_string))
			continue;
		r->methods[r->n_methods] = strdup(json_object_get_string(m));
		if (!r->methods[r->n_methods])
			return false;
		r->n_methods++;
	}
	return true;
}

static bool add_access(struct list_head *list, struct acl_owner *o, struct json_object *access)
{
	bool ok = true;

	json_object_object_foreach(access, pattern, entry) {
		struct json_object *methods, *acl;
		struct acl_rule *r;

		if (!json_object_is_type(entry, json_type_object))
			continue;
		methods = member(entry, "methods", json_type_array);
		acl = member(entry, "acl", json_type_object);
		/* An entry with only "tags" still becomes a rule, but without methods it allows no call
		   and without "acl" it is left out of query answers. */
		if (!methods && !acl && !member(entry, "tags", json_type_array))
			continue;
		r = rule_add(list, o, UBUSD_ACL_ACCESS, pattern, &ok);
		if (!r)
			continue;
		if (methods && !add_methods(r, methods))
			ok = false;
		/* Takes an own reference, because the caller releases the whole document after loading. */
		if (acl)
			r->acl = json_object_get(acl);
	}
	return ok;
}

static bool add_patterns(struct list_head *list, struct acl_owner *o, enum ubusd_acl_kind kind,
			 struct json_object *array)
{
	size_t i, n = json_object_array_length(array);
	bool ok = true;

	for (i = 0; i < n; i++) {
		struct json_object *p = json_object_array_get_idx(array, i);

		if (json_object_is_type(p, json_type_string))
			rule_add(list, o, kind, json_object_get_string(p), &ok);
	}
	return ok;
}

/* Rules of one parsed file into list; false when memory ran out. */
static bool add_file_rules(struct list_head *list, const char *name, struct json_object *root)
{
	struct json_object *user = member(root, "user", json_type_string);
	struct json_object *group = member(root, "group", json_type_string);
	struct json_object *v;
	struct acl_owner *o;
	bool ok = true;
	int k;

	if (!user && !group) {
		fprintf(stderr, "ubusd: ACL file %s names no user or group, ignored\n", name);
		return true;
	}
	/* When both members are present the user wins and the group is not used. */
	o = owner_new(json_object_get_string(user ? user : group), !user);
	if (!o)
		return false;
	if (!o->known)
		fprintf(stderr, "ubusd: ACL file %s: unknown %s '%s', its rules match nobody\n",
			name, o->is_group ? "group" : "user", o->name);
	if ((v = member(root, "access", json_type_object)))
		ok = add_access(list, o, v);
	/* Access is handled above because its value is an object keyed by pattern, while the other
	   kinds hold plain arrays of patterns. */
	for (k = UBUSD_ACL_PUBLISH; k < __UBUSD_ACL_KIND_LAST && ok; k++)
		if ((v = member(root, kind_keys[k], json_type_array)))
			ok = add_patterns(list, o, (enum ubusd_acl_kind) k, v);
	/* Drops the loader's own reference; if no rule was added, this frees the owner. */
	owner_unref(o);
	return ok;
}

bool ubusd_acl_load_text(const char *name, const char *text, size_t len)
{
	struct json_tokener *tok;
	struct json_object *root;
	/* Rules gather here first and join the global list only when the whole file succeeded, so
	   running out of memory halfway leaves none of its rules active. */
	LIST_HEAD(file_rules);
	bool ok;

	if (len > ACL_MAX_FILE || len > (size_t) INT32_MAX) {
		fprintf(stderr, "ubusd: failed to parse ACL file %s: too large\n", name);
		return false;
	}
	tok = json_tokener_new();
	if (!tok)
		return false;
	root = json_tokener_parse_ex(tok, text, (int) len);
	/* the whole text must be one document: no trailing bytes, no NULs */
	if (root && (json_tokener_get_error(tok) != json_tokener_success ||
		     tok->char_offset != (int) len)) {
		size_t i;

		for (i = (size_t) tok->char_offset; i < len; i++)
			if (!strchr(" \t\r\n", text[i]))
				break;
		if (i < len) {
			json_object_put(root);
			root = NULL;
		}
	}
	json_tokener_free(tok);
	if (!root || !json_object_is_type(root, json_type_object)) {
		fprintf(stderr, "ubusd: failed to parse ACL file %s\n", name);
		json_object_put(root);
		return false;
	}
	ok = add_file_rules(&file_rules, name, root);
	json_object_put(root);
	if (!ok) {
		fprintf(stderr, "ubusd: ACL file %s: out of memory, ignored\n", name);
		free_rules(&file_rules);
		return false;
	}
	list_splice_tail(&file_rules, &rules);
	return true;
}

static void load_file(const char *path)
{
	struct stat st;
	char *text;
	size_t got = 0;
	FILE *f;

	if (stat(path, &st) < 0 || !S_ISREG(st.st_mode))
		return;
	if (st.st_uid != 0 || st.st_gid != 0) {
		fprintf(stderr, "ubusd: ACL file %s has wrong owner\n", path);
		return;
	}
	/* Mode 0644 passes; 0664 is refused for the group write bit and 0755 for execute by others. */
	if (st.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH)) {
		fprintf(stderr, "ubusd: ACL file %s has wrong permissions\n", path);
		return;
	}
	if (st.st_size > ACL_MAX_FILE) {
		fprintf(stderr, "ubusd: failed to parse ACL file %s: too large\n", path);
		return;
	}
	f = fopen(path, "re");
	/* The extra byte reveals a file that grew after stat: reading more than st_size bytes counts
	   as a failed read. */
	text = malloc((size_t) st.st_size + 1);
	if (f && text)
		got = fread(text, 1, (size_t) st.st_size + 1, f);
	if (!f || !text || ferror(f) || got > (size_t) st.st_size)
		fprintf(stderr, "ubusd: failed to read ACL file %s\n", path);
	else
		ubusd_acl_load_text(path, text, got);
	free(text);
	if (f)
		fclose(f);
}

static void raise_sequence_event(void)
{
	struct blob_buf b;

	/* Zeroed first so that blob_buf_free is valid even when the init fails. */
	memset(&b, 0, sizeof(b));
	if (blob_buf_init(&b, 0) == 0 && blobmsg_add_u32(&b, "sequence", ubusd_acl_seq) == 0)
		ubusd_event_raise("ubus.acl.sequence", blob_data(b.head), blob_len(b.head));
	blob_buf_free(&b);
}

void ubusd_acl_load(const char *dir)
{
	/* Taken before the clear, as the answer is lost afterwards. */
	bool had_rules = !list_empty(&rules);
	char *pattern = NULL;
	glob_t g;
	size_t i;
	int r;

	/* A reload replaces everything, also with nothing: a deleted file or
	 * an emptied directory revokes what it granted. */
	ubusd_acl_clear();
	if (asprintf(&pattern, "%s/*.json", dir) < 0)
		return;
	memset(&g, 0, sizeof(g));
	r = glob(pattern, 0, NULL, &g);
	free(pattern);
	if (r == 0)
		for (i = 0; i < g.gl_pathc; i++)
			load_file(g.gl_pathv[i]);
	/* When no file matches and there were no rules before, nothing changed and the sequence stays.
	   When the last file was removed, had_rules still makes it advance, so listeners learn of the
	   loss. */
	if (r == 0 || had_rules) {
		ubusd_acl_seq++;
		raise_sequence_event();
	}
	globfree(&g);
}

/* One element of the query answer per (caller's object, access rule with
 * an "acl" member whose pattern matches the object's path). */
static bool query_object(struct blob_buf *b, const struct ubusd_object *obj)
{
	struct acl_rule *r;

	list_for_each_entry(r, &rules, list) {
		void *t;

		if (r->kind != UBUSD_ACL_ACCESS || !r->acl || !pattern_matches(r, obj->path))
			continue;
		t = blobmsg_open_table(b, NULL);
		if (!t || blobmsg_add_string(b, "obj", obj->path) < 0 ||
		    blobmsg_add_string(b, r->owner->is_group ? "group" : "user", r->owner->name) < 0 ||
		    !blobmsg_add_json_element(b, "acl", r->acl))
			return false;
		blobmsg_close_table(b, t);
	}
	return true;
}

void ubusd_acl_query(struct ubusd_client *cl, uint16_t seq, uint32_t peer,
		     struct ubusd_parsed *p)
{
	struct ubusd_object *obj;
	struct ubusd_builder bld;
	struct ubusd_msgbuf *mb;
	struct blob_buf b;
	void *arr;
	bool ok;

	if (strcmp(blob_get_string(p->tb[UBUS_ATTR_METHOD]), "query") != 0) {
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_INVALID_COMMAND);
		return;
	}
	memset(&b, 0, sizeof(b));
	ok = blob_buf_init(&b, 0) == 0 && blobmsg_add_u32(&b, "seq", ubusd_acl_seq) == 0;
	arr = ok ? blobmsg_open_array(&b, "acl") : NULL;
	/* arr is also NULL when an earlier step failed, so this one test covers both. */
	ok = arr != NULL;
	/* the caller's objects, most recently added first */
	list_for_each_entry_reverse(obj, &cl->objects, client_list)
		if (ok && obj->path)
			ok = query_object(&b, obj);
	if (ok)
		blobmsg_close_array(&b, arr);

	ubusd_builder_init(&bld);
	ubusd_builder_put_u32(&bld, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_ACL);
	if (ok)
		ubusd_builder_put(&bld, UBUS_ATTR_DATA, blob_data(b.head), blob_len(b.head));
	blob_buf_free(&b);
	mb = ubusd_builder_finish(&bld);
	/* A message can exist although ok is false, as the object id alone makes one. It is released
	   and only the status goes out, so the client never sees a partial list. */
	if (!ok || !mb) {
		ubusd_msgbuf_unref(mb);
		ubusd_send_status(cl, seq, peer, UBUS_STATUS_NO_MEMORY);
		return;
	}
	ubusd_send(cl, UBUS_MSG_DATA, seq, peer, mb);
	ubusd_msgbuf_unref(mb);
	ubusd_send_status(cl, seq, peer, UBUS_STATUS_OK);
}
