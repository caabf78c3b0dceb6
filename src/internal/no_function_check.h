// Clang's check of calls through function pointers (-fsanitize=function)
// needs its C++ runtime in every program that links the sanitized library,
// C programs included. A call of a caller's C callback is marked with this
// to leave the check out there.
#pragma once

#if defined(__clang__)
#define VYN_NO_FUNCTION_CHECK __attribute__((no_sanitize("function")))
#else
#define VYN_NO_FUNCTION_CHECK
#endif
