/* help_objlist.h compiles on its own as strict C99. */
#include "help_objlist.h"

int abi_objlist_alone(void);
int abi_objlist_alone(void)
{
	return (int)sizeof(ObjList) + (int)help_msgFlavour(4);
}
