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
 * value.  The staging buffers (one per type, byte and char sharing one) grow to the largest
 * slab written and are kept.  A "_FillValue" of other than one value, of a type other than
 * these nine, or a slab too large to stage (its byte count beyond 64 bits included) prints a
 * message on standard error and ends the process (status 1), as does every netCDF failure
 * (on standard output); the result is then always 0.  HDF4 returns sd_writedata's status and
 * replaces nothing.
 */
KELMORA_API int32_t writeDS(dsHandle h, const char *dsName, const void *data, int32_t start0,
                            int32_t start1, int32_t start2, int32_t count0, int32_t count1,
                            int32_t count2) KELMORA_NOEXCEPT;

/*
 * Sets how many threads compress and decompress the chunks of netCDF-4 files opened or
 * created from now on.
 *
 * In a file created by startDS, a variable stored chunked and deflated (shuffled or not),
 * with no other filter, no unlimited dimension and a rank of 1 to 3, has the writeDS calls
 * that cover whole lines (every position after the first dimension) assembled into whole
 * chunks, which are compressed on n worker threads (n = 1: on the caller's thread) and stored
 * as they are ready; every other write goes to netCDF at once, as with n = 0.  The files are
 * the same netCDF-4 files either way; readDS sees the lines not yet stored, and endDS stores
 * them before the file is closed.  In a file opened read-only, readDS calls of whole lines of
 * such a variable are served from its chunks, read whole and decompressed on the threads
 * ahead of the reads that go on line after line (n = 1: on the caller's thread); other reads,
 * and every read with n = 0, go to netCDF.  The setting at first is the number of cores the
 * process may run on (its CPU affinity).
 *
 * Returns: the previous setting; -1 for a negative n, which changes nothing.
 * Prints: nothing itself.  A chunk that cannot be stored prints
 *   "-E- <file> <line>: <nc_strerror> for <dsName>" on standard output, during a later
 *   writeDS or readDS of the file or during its endDS.
 * Ends the process: never itself; after that message, with status 1.
 */
KELMORA_API int32_t kelmoraSetThreads(int32_t n) KELMORA_NOEXCEPT;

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
 * string of an NC_STRING attribute; NULL for none, or for a null first string).  A text
 * buffer that cannot be allocated prints "-E- <file> <line> Could not allocate memory for
 * reading attribute <attrName>" on standard output and ends the process (status 1).
 */
KELMORA_API char *readAttrStr(dsHandle h, const char *attrName) KELMORA_NOEXCEPT;

/*
 * Writes the type code and number of values of attribute attrName; returns the status.
 * After a failure the two integers hold nothing to rely on.
 */
KELMORA_API int32_t infoAttr(dsHandle h, const char *attrName, int32_t *type,
                             int32_t *count) KELMORA_NOEXCEPT;

/* ------------------------------------------------------------ attribute writing -------- */

/*
 * Writes count values of type type from data as attribute attrName of object sid (HDF4), or
 * of variable sid of file fid (netCDF; sid NC_GLOBAL for a file attribute).  A netCDF
 * failure prints "-E- <file> <line>: <nc_strerror> for <attrName>" and returns the status.
 * HDF4 returns sd_setattr's status, silently; a name longer than the format holds
 * (H4_MAX_NC_NAME, 256 characters) is refused with -1 without writing anything.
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
 * catalogueKey (passed to findProductInfo unchanged), in the file of h, and returns what
 * createDS2 returns.  The product record is allocated by the first call (allocateProductInfo)
 * and refilled by every call; it is never released.
 *  - A product the catalogue does not hold prints "<prodName> not found in XML product table"
 *    on standard output and ends the process (status 1) before anything is created.
 *  - When allocateProductInfo gives no record, or prodName is NULL, a "-E- " message on
 *    standard output and exit status 1.
 */
KELMORA_API int32_t createDS(dsHandle h, int32_t catalogueKey, const char *prodName,
                             const int32_t *dimSizes, const char dimNames[3][80]) KELMORA_NOEXCEPT;

/*
 * Creates the dataset described by info under the name prodName (blanks and all).
 *
 * info->dataType must be one of "byte", "ubyte", "short", "ushort", "int", "uint", "float",
 * "double", matched whole and case-sensitively; it gives DFNT_INT8, DFNT_UINT8, DFNT_INT16,
 * DFNT_UINT16, DFNT_INT32, DFNT_UINT32, DFNT_FLOAT32, DFNT_FLOAT64 for HDF4 and NC_BYTE,
 * NC_UBYTE, NC_SHORT, NC_USHORT, NC_INT, NC_UINT, NC_FLOAT, NC_DOUBLE for netCDF-4.
 *
 * A dimNames slot holds its name up to the first NUL and is never read beyond its 80
 * characters: a slot without a NUL holds an 80-character name.
 *
 *  - HDF4: CreateSDS with h.fid, prodName, info's longName, standardName and units, the type,
 *    info->rank, the three lengths dimSizes[0..2], the three slots of dimNames (whatever the
 *    rank), info's validMin and validMax, and its scaleFactor and addOffset narrowed to
 *    float.  Returns CreateSDS's result.  An invalid dataType prints
 *    "-E- <file> <line>: datatype <dataType> is not valid" and ends the process (status 1).
 *  - netCDF-4: dimSizes is not read.  For each of the first info->rank slots the dimension
 *    named as the slot with every blank turned into an underscore must exist in the file
 *    (nc_inq_dimid); a missing one prints "-E- <file> <line>: <nc_strerror> for <slot>", the
 *    slot shown as written, blanks and all, and ends the process (status 1).  The dimensions
 *    are looked up before the type name: an invalid dataType then prints
 *    "-E- <file> <line> datatype <dataType> not defined" and ends the process (status 1).
 *    Otherwise returns CreateNCDF(h, prodName, longName, standardName, flagValues, validMin,
 *    validMax, (float) scaleFactor, (float) addOffset, flagMeanings, reference, comment,
 *    units, fillValue, type, rank, the dimensions found) with info's fields.  The fill value
 *    is info->fillValue truncated toward zero (-1.9 gives -1); beyond the 32-bit range it
 *    saturates to INT32_MIN or INT32_MAX, and NaN gives 0.
 *  - Before anything is looked up or created, a record whose rank is below 0 or above 3, a
 *    NULL prodName or info, NULL dimNames (HDF4, or netCDF-4 with a rank above 0) or NULL
 *    dimSizes (HDF4) prints a "-E- " message on standard output and ends the process
 *    (status 1).
 */
KELMORA_API int32_t createDS2(dsHandle h, const char *prodName, const productInfo *info,
                              const int32_t *dimSizes, const char dimNames[3][80]) KELMORA_NOEXCEPT;

/*
 * Copies src to dst with every blank (the character 32; tabs and other white space are kept)
 * turned into an underscore, and a NUL after it; dst needs strlen(src) + 1 characters and may
 * be src itself.  Returns 0; with a NULL src or dst nothing is written.
 */
KELMORA_API int32_t s2u(const char *src, char *dst) KELMORA_NOEXCEPT;

/*
 * Defines netCDF-4 variable varName of type ncType over the rank dimensions dimids in file
 * h.fid (h.sid and h.fftype are not consulted) and writes its standard attributes, in this
 * order, each only when its condition holds:
 *   "long_name"      text longName, always (a NULL longName writes an empty one)
 *   "scale_factor",  NC_FLOAT scaleFactor and addOffset, together, when ncType is neither
 *   "add_offset"     NC_FLOAT nor NC_DOUBLE and scaleFactor != 1 or addOffset != 0 (float
 *                    comparison: NaN differs, -0.0 equals 0)
 *   "units"          text units, unless NULL, empty, or "dimensionless", "unitless" or
 *                    "none" in any letter case
 *   "coordinates"    "longitude latitude", when rank > 1 and varName is neither "longitude"
 *                    nor "latitude" in any letter case
 *   "standard_name"  text standardName, unless NULL or empty
 *   "_FillValue"     one value of type ncType, unless varName begins with "flag_" or contains
 *                    "l2_flags" (case-sensitive): -128 for NC_BYTE and 255 for NC_UBYTE
 *                    whatever fillValue is; fillValue keeping its low-order bits for the
 *                    other integer types (-1 gives 65535 for NC_USHORT); fillValue converted
 *                    for NC_FLOAT and NC_DOUBLE
 *   "valid_min",     one value each of type ncType, when validMax > validMin (NaN fails) and
 *   "valid_max"      the pair is not exactly -3.4028234663852886e38, 3.4028234663852886e38:
 *                    for the integer types the code (bound - addOffset) / scaleFactor in
 *                    double precision, rounded half away from zero into a 32-bit integer
 *                    (64-bit for NC_UINT) and narrowed to the type keeping the low-order bits
 *                    (300 gives 44 for NC_UBYTE); for NC_FLOAT the bounds unscaled.  A code
 *                    beyond the intermediate integer's range (as when scaleFactor is 0)
 *                    saturates to that range, and a NaN code (0 / 0) gives 0.
 *   "flag_values",   when flagValues and flagMeanings are both non-NULL: flagValues split at
 *   "flag_meanings"  commas (empty items dropped; an empty list gives a "flag_values" of
 *                    length 0), each item read as a base-10 signed 64-bit integer as strtoll
 *                    does (no digits give 0; "0x10" gives 0) and narrowed to the element type
 *                    ncType keeping the low-order bits; then text flagMeanings, also when empty
 *   "reference",     text, each unless NULL or empty
 *   "comment"
 * Text attributes are NC_CHAR arrays of the text's length, without the NUL.
 *
 * When h.deflate is above 0, nc_init_compress(h.fid, varid, dimids, rank, lengths, h.deflate)
 * follows the definition, lengths holding max(rank, 3) chunk lengths, all 0 (the choice left
 * to the helper); what it reports is ignored.  A deflate of 0 or below sets up nothing.
 *
 * Returns 0.  A type that has no rule for the step being written (the fill value of a type
 * other than the eight above; the valid range of NC_DOUBLE; the flag values of NC_FLOAT and
 * NC_DOUBLE) prints "-E- <file> line <n>: Got unsupported fill values number type (<ncType>) "
 * (fill-value step) or "... Got unsupported number type (<ncType>) " (the other steps),
 * followed by "while trying to create NCDF variable, \"<varName>\", " on standard error with no
 * line break, and returns 4 at once: the variable keeps the attributes written before.  A
 * failing netCDF call prints "-E- <file> <line>: <nc_strerror> for <name>" on standard output,
 * name being the attribute written (varName for the definition), and ends the process with
 * exit status 1; so does exhausted memory.  Define mode is left by the netCDF library when
 * data are first written.
 */
KELMORA_API int32_t CreateNCDF(dsHandle h, const char *varName, const char *longName,
                               const char *standardName, const char *flagValues, double validMin,
                               double validMax, float scaleFactor, float addOffset,
                               const char *flagMeanings, const char *reference, const char *comment,
                               const char *units, int32_t fillValue, int32_t ncType, int32_t rank,
                               const int32_t *dimids) KELMORA_NOEXCEPT;

/* ---------------------------------------------------------------- product list --------- */

/*
 * Lists the products of Level-2 file fileName (the Vgroup "Geophysical Data" of an HDF4
 * file, the group "geophysical_data" below the root of a netCDF-4 file; the format is chosen
 * as openDS chooses it) as one comma-separated text in container order, e.g. "a,bb,ccc",
 * stored in *prodList; the caller releases it with free().  The dataset named exactly
 * "l2_flags" is left out and its storage type (DFNT_* or NC_*, by the file's format) written
 * to *flagsType, which is left alone when there is none.  A file without the container, or
 * with an empty one, gives the empty text.  The file is closed again.  Returns 0.
 *
 * Every failure prints a message on standard output and ends the process: a missing file
 * ("-E- File <name> does not exist", status 1); an HDF4 file that cannot be opened (status 1),
 * that the SD interface refuses, or whose Vgroup names an entry that is no dataset (status
 * -1, seen as 255); a file that is neither HDF4 nor netCDF (status 1); no memory (status 1).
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
KELMORA_API uint8_t *float2uint8(const float *data, int32_t start, int32_t count, int32_t stride,
                                 float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API int16_t *float2int16(const float *data, int32_t start, int32_t count, int32_t stride,
                                 float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API uint16_t *float2uint16(const float *data, int32_t start, int32_t count, int32_t stride,
                                   float scale, float offset) KELMORA_NOEXCEPT;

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
