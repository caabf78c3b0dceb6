/* Small helpers shared by the libubox compat headers: array size, packing,
 * container_of, byte-order conversion, calloc_a, base64, mirrored ring
 * buffers and mkdir_p. */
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

/*
 * Base64 (RFC 4648, with '=' padding). b64_encode writes the text and its NUL
 * into dest and returns the text's length, or -1 when dest_len cannot hold
 * them (B64_ENCODE_LEN(src_len) always can). b64_decode reads a NUL-ended
 * text, skipping white space anywhere, and returns the number of bytes
 * written to dest (followed by a NUL when there is room), or -1 for a
 * character outside the alphabet, misplaced or missing padding, non-zero
 * bits after the last byte, or a dest_len too small.
 */
int b64_encode(const void *src, size_t src_len, void *dest, size_t dest_len);
int b64_decode(const void *src, void *dest, size_t dest_len);

#define B64_ENCODE_LEN(_len)	((((_len) + 2) / 3) * 4 + 1)
#define B64_DECODE_LEN(_len)	(((_len) / 4) * 3 + 1)

/* Order (log2, rounded up) of a ring buffer holding x bytes; x >= 2. */
static inline unsigned int cbuf_order(unsigned int x)
{
	return 32 - __builtin_clz(x - 1);
}

/* Bytes of a ring buffer of the given order: 2^order, at least a page. */
static inline unsigned long cbuf_size(int order)
{
	unsigned long page_size = (unsigned long) sysconf(_SC_PAGESIZE);
	unsigned long ret = 1UL << order;

	return ret < page_size ? page_size : ret;
}

/*
 * A ring buffer of cbuf_size(order) bytes mapped twice in a row, so that
 * data wrapping past its end reads and writes as one contiguous run:
 * byte i and byte i + cbuf_size(order) are the same memory. NULL on failure;
 * released with cbuf_free and the same order.
 */
void *cbuf_alloc(unsigned int order);
void cbuf_free(void *ptr, unsigned int order);

/* mkdir with every missing parent, each with mode mask; an existing path is
 * success. Returns 0 or -1 (errno set). dir is restored before returning. */
int mkdir_p(char *dir, mode_t mask);

#endif
