/* The logging statement HELP_LOG and its two process-wide settings.
 *
 * A statement of level L is written only when unlibvynhelperLogLevel >= L;
 * then to syslog (priority L) when bit 0 of unlibvynhelperLogType is set, and
 * as a coloured, time-stamped line on standard output when bit 1 is set. Both
 * settings are read afresh at every statement; a suppressed statement formats
 * nothing. Message formats carry their own "libvynhelper{%s, %d}:" prefix and
 * pass the function name and source line as their first two arguments:
 *
 *     HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", __func__, __LINE__);
 *
 * Levels: CRITICAL 2, ERROR 3, INFO 6, DEBUG 7 (the syslog severities). */
#ifndef HELP_LOG_H
#define HELP_LOG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "vyn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Threshold of the statements written; 5 at load (CRITICAL and ERROR). */
VYN_EXPORT extern uint16_t unlibvynhelperLogLevel;
/* Sink mask: bit 0 syslog, bit 1 standard output; 1 at load. */
VYN_EXPORT extern uint16_t unlibvynhelperLogType;

/* The levels, as syslog priorities. */
#define HELP_LOG_CRITICAL 2 /* LOG_CRIT */
#define HELP_LOG_ERROR 3    /* LOG_ERR */
#define HELP_LOG_INFO 6     /* LOG_INFO */
#define HELP_LOG_DEBUG 7    /* LOG_DEBUG */

/* Console colours per level (ANSI sequences) and the reset that ends a line. */
#define HELP_LOG_COLOUR_CRITICAL "\033[31m"
#define HELP_LOG_COLOUR_ERROR "\033[38;5;214m" /* orange */
#define HELP_LOG_COLOUR_INFO "\033[0m"
#define HELP_LOG_COLOUR_DEBUG "\033[0m"
#define HELP_LOG_RESET "\033[0m"

/* Bits of unlibvynhelperLogType. */
#define HELP_LOG_SINK_SYSLOG 1u  /* syslog(3), with the level as priority */
#define HELP_LOG_SINK_CONSOLE 2u /* coloured, time-stamped lines on standard output */

/* Writes one console line: colour, "<dd-mm-YYYY HH:MM:SS> [LEVEL] ", the
 * message, the reset sequence; then flushes standard output. Used only by
 * HELP_LOG. */
static inline void help_logConsole(const char *colour, const char *level, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

static inline void help_logConsole(const char *colour, const char *level, const char *fmt, ...)
{
	char line[256];
	char stamp[50];
	time_t now;
#if defined(_POSIX_C_SOURCE) || defined(_DEFAULT_SOURCE)
	struct tm tm_now;
#endif
	struct tm *local;
	va_list ap;

	memset(line, 0, sizeof(line));
	memset(stamp, 0, sizeof(stamp));
	now = time(NULL);
#if defined(_POSIX_C_SOURCE) || defined(_DEFAULT_SOURCE)
	local = localtime_r(&now, &tm_now);
#else
	local = localtime(&now); /* strict C99 has no localtime_r */
#endif
	if (local != NULL)
		strftime(stamp, sizeof(stamp), "%d-%m-%Y %T", local);
	snprintf(line, sizeof(line), "%s<%s> [%s] ", colour, stamp, level);

	printf("%s", line);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("%s", HELP_LOG_RESET);
	fflush(stdout);
}

/* Writes one statement of level lvl (CRITICAL, ERROR, INFO or DEBUG) to the
 * sinks that unlibvynhelperLogType selects, when unlibvynhelperLogLevel lets
 * the level through; the rest are printf arguments. */
#define HELP_LOG(lvl, ...)                                                              \
	do {                                                                            \
		if (unlibvynhelperLogLevel >= HELP_LOG_##lvl) {                         \
			if (unlibvynhelperLogType & HELP_LOG_SINK_SYSLOG)                \
				syslog(HELP_LOG_##lvl, __VA_ARGS__);                    \
			if (unlibvynhelperLogType & HELP_LOG_SINK_CONSOLE)               \
				help_logConsole(HELP_LOG_COLOUR_##lvl, #lvl, __VA_ARGS__); \
		}                                                                       \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif
