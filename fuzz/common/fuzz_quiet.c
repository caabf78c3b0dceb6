/* Linked into every fuzz target: the code under test writes notices and
 * unused integers to standard output and log lines to stderr, which on a
 * terminal or in a log costs more than the input's handling. Both go to
 * /dev/null from the start, whatever flags the runner gives. libFuzzer's own
 * lines and the sanitizers' reports still reach the real stderr: libFuzzer
 * took its copy of the stderr stream before this runs, and the sanitizers
 * write to file descriptor 2 directly. VYN_FUZZ_VERBOSE=1 keeps the output,
 * for a look at what an input makes the code say. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int LLVMFuzzerInitialize(int *argc, char ***argv);

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	const char *verbose = getenv("VYN_FUZZ_VERBOSE");
	FILE *sink;
	int null;

	(void) argc;
	(void) argv;
	if (verbose && *verbose && *verbose != '0')
		return 0;
	null = open("/dev/null", O_WRONLY);
	if (null >= 0) {
		fflush(stdout);
		dup2(null, STDOUT_FILENO);
		close(null);
	}
	sink = fopen("/dev/null", "w");
	if (sink)
		stderr = sink;
	return 0;
}
