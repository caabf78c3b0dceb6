/* Random ids of clients, objects and types (>= UBUS_SYSTEM_OBJECT_MAX,
 * unique across all of them) and the hash tables that find them. */
#include <fcntl.h>
#include <unistd.h>

#include "ubusd.h"

/* Draws random 32-bit ids and files each in a hash table of its kind, so that an id from a message
   can be turned back into its entry. Numbers come from /dev/urandom, or from a reproducible
   generator once ubusd_id_seed has been called. The entries are embedded in their owners, so
   ubusd_id_free only unlinks. */
#define ID_BUCKETS 1024

static struct list_head id_tables[__UBUSD_ID_KIND_LAST][ID_BUCKETS];
static bool id_tables_ready;
static int urandom_fd = -1;
static bool id_seeded;
static uint64_t id_state;

static void id_tables_init(void)
{
	int k, i;

	if (id_tables_ready)
		return;
	for (k = 0; k < __UBUSD_ID_KIND_LAST; k++)
		for (i = 0; i < ID_BUCKETS; i++)
			INIT_LIST_HEAD(&id_tables[k][i]);
	id_tables_ready = true;
}

void ubusd_id_init(void)
{
	id_tables_init();
	if (urandom_fd < 0 && !id_seeded)
		urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
}

void ubusd_id_seed(uint64_t seed)
{
	id_tables_init();
	id_seeded = true;
	/* State 0 would make the xorshift steps return 0 forever, so a zero seed is replaced. */
	id_state = seed ? seed : 0x9e3779b97f4a7c15ULL;
}

static bool random_u32(uint32_t *out)
{
	if (!id_seeded) {
		if (urandom_fd >= 0 && read(urandom_fd, out, sizeof(*out)) == sizeof(*out))
			return true;
		return false;
	}
	/* xorshift64*: reproducible runs under the fuzzer */
	id_state ^= id_state >> 12;
	id_state ^= id_state << 25;
	id_state ^= id_state >> 27;
	*out = (uint32_t) ((id_state * 0x2545f4914f6cdd1dULL) >> 32);
	return true;
}

static struct list_head *bucket(enum ubusd_id_kind kind, uint32_t id)
{
	return &id_tables[kind][(id ^ (id >> 10) ^ (id >> 20)) % ID_BUCKETS];
}

struct ubusd_id *ubusd_id_find(enum ubusd_id_kind kind, uint32_t id)
{
	struct ubusd_id *e;

	if (!id_tables_ready)
		return NULL;
	list_for_each_entry(e, bucket(kind, id), hash)
		if (e->id == id)
			return e;
	return NULL;
}

bool ubusd_id_alloc(struct ubusd_id *id, enum ubusd_id_kind kind)
{
	int tries, k;

	id_tables_init();
	/* Gives up after 64 draws, so a caller must expect failure; a low or taken number uses up a
	   try as well. */
	for (tries = 0; tries < 64; tries++) {
		uint32_t v;
		bool used = false;

		if (!random_u32(&v))
			return false;
		if (v < UBUS_SYSTEM_OBJECT_MAX)
			continue;
		for (k = 0; k < __UBUSD_ID_KIND_LAST && !used; k++)
			used = ubusd_id_find(k, v) != NULL;
		if (used)
			continue;
		id->id = v;
		list_add(&id->hash, bucket(kind, v));
		return true;
	}
	return false;
}

/* Must run before the memory holding the id is released, as the table links point into it. */
void ubusd_id_free(struct ubusd_id *id)
{
	list_del(&id->hash);
}
