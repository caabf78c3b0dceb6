/* libFuzzer target over the bus daemon's framing, validator and dispatcher:
 * four socketless clients take turns feeding chunks of the input. Checked:
 * no crash or leak, and every message the daemon queues passes its own
 * validator (content included; MONITOR copies their own layout) and
 * announces exactly its length. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"
#include "ubusd_fuzz_check.h"

#define N_CLIENTS FUZZ_N_CLIENTS

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static struct ubusd_client *new_client(int i)
{
	struct ubusd_client *cl = ubusd_client_new(-1, 0, 0, "root", "root");

	(void) i;
	if (cl)
		ubusd_send_hello(cl);
	return cl;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubusd_client *clients[N_CLIENTS];
	int i;

	if (size > VYN_FUZZ_MAX_LEN)
		return 0;
	ubusd_id_seed(1);
	for (i = 0; i < N_CLIENTS; i++)
		clients[i] = new_client(i);

	fuzz_run_records(data, size, clients, new_client, NULL);
	ubusd_shutdown();
	if (!list_empty(&ubusd_clients) || !avl_is_empty(&ubusd_objects_by_path))
		abort();
	return 0;
}
