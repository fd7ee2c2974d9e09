/*
 * kelmora.h -- one way to read and write the suite's scientific files.
 *
 * libkelmora reads and writes HDF4 Scientific Data (SD) files and netCDF-4 files through one
 * flat C interface.  A file is named by a small by-value handle, dsHandle; every function
 * that takes one dispatches on its fftype to the HDF4 library or to the netCDF library.
 *
 * Conventions, shared by every function below:
 *  - Type codes are the format's own: HDF4 number types (DFNT_*) for HDF4 files, netCDF
 *    external types (NC_*) for netCDF files.
 *  - Results are the format library's status (0 for success, HDF4 FAIL = -1, netCDF error
 *    numbers), identifiers where -1 means "not found", or pointers where NULL means nothing.
 *  - Messages begin "-E- " (errors) or "-W- " (warnings); most name the reporting source
 *    file and line.  Unless a function says otherwise they go to standard output.
 *  - A handle whose fftype is neither FF_HDF4 nor FF_NCDF4 prints
 *    "-E- <file> <line> fftype not defined" on standard output and ends the process with exit
 *    status 1 (selectDS and endaccessDS differ; see there).
 *  - The library is used from one thread.  Buffers returned by the packers and by
 *    unscale_sds belong to the library and are reused by the next call of the same function.
 *
 * This header is valid C and C++.
 */
#ifndef KELMORA_H
#define KELMORA_H

#include <stdint.h>

#include "productInfo.h"

#if defined(__GNUC__) && defined(KELMORA_BUILD)
#define KELMORA_API __attribute__((visibility("default")))
#else
#define KELMORA_API
#endif

#ifdef __cplusplus
#define KELMORA_NOEXCEPT noexcept
extern "C" {
#else
#define KELMORA_NOEXCEPT
#endif

/* File-format codes (dsHandle.fftype). */
#define FF_HDF4 0  /* HDF4 Scientific Data (SD interface) */
#define FF_NCDF4 1 /* netCDF-4 */

/* Access codes of startDS: 0 opens read-only, any other value creates a new file. */
#define ACCESS_READ 0
#define ACCESS_CREATE 1

/*
 * The handle of an open file, passed and returned by value.
 *
 *  fid      the SD interface identifier (HDF4) or the ncid (netCDF); -1 after a failed open.
 *  sid      the current dataset: an SDS identifier or a netCDF varid.  The library never sets
 *           it except to -1 in a new handle; the caller stores selectDS's result here.
 *  fftype   FF_HDF4 or FF_NCDF4.
 *  deflate  deflate level for netCDF-4 variables defined through this handle (0: none).
 *
 * Attribute addressing (the readers findAttr, readAttr, readAttrStr and infoAttr only): a
 * fid greater than 0 addresses the file's own attributes; a fid of 0 or less addresses the
 * attributes of dataset sid, the file being minus fid.  To read a dataset's attributes pass
 * a copy of the handle with fid negated and sid set to the dataset.
 */
typedef struct dsHandle {
    int32_t fid;
    int32_t sid;
    int32_t fftype;
    int32_t deflate;
} dsHandle;

/* ---------------------------------------------------------------- file handle ---------- */

/*
 * Opens (access 0) or creates (any other access) the file path in the format fftype and
 * returns its handle, with sid -1 and the given fftype and deflate.
 *  - HDF4: SDstart with DFACC_READ or DFACC_CREATE.  On failure prints
 *    "-E- <file> line <n>: SDstart failure, <path> ." on standard error; fid is -1.
 *  - netCDF, create: nc_create(path, NC_NETCDF4) replaces any file of that name.  On failure
 *    prints "-E- <file> line <n>: Could not create NCDF4 file, <path> ." on standard error;
 *    fid is -1.
 *  - netCDF, open: nc_open read-only; a failure silently gives fid -1.
 * Other fftype values: the dispatch failure (exit status 1).
 */
KELMORA_API dsHandle startDS(const char *path, int32_t fftype, int32_t access,
                             int32_t deflate) KELMORA_NOEXCEPT;

/*
 * Opens an existing file read-only, choosing the format by content: HDF4 when Hishdf(path)
 * says so, netCDF otherwise (a missing file thus fails as netCDF, silently, with fid -1).
 * Equals startDS(path, format, ACCESS_READ, 0).
 */
KELMORA_API dsHandle openDS(const char *path) KELMORA_NOEXCEPT;

/*
 * HDF4: releases dataset h.sid (SDendaccess) and returns its status.  Any other fftype:
 * does nothing and returns 0.
 */
KELMORA_API int32_t endaccessDS(dsHandle h) KELMORA_NOEXCEPT;

/* Closes the file: SDend (HDF4) or nc_close (netCDF); returns the library's status. */
KELMORA_API int32_t endDS(dsHandle h) KELMORA_NOEXCEPT;

/* ------------------------------------------------------- dataset lookup and shape ------ */

/*
 * Returns the identifier of dataset dsName (an SDS identifier, to be released with
 * endaccessDS, or a netCDF varid), or -1 when there is none.  Prints nothing.  A bad fftype
 * prints "-E- <file> <line> fftype <code> not defined" and ends the process (status 1).
 */
KELMORA_API int32_t selectDS(dsHandle h, const char *dsName) KELMORA_NOEXCEPT;

/*
 * Tests whether dataset dsName exists: -1 when it does not; otherwise (HDF4) the identifier
 * it had while briefly selected, already released, or (netCDF) its varid.
 */
KELMORA_API int32_t checkDS(dsHandle h, const char *dsName) KELMORA_NOEXCEPT;

/*
 * Writes the number of datasets and of file attributes.  Returns SDfileinfo's status, or the
 * netCDF status after "-E- <file> <line>: <nc_strerror>" on a netCDF failure.
 */
KELMORA_API int32_t fileInfo(dsHandle h, int32_t *nDatasets, int32_t *nAttrs) KELMORA_NOEXCEPT;

/*
 * Writes one length per dimension of dataset dsName into dims (the caller gives room for the
 * rank).  netCDF: a failed variable lookup or inquiry prints
 * "-E- <file> <line>: <nc_strerror> for <dsName>" and returns the status; otherwise returns
 * the status of the last dimension-length inquiry (0 for a variable without dimensions).
 * A length that does not fit in 32 bits is reported the same way as NC_ERANGE.
 */
KELMORA_API int32_t getDimsDS(dsHandle h, const char *dsName, int32_t *dims) KELMORA_NOEXCEPT;

/* Writes the stored type code of dataset dsName into *type; returns the status. */
KELMORA_API int32_t getTypeDS(dsHandle h, const char *dsName, int32_t *type) KELMORA_NOEXCEPT;

/* ---------------------------------------------------------- hyperslab access ----------- */

/*
 * Reads the hyperslab start/count (three values each, first dimension first; a count of 0
 * marks a position beyond the dataset's rank) of dataset dsName into data, in the stored
 * type.  The fourth argument is never read.  netCDF failures print
 * "-E- <file> <line>: <nc_strerror> for <dsName>" and return the status; the process goes
 * on.  HDF4 returns sd_readdata's status and prints nothing.
 */
KELMORA_API int32_t readDS(dsHandle h, const char *dsName, const int32_t *start,
                           const int32_t *ignored, const int32_t *count,
                           void *data) KELMORA_NOEXCEPT;

/*
 * Writes a hyperslab of dataset dsName from data (only read, never modified).  netCDF: when
 * the variable has a one-value "_FillValue", the values are staged in a library buffer and
 * every suite missing-value marker (0x80 for byte and char, 255 for ubyte, -32767 for short
 * and int, 65535 for ushort and uint, -32767.0 for float and double) is replaced by the fill
 * value.  Every netCDF failure prints a message and ends the process (status 1); the result
 * is then always 0.  HDF4 returns sd_writedata's status and replaces nothing.
 */
KELMORA_API int32_t writeDS(dsHandle h, const char *dsName, const void *data, int32_t start0,
                            int32_t start1, int32_t start2, int32_t count0, int32_t count1,
                            int32_t count2) KELMORA_NOEXCEPT;

/* ------------------------------------------------------------ attribute reading -------- */

/* Position of attribute attrName on the addressed object (see dsHandle), or -1. */
KELMORA_API int32_t findAttr(dsHandle h, const char *attrName) KELMORA_NOEXCEPT;

/*
 * Copies all values of attribute attrName, in the stored type and without a terminator, into
 * data; returns 0 or the format library's status.
 */
KELMORA_API int32_t readAttr(dsHandle h, const char *attrName, void *data) KELMORA_NOEXCEPT;

/*
 * Returns a text attribute as a new NUL-terminated string the caller frees, or NULL when the
 * attribute is absent or not text (HDF4: DFNT_CHAR8 only; netCDF: NC_CHAR, or the first
 * string of an NC_STRING attribute).
 */
KELMORA_API char *readAttrStr(dsHandle h, const char *attrName) KELMORA_NOEXCEPT;

/* Writes the type code and number of values of attribute attrName; returns the status. */
KELMORA_API int32_t infoAttr(dsHandle h, const char *attrName, int32_t *type,
                             int32_t *count) KELMORA_NOEXCEPT;

/* ------------------------------------------------------------ attribute writing -------- */

/*
 * Writes count values of type type from data as attribute attrName of object sid (HDF4), or
 * of variable sid of file fid (netCDF; sid NC_GLOBAL for a file attribute).  A netCDF
 * failure prints "-E- <file> <line>: <nc_strerror> for <attrName>" and returns the status.
 */
KELMORA_API int32_t setAttr(dsHandle h, const char *attrName, int32_t type, int32_t count,
                            const void *data) KELMORA_NOEXCEPT;

/*
 * Global (file) attribute setters, one value each (SetChrGA: strlen(value) + 1 characters,
 * the NUL included).  Stored types: SetChrGA DFNT_CHAR8 / NC_CHAR, SetF64GA DFNT_FLOAT64 /
 * NC_DOUBLE, SetF32GA DFNT_FLOAT32 / NC_FLOAT, SetI16GA DFNT_INT16 / NC_SHORT, SetI8GA
 * DFNT_UINT8 / NC_BYTE, SetI32GA DFNT_INT32 / NC_INT.  Failures as for setAttr.
 */
KELMORA_API int32_t SetChrGA(dsHandle h, const char *attrName, const char *value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetF64GA(dsHandle h, const char *attrName, double value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetF32GA(dsHandle h, const char *attrName, float value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetI16GA(dsHandle h, const char *attrName, int16_t value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetI8GA(dsHandle h, const char *attrName, uint8_t value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetI32GA(dsHandle h, const char *attrName, int32_t value) KELMORA_NOEXCEPT;

/* --------------------------------------------------- product-driven creation ----------- */

/*
 * Creates the dataset of product prodName, described by the product catalogue under
 * catalogueKey (see findProductInfo), in the file of h.  A product the catalogue does not
 * hold prints "<prodName> not found in XML product table" and ends the process (status 1).
 * Returns what createDS2 returns.
 */
KELMORA_API int32_t createDS(dsHandle h, int32_t catalogueKey, const char *prodName,
                             const int32_t *dimSizes, const char dimNames[3][80]) KELMORA_NOEXCEPT;

/*
 * Creates the dataset described by info under the name prodName.  HDF4: CreateSDS with the
 * lengths dimSizes and the names dimNames.  netCDF-4: the first rank dimensions must exist,
 * named as the slots of dimNames with blanks turned into underscores; the variable is then
 * defined by CreateNCDF.  Returns CreateSDS's or CreateNCDF's result.
 */
KELMORA_API int32_t createDS2(dsHandle h, const char *prodName, const productInfo *info,
                              const int32_t *dimSizes,
                              const char dimNames[3][80]) KELMORA_NOEXCEPT;

/* Copies src to dst with every blank turned into an underscore; dst may be src.  Returns 0. */
KELMORA_API int32_t s2u(const char *src, char *dst) KELMORA_NOEXCEPT;

/*
 * Defines netCDF-4 variable varName of type ncType over dimensions dimids in file h.fid, with
 * deflate compression at level h.deflate when it is above 0, and writes its standard
 * attributes ("long_name", "scale_factor", "add_offset", "units", "coordinates",
 * "standard_name", "_FillValue", "valid_min", "valid_max", "flag_values", "flag_meanings",
 * "reference", "comment") by the library's rules.  Returns 0, or 4 after an
 * unsupported-type report on standard error.  A failing netCDF call ends the process.
 */
KELMORA_API int32_t CreateNCDF(dsHandle h, const char *varName, const char *longName,
                               const char *standardName, const char *flagValues, double validMin,
                               double validMax, float scaleFactor, float addOffset,
                               const char *flagMeanings, const char *reference,
                               const char *comment, const char *units, int32_t fillValue,
                               int32_t ncType, int32_t rank,
                               const int32_t *dimids) KELMORA_NOEXCEPT;

/* ---------------------------------------------------------------- product list --------- */

/*
 * Lists the products of Level-2 file fileName (the Vgroup "Geophysical Data" of an HDF4
 * file, the group "geophysical_data" of a netCDF-4 file) as one comma-separated text in
 * container order, which the caller frees.  "l2_flags" is left out; its storage type is
 * written to *flagsType.  Returns 0; every failure ends the process.
 */
KELMORA_API int32_t getProdlist(const char *fileName, char **prodList,
                                int32_t *flagsType) KELMORA_NOEXCEPT;

/* ------------------------------------------------------- packing and unpacking --------- */

/*
 * The HDF4 number-type code of info->dataType: "byte" 20, "ubyte" 21, "short" 22,
 * "ushort" 23, "int" 24, "uint" 25, "float" 5, "double" 6.  Any other name prints
 * "-E- <file> <line>: datatype <name> is not valid" on standard output and ends the
 * process (status 1).
 */
KELMORA_API int16_t getDataTypeInt(const productInfo *info) KELMORA_NOEXCEPT;

/*
 * Packers: turn count floats, data[start + i * stride] (stride may be 1, larger, 0 or
 * negative), into codes in the packer's own buffer, which is returned.  Codes stand for
 * code * scale + offset.  With upper = max * scale + offset and lower = min * scale + offset
 * (lower = offset for the unsigned packers), all in single precision, the first test that
 * holds decides:
 *   v == -32767.0                fill code (a missing value)
 *   v >= upper                   maximum code
 *   v <= lower                   minimum code
 *   otherwise                    (v - offset) / scale in single precision, rounded half away
 *                                from zero (as roundf), saturated to [min, max]
 * A NaN gets the fill code; +infinity the maximum, -infinity the minimum code.
 *                 fill     max     min
 *   float2int8    -128     127    -127
 *   float2uint8    255     254       0
 *   float2int16 -32767   32767  -32766
 *   float2uint16 65535   65534       0
 * Codes 0 to count-1 of the buffer are written; the rest keep what a longer call left there.
 * The buffer is reused (and overwritten) by the next call of the same packer, also through
 * scale_sds; a call with more codes than ever before replaces it by a new one, and earlier
 * pointers become invalid.  When count is 0 or less nothing is written and the buffer is
 * returned as it is (NULL if never allocated).  If no buffer can be obtained, prints
 * "-E- <file> line <line>: Unable to allocate buffer space." on standard error and ends the
 * process (status 1).
 */
KELMORA_API int8_t *float2int8(const float *data, int32_t start, int32_t count, int32_t stride,
                               float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API uint8_t *float2uint8(const float *data, int32_t start, int32_t count,
                                 int32_t stride, float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API int16_t *float2int16(const float *data, int32_t start, int32_t count,
                                 int32_t stride, float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API uint16_t *float2uint16(const float *data, int32_t start, int32_t count,
                                   int32_t stride, float scale, float offset) KELMORA_NOEXCEPT;

/*
 * Packs data[0 .. count-1] for product info: "byte", "ubyte", "short" and "ushort" products
 * go through float2int8, float2uint8, float2int16 or float2uint16 with start 0, stride 1 and
 * info->scaleFactor and info->addOffset narrowed to single precision; the packer's buffer is
 * returned.  A "float" product prints "-W- <file> Line <line>: Stubbornly refusing to scale
 * floating point data: \n\t<productName>", a "double", "int" or "uint" product
 * "-W- <file> Line <line>: Unknown data type <dataType>.", on standard error, and data itself
 * is returned.  An invalid dataType ends the process as in getDataTypeInt.
 */
KELMORA_API void *scale_sds(float *data, const productInfo *info, int32_t count) KELMORA_NOEXCEPT;

/*
 * Turns count stored values, element start + i * stride of data (stride may be 1, larger, 0
 * or negative; elements of the type info->dataType names: 8- or 16-bit codes, or floats),
 * into geophysical values v * scaleFactor + addOffset: a double multiply and a double add,
 * then one rounding to single precision.  Fill codes are converted like any other value.
 * The values are written to elements 0 to count-1 of the function's own buffer, which is
 * returned; it is reused by the next call and replaced by a new, zero-filled one when a call
 * asks for more values than ever before (this happens before the type is looked at).  When
 * count is 0 or less nothing is written (NULL if no buffer was ever allocated).  An "int",
 * "uint" or "double" product prints "-W- <file> Line <line>: Unknown data type <dataType>
 * product <productId>." on standard error and returns the buffer unwritten.  An invalid
 * dataType ends the process as in getDataTypeInt; a failed allocation as in the packers.
 */
KELMORA_API float *unscale_sds(const void *data, const productInfo *info, int32_t start,
                               int32_t count, int32_t stride) KELMORA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_H */
