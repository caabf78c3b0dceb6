/* uloop.h in ISO C99 without POSIX declarations: struct uloop_signal's
 * struct sigaction is undeclared, as with upstream's header. */
#include <libubox/uloop.h>
