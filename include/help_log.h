/* The logging statement HELP_LOG and its two process-wide settings.
 *
 * A statement of level L is written only when unlibvynhelperLogLevel >= L;
 * then to syslog (priority L) when bit 0 of unlibvynhelperLogType is set, and
 * as a coloured, time-stamped line on standard output when bit 1 is set. Both
 * settings are read afresh at every statement; a suppressed statement formats
 * nothing. A daemon may route the lines to its own logger instead
 * (help_setLogSink). Message formats carry their own "libvynhelper{%s, %d}:"
 * prefix and pass the function name and source line as their first two
 * arguments:
 *
 *     HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", __func__, __LINE__);
 *
 * Levels: CRITICAL 2, ERROR 3, INFO 6, DEBUG 7 (the syslog severities). */
#ifndef HELP_LOG_H
#define HELP_LOG_H

/* Kept for callers that take these declarations from here. */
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

/* A daemon's own logger for the library's lines (help_setLogSink): called
 * for every statement that unlibvynhelperLogLevel lets through, with the
 * statement's level (HELP_LOG_CRITICAL ... HELP_LOG_DEBUG), the function
 * and source line of its "libvynhelper{%s, %d}:" prefix, and the message
 * text after that prefix without its line end. A statement whose format has
 * no such prefix arrives with function NULL, line 0 and the whole text. The
 * text is valid only during the call. priv is the pointer given with the
 * sink. */
typedef void (*help_logSink)(void *priv, int level, const char *function, int line, const char *text);

/* Routes the library's log lines to sink (with priv) instead of syslog and
 * the console; unlibvynhelperLogType is then not read. NULL restores those
 * default sinks. The level test stays unlibvynhelperLogLevel's. Set it
 * while no other thread logs through the library (the sink and priv are
 * two plain words). */
VYN_EXPORT void help_setLogSink(help_logSink sink, void *priv) VYN_NOEXCEPT;

/* Writes one statement that passed the level test of HELP_LOG: to the sink
 * of help_setLogSink, else to syslog (priority level) when bit 0 of
 * unlibvynhelperLogType is set and as a console line when bit 1 is set:
 * colour, "<dd-mm-YYYY HH:MM:SS> [LEVEL] ", the message, the reset
 * sequence, then standard output flushed. Called by HELP_LOG only. */
VYN_EXPORT void help_logWrite(int level, const char *fmt, ...) VYN_NOEXCEPT
	__attribute__((format(printf, 2, 3)));

/* Writes one statement of level lvl (CRITICAL, ERROR, INFO or DEBUG) when
 * unlibvynhelperLogLevel lets the level through: one comparison, and
 * nothing formatted or evaluated when it does not; the rest are printf
 * arguments. */
#define HELP_LOG(lvl, ...)                                              \
	do {                                                            \
		if (unlibvynhelperLogLevel >= HELP_LOG_##lvl)           \
			help_logWrite(HELP_LOG_##lvl, __VA_ARGS__);     \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif
