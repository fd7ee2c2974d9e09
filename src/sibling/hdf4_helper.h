/*
 * hdf4_helper.h -- what the library calls in the suite's HDF4 helper library.
 *
 * The helper works on the HDF4 SD interface by dataset name.  Identifiers are those of the
 * HDF4 library: fid is an SD interface identifier, id an SD interface or SDS identifier.
 * Every function returns 0 on success and -1 (FAIL) on failure, an unknown name included.
 */
#ifndef KELMORA_SIBLING_HDF4_HELPER_H
#define KELMORA_SIBLING_HDF4_HELPER_H

#include <stdint.h>

#if defined(__GNUC__) && defined(KELMORA_HDF4UTIL_BUILD)
#define KELMORA_HDF4UTIL_API __attribute__((visibility("default")))
#else
#define KELMORA_HDF4UTIL_API
#endif

#ifdef __cplusplus
#define KELMORA_HDF4UTIL_NOEXCEPT noexcept
extern "C" {
#else
#define KELMORA_HDF4UTIL_NOEXCEPT
#endif

/*
 * Reads (writes) the hyperslab start0..2 / count0..2 of SDS sdsName of file fid into (from)
 * data.  Positions beyond the dataset's rank are ignored (their count is 0 by convention).
 */
KELMORA_HDF4UTIL_API int32_t sd_readdata(int32_t fid, const char *sdsName, void *data,
                                         int32_t start0, int32_t start1, int32_t start2,
                                         int32_t count0, int32_t count1,
                                         int32_t count2) KELMORA_HDF4UTIL_NOEXCEPT;
KELMORA_HDF4UTIL_API int32_t sd_writedata(int32_t fid, const char *sdsName, const void *data,
                                          int32_t start0, int32_t start1, int32_t start2,
                                          int32_t count0, int32_t count1,
                                          int32_t count2) KELMORA_HDF4UTIL_NOEXCEPT;

/* Writes count values of HDF4 number type hdfType as attribute attrName of object id. */
KELMORA_HDF4UTIL_API int32_t sd_setattr(int32_t id, const char *attrName, int32_t hdfType,
                                        int32_t count, const void *data) KELMORA_HDF4UTIL_NOEXCEPT;

/*
 * Reads attribute attrName into data.  With an empty sdsName the attribute belongs to object
 * id itself; otherwise to SDS sdsName of file id.
 */
KELMORA_HDF4UTIL_API int32_t getHDFattr(int32_t id, const char *attrName, const char *sdsName,
                                        void *data) KELMORA_HDF4UTIL_NOEXCEPT;

/* Writes the dimension lengths (one per dimension) of SDS sdsName into dims. */
KELMORA_HDF4UTIL_API int32_t getDims(int32_t fid, const char *sdsName,
                                     int32_t *dims) KELMORA_HDF4UTIL_NOEXCEPT;

/* Writes the HDF4 number type of SDS sdsName into *hdfType. */
KELMORA_HDF4UTIL_API int32_t get_type(int32_t fid, const char *sdsName,
                                      int32_t *hdfType) KELMORA_HDF4UTIL_NOEXCEPT;

/*
 * Creates SDS sdsName of number type hdfType with rank dimensions of lengths dim0..dim2
 * (rank 0 to 3; 0 for the first length makes that dimension unlimited) named dimName0..2,
 * and writes "long_name", "standard_name" and "units" where the text is non-empty,
 * "valid_min" and "valid_max" as codes of the SDS type, (bound - addOffset) / scaleFactor
 * rounded half away from zero (floating-point types: the bounds unscaled), when
 * validMax > validMin and the pair is not the no-range pair -FLT_MAX, FLT_MAX, and
 * "scale_factor" and "add_offset" as 32-bit floats for integer types when they are not 1
 * and 0.  Unless sdsName begins with "flag_" or contains "l2_flags" (the flag datasets), the
 * SDS takes the suite's missing-value marker of its type as its fill value ("_FillValue",
 * SDsetfillvalue) and as "missing_value" of the same type: -128 (int8), 255 (uint8), -32767
 * (int16, int32), 65535 (uint16, uint32), -32767.0 (float32, float64); other types take none.
 * Releases the SDS; returns 0, or -1 when any step fails.
 */
KELMORA_HDF4UTIL_API int32_t CreateSDS(int32_t fid, const char *sdsName, const char *longName,
                                       const char *standardName, const char *units, int32_t hdfType,
                                       int32_t rank, int32_t dim0, int32_t dim1, int32_t dim2,
                                       const char *dimName0, const char *dimName1,
                                       const char *dimName2, double validMin, double validMax,
                                       float scaleFactor,
                                       float addOffset) KELMORA_HDF4UTIL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_SIBLING_HDF4_HELPER_H */
