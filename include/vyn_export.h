/* Export control for libvynhelper: only what carries VYN_EXPORT is visible
 * outside the shared library (it is built with -fvisibility=hidden). */
#ifndef VYN_EXPORT_H
#define VYN_EXPORT_H

/* Marks a function or variable as part of the library's interface. */
#if defined(VYN_BUILDING_LIBRARY)
#define VYN_EXPORT __attribute__((visibility("default")))
#else
#define VYN_EXPORT
#endif

/* Entry points never throw; C++ callers see them as noexcept. */
#ifdef __cplusplus
#define VYN_NOEXCEPT noexcept
#else
#define VYN_NOEXCEPT
#endif

#endif
