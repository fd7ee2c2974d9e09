/*
 * nc_helper.h -- what the library calls in the suite's netCDF helper library.
 */
#ifndef KELMORA_SIBLING_NC_HELPER_H
#define KELMORA_SIBLING_NC_HELPER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && defined(KELMORA_NCUTIL_BUILD)
#define KELMORA_NCUTIL_API __attribute__((visibility("default")))
#else
#define KELMORA_NCUTIL_API
#endif

#ifdef __cplusplus
#define KELMORA_NCUTIL_NOEXCEPT noexcept
extern "C" {
#else
#define KELMORA_NCUTIL_NOEXCEPT
#endif

/*
 * Does nothing when status is 0.  Otherwise prints "-E- <file> <line>: <nc_strerror(status)>"
 * on standard error and ends the process with exit status 1.
 */
KELMORA_NCUTIL_API void check_err(int status, int line, const char *file) KELMORA_NCUTIL_NOEXCEPT;

/*
 * Gives variable varid of file ncid chunked storage with the shuffle filter and deflate at
 * level (0 to 9).  chunkLengths holds one length per dimension (rank of them); a 0 there
 * asks for a chosen length: inner dimensions whole (whole lines), the first dimension a few
 * hundred lines per chunk, never more than a fixed dimension's length, and for an unlimited
 * dimension a fixed number of lines.  chunkLengths may be NULL (every length chosen).
 * Returns the netCDF status of the first call that failed, or 0.
 */
KELMORA_NCUTIL_API int nc_init_compress(int ncid, int varid, const int *dimids, int rank,
                                        const size_t *chunkLengths,
                                        int level) KELMORA_NCUTIL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_SIBLING_NC_HELPER_H */
