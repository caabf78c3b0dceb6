// The two process-wide logging settings read by every HELP_LOG statement.
#include "help_log.h"

uint16_t unlibvynhelperLogLevel = 5;
uint16_t unlibvynhelperLogType = HELP_LOG_SINK_SYSLOG;
