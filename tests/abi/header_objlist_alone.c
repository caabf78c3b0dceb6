/* help_objlist.h compiles on its own in C99 with POSIX declarations. */
#include "help_objlist.h"

int abi_objlist_alone(void);
int abi_objlist_alone(void)
{
	return (int)sizeof(ObjList) + (int)help_msgFlavour(4);
}
