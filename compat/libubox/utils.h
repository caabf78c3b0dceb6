/* Small helpers shared by the libubox compat headers: array size, packing,
 * container_of, byte-order conversion and calloc_a. Not here (upstream has
 * them, in its utils.c and base64.c): b64_encode/b64_decode, cbuf_alloc and
 * mkdir_p. */
#ifndef __LIBUBOX_UTILS_H
#define __LIBUBOX_UTILS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/time.h>
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include <unistd.h>
#include <time.h>
#include <byteswap.h>
#include <endian.h>

/*
 * calloc_a(len, [void **addr, size_t addr_len, ...]): one zeroed allocation
 * holding a first object of len bytes (the pointer returned) and, after it,
 * each further object aligned for any pointer, its address stored in *addr.
 * One free() of the returned pointer releases all of them. NULL when out of
 * memory or when the sizes overflow.
 */
#define calloc_a(len, ...) __calloc_a(len, ##__VA_ARGS__, NULL)

void *__calloc_a(size_t len, ...);

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

/* A compile-time check: fails the build when condition is a true constant. */
#define __BUILD_BUG_ON(condition) ((void) sizeof(char[1 - 2 * !!(condition)]))
#define BUILD_BUG_ON(condition) __BUILD_BUG_ON(condition)

#ifdef __GNUC__
#define _GNUC_MIN_VER(maj, min) (((__GNUC__ << 8) + __GNUC_MINOR__) >= (((maj) << 8) + (min)))
#else
#define _GNUC_MIN_VER(maj, min) 0
#endif

#ifndef __packed
#define __packed __attribute__((packed))
#endif

/* C only: libstdc++ uses both names for its own identifiers, which these
 * macros would turn into misplaced attributes (upstream defines them for C++
 * too, where a compiler hides the warnings only because the headers are
 * system ones). */
#ifndef __cplusplus
#ifndef __constructor
#define __constructor __attribute__((constructor))
#endif

#ifndef __destructor
#define __destructor __attribute__((destructor))
#endif
#endif

#ifndef __has_attribute
#define __has_attribute(x) 0
#endif

#ifndef fallthrough
#if __has_attribute(__fallthrough__)
#define fallthrough __attribute__((__fallthrough__))
#else
#define fallthrough do {} while (0)
#endif
#endif

#ifndef __hidden
#define __hidden __attribute__((visibility("hidden")))
#endif

#ifndef container_of
#define container_of(ptr, type, member)					\
	({								\
		const __typeof__(((type *) NULL)->member) *__mptr = (ptr);	\
		(type *) ((char *) __mptr - offsetof(type, member));	\
	})
#endif

/* Byte order: the wire format is big-endian. */
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
	__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define cpu_to_be16(x) ((uint16_t) (x))
#define cpu_to_be32(x) ((uint32_t) (x))
#define cpu_to_be64(x) ((uint64_t) (x))
#define cpu_to_le16(x) __builtin_bswap16((uint16_t) (x))
#define cpu_to_le32(x) __builtin_bswap32((uint32_t) (x))
#define cpu_to_le64(x) __builtin_bswap64((uint64_t) (x))
#else
#define cpu_to_be16(x) __builtin_bswap16((uint16_t) (x))
#define cpu_to_be32(x) __builtin_bswap32((uint32_t) (x))
#define cpu_to_be64(x) __builtin_bswap64((uint64_t) (x))
#define cpu_to_le16(x) ((uint16_t) (x))
#define cpu_to_le32(x) ((uint32_t) (x))
#define cpu_to_le64(x) ((uint64_t) (x))
#endif

/* The same as constant expressions, for initialisers and case labels. */
#define __constant_swap16(x) ((uint16_t) ((((uint16_t) (x) & 0x00ffU) << 8) | \
					  (((uint16_t) (x) & 0xff00U) >> 8)))
#define __constant_swap32(x) ((uint32_t) __constant_swap16((uint32_t) (x) >> 16) | \
			      ((uint32_t) __constant_swap16(x) << 16))
#define __constant_swap64(x) ((uint64_t) __constant_swap32((uint64_t) (x) >> 32) | \
			      ((uint64_t) __constant_swap32(x) << 32))

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
	__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define const_cpu_to_be16(x) ((uint16_t) (x))
#define const_cpu_to_be32(x) ((uint32_t) (x))
#define const_cpu_to_be64(x) ((uint64_t) (x))
#define const_cpu_to_le16(x) __constant_swap16(x)
#define const_cpu_to_le32(x) __constant_swap32(x)
#define const_cpu_to_le64(x) __constant_swap64(x)
#else
#define const_cpu_to_be16(x) __constant_swap16(x)
#define const_cpu_to_be32(x) __constant_swap32(x)
#define const_cpu_to_be64(x) __constant_swap64(x)
#define const_cpu_to_le16(x) ((uint16_t) (x))
#define const_cpu_to_le32(x) ((uint32_t) (x))
#define const_cpu_to_le64(x) ((uint64_t) (x))
#endif
#define const_be16_to_cpu(x) const_cpu_to_be16(x)
#define const_be32_to_cpu(x) const_cpu_to_be32(x)
#define const_be64_to_cpu(x) const_cpu_to_be64(x)
#define const_le16_to_cpu(x) const_cpu_to_le16(x)
#define const_le32_to_cpu(x) const_cpu_to_le32(x)
#define const_le64_to_cpu(x) const_cpu_to_le64(x)

#define be16_to_cpu(x) cpu_to_be16(x)
#define be32_to_cpu(x) cpu_to_be32(x)
#define be64_to_cpu(x) cpu_to_be64(x)
#define le16_to_cpu(x) cpu_to_le16(x)
#define le32_to_cpu(x) cpu_to_le32(x)
#define le64_to_cpu(x) cpu_to_le64(x)

#endif
