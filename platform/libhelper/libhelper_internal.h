/* Shared by the units of libhelper: diagnostics and text copying. */
#ifndef LIBHELPER_INTERNAL_H
#define LIBHELPER_INTERNAL_H

#include <stddef.h>

/* Logs an error of the named operation to syslog. */
void helper_logError(const char *func, const char *what) __attribute__((visibility("hidden")));

#endif
