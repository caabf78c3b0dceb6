/* Constants shared by the bus client library and its users: the default
 * socket path and the pseudo types used in method signatures. */
#ifndef __UBUS_COMMON_H
#define __UBUS_COMMON_H

#include <stdbool.h>

#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
#endif

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
#endif

#define UBUS_SIGNATURE_METHOD	(BLOBMSG_TYPE_LAST + 1)
#define UBUS_SIGNATURE_END	(BLOBMSG_TYPE_LAST + 2)

/* True when s1 and s2 are equal; *len is the length of their common prefix
 * either way. */
static inline bool ubus_strmatch_len(const char *s1, const char *s2, int *len)
{
	int i = 0;

	while (s1[i] && s1[i] == s2[i])
		i++;
	*len = i;
	return s1[i] == s2[i];
}

#endif
