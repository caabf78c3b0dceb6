/* Shared between the bundled uloop and the bundled client library only;
 * not installed (upstream's uloop has no such thing). */
#ifndef __LIBUBOX_ULOOP_PRIV_H
#define __LIBUBOX_ULOOP_PRIV_H

#include <signal.h>

/* SIGINT/SIGTERM caught by uloop's handlers so far. A synchronous wait of
 * the client library that sees it change ends, as uloop_run does. */
extern volatile sig_atomic_t uloop_priv_end_signals;

#endif
