/* Small helpers shared by the libubox compat headers: array size, packing,
 * container_of and byte-order conversion. */
#ifndef __LIBUBOX_UTILS_H
#define __LIBUBOX_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#ifndef __packed
#define __packed __attribute__((packed))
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

#define be16_to_cpu(x) cpu_to_be16(x)
#define be32_to_cpu(x) cpu_to_be32(x)
#define be64_to_cpu(x) cpu_to_be64(x)
#define le16_to_cpu(x) cpu_to_le16(x)
#define le32_to_cpu(x) cpu_to_le32(x)
#define le64_to_cpu(x) cpu_to_le64(x)

#endif
