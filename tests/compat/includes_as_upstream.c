/* Code written against upstream's headers uses what they include: stdio,
 * stdlib, string and errno through blob.h; signal, sys/time and sys/types
 * through uloop.h; unistd and time through utils.h; the comparators through
 * avl-cmp.h. Nothing else is included here. */
#include <libubox/blob.h>
#include <libubox/uloop.h>
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>

int includes_as_upstream(void);

int includes_as_upstream(void)
{
	struct avl_tree tree;
	struct sigaction sa;
	struct timeval tv;
	pid_t self = getpid();
	char *copy = strdup("x");

	avl_init(&tree, avl_strcmp, false, NULL);
	memset(&sa, 0, sizeof(sa));
	gettimeofday(&tv, NULL);
	if (!copy) {
		fprintf(stderr, "%s\n", strerror(errno));
		return EXIT_FAILURE;
	}
	free(copy);
	return self > 0 && time(NULL) > 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
