/*
 * gen_util.h -- what the library calls in the suite's general utility library.
 */
#ifndef KELMORA_SIBLING_GEN_UTIL_H
#define KELMORA_SIBLING_GEN_UTIL_H

#include <stdint.h>

#if defined(__GNUC__) && defined(KELMORA_GENUTIL_BUILD)
#define KELMORA_GENUTIL_API __attribute__((visibility("default")))
#else
#define KELMORA_GENUTIL_API
#endif

#ifdef __cplusplus
#define KELMORA_GENUTIL_NOEXCEPT noexcept
extern "C" {
#else
#define KELMORA_GENUTIL_NOEXCEPT
#endif

/* The size in bytes of file path, or -1 when it does not exist (or cannot be examined). */
KELMORA_GENUTIL_API int64_t filesize(const char *path) KELMORA_GENUTIL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_SIBLING_GEN_UTIL_H */
