// The two process-wide logging settings read by every HELP_LOG statement, and
// the one writer that every statement which passes its level test calls.
#include "help_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <syslog.h>

#include "internal/no_function_check.h"

uint16_t unlibvynhelperLogLevel = 5;
uint16_t unlibvynhelperLogType = HELP_LOG_SINK_SYSLOG;

namespace {

help_logSink g_sink = nullptr;
void *g_sinkPriv = nullptr;

constexpr char kPrefix[] = "libvynhelper{%s, %d}:";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

struct LevelLook {
    const char *colour;
    const char *name;
};

// HELP_LOG passes one of its four levels; anything else is shown as DEBUG.
LevelLook lookOf(int level) {
    switch (level) {
        case HELP_LOG_CRITICAL: return {HELP_LOG_COLOUR_CRITICAL, "CRITICAL"};
        case HELP_LOG_ERROR: return {HELP_LOG_COLOUR_ERROR, "ERROR"};
        case HELP_LOG_INFO: return {HELP_LOG_COLOUR_INFO, "INFO"};
        default: return {HELP_LOG_COLOUR_DEBUG, "DEBUG"};
    }
}

// One console line: colour, "<dd-mm-YYYY HH:MM:SS> [LEVEL] ", the message,
// the reset sequence, then standard output flushed. The three writes are
// separate, so lines of parallel threads may interleave.
void writeConsole(int level, const char *fmt, va_list ap) {
    const LevelLook look = lookOf(level);
    char line[256] = {};
    char stamp[50] = {};
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%d-%m-%Y %T", &local);
    snprintf(line, sizeof line, "%s<%s> [%s] ", look.colour, stamp, look.name);
    printf("%s", line);
    vprintf(fmt, ap);
    printf("%s", HELP_LOG_RESET);
    fflush(stdout);
}

// The statement split as the sink takes it: function and line from the
// prefix's two arguments, the text after the prefix without its line end. A
// text longer than the stack buffer is formatted again into a block of its
// size; when even that cannot be had, the sink gets it cut. The sink is a
// caller's callback, often C: its call is not checked against C++ function
// types (internal/no_function_check.h).
VYN_NO_FUNCTION_CHECK void writeSink(help_logSink sink, void *priv, int level, const char *fmt, va_list ap) {
    const char *function = nullptr;
    int line = 0;
    if (std::strncmp(fmt, kPrefix, kPrefixLen) == 0) {
        function = va_arg(ap, const char *);
        line = va_arg(ap, int);
        fmt += kPrefixLen;
    }
    char small[512];
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(small, sizeof small, fmt, ap);
    char *text = small;
    char *large = nullptr;
    if (len < 0) {
        small[0] = '\0';
        len = 0;
    } else if (static_cast<size_t>(len) >= sizeof small) {
        large = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
        if (large != nullptr) {
            vsnprintf(large, static_cast<size_t>(len) + 1, fmt, again);
            text = large;
        } else {
            len = static_cast<int>(sizeof small) - 1;
        }
    }
    va_end(again);
    if (len > 0 && text[len - 1] == '\n')
        text[len - 1] = '\0';
    sink(priv, level, function, line, text);
    std::free(large);
}

}  // namespace

void help_setLogSink(help_logSink sink, void *priv) noexcept {
    g_sinkPriv = priv;
    g_sink = sink;
}

void help_logWrite(int level, const char *fmt, ...) noexcept {
    va_list ap;
    if (const help_logSink sink = g_sink) {
        va_start(ap, fmt);
        writeSink(sink, g_sinkPriv, level, fmt, ap);
        va_end(ap);
        return;
    }
    const unsigned type = unlibvynhelperLogType;
    if (type & HELP_LOG_SINK_SYSLOG) {
        va_start(ap, fmt);
        vsyslog(level, fmt, ap);
        va_end(ap);
    }
    if (type & HELP_LOG_SINK_CONSOLE) {
        va_start(ap, fmt);
        writeConsole(level, fmt, ap);
        va_end(ap);
    }
}
