/* libvynhelper.h compiles on its own in C99 with POSIX declarations. */
#include "libvynhelper.h"

int abi_vynhelper_alone(void);
int abi_vynhelper_alone(void)
{
	return (int)sizeof(DataModStat) + VYN_STATUS_TIMEOUT;
}
