/* Flat parameter lists: name/value pairs without objects, each value
 * travelling as an integer (ParamFlag 0, the text converted as atoi does)
 * or as a string (ParamFlag 1). help_constructBlobMessageFromParamList
 * writes one attribute per pair; help_constructParamListFromBlob reads
 * them back, as a receiver of such a message does (the integers come back
 * as their decimal text with ParamFlag 0). Such a buffer is sent like any
 * other, e.g. with help_sendUbusMessage(&buf, "some.object", "method").
 * Public API only; no bus.
 *
 * Run: build/bin/flat_list (exit status 0 when every step checked out). */
#include <stdio.h>
#include <string.h>

#include <libhelper.h>
#include <libvynhelper.h>

static int failures;

#define CHECK(cond)                                                             \
	do {                                                                    \
		if (!(cond)) {                                                  \
			fprintf(stderr, "flat_list: check failed: %s\n", #cond); \
			failures++;                                             \
		}                                                               \
	} while (0)

static void printPairs(const char *title, ParamList *head)
{
	ParamList *p;

	printf("%s\n", title);
	list_for_each_entry(p, &head->ParamLink, ParamLink)
		printf("  %s = %s (%s)\n", p->ParamName, p->ParamValue, p->ParamFlag ? "string" : "integer");
}

int main(void)
{
	ParamList *out = HELP_CREATE_PARAM(), *in = HELP_CREATE_PARAM(), *p;
	struct blob_buf buf;
	const char *expected[][2] = { { "Uptime", "3600" }, { "Offset", "-5" }, { "Leading", "7" },
				      { "Model", "RT-1" }, { "Serial", "00042" } };
	unsigned i = 0;

	if (out == NULL || in == NULL)
		return 1;
	help_paramListOnly(out, "Uptime", 0, "3600", 0);
	help_paramListOnly(out, "Offset", 0, "-5", 0);
	help_paramListOnly(out, "Leading", 0, "007", 0); /* as an integer: 7 */
	help_paramListOnly(out, "Model", 0, "RT-1", 1);
	help_paramListOnly(out, "Serial", 0, "00042", 1); /* as a string: kept as it is */
	printPairs("flat_list: sent", out);

	memset(&buf, 0, sizeof(buf));
	CHECK(help_constructBlobMessageFromParamList(&buf, out) == 0);
	printf("flat_list: %u bytes\n", (unsigned)blob_raw_len(buf.head));

	/* The receiving side: one record per STRING or INT32 attribute. */
	help_constructParamListFromBlob(buf.head, in);
	printPairs("flat_list: received", in);
	list_for_each_entry(p, &in->ParamLink, ParamLink) {
		CHECK(i < 5);
		if (i >= 5)
			break;
		CHECK(strcmp(p->ParamName, expected[i][0]) == 0);
		CHECK(strcmp(p->ParamValue, expected[i][1]) == 0);
		CHECK(p->ParamFlag == (i >= 3 ? 1u : 0u));
		i++;
	}
	CHECK(i == 5);

	blob_buf_free(&buf);
	help_delParam(out, HELP_DELPARAM_ALL);
	help_delParam(in, HELP_DELPARAM_ALL);
	if (failures == 0)
		printf("flat_list: all checks passed\n");
	return failures == 0 ? 0 : 1;
}
