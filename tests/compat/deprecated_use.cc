// Calls what upstream declares deprecated; the compat_deprecations test
// expects the compiler to say so (the file is compiled by that test only).
#include <libubox/uloop.h>

int remaining(struct uloop_timeout *t) { return uloop_timeout_remaining(t); }
