/**
 * @file kelmora.h
 * One way to read and write the suite's scientific files.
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
 *    file and line.  Unless an entry says otherwise they go to standard output.
 *  - A handle whose fftype is neither FF_HDF4 nor FF_NCDF4 prints
 *    `-E- <file> <line> fftype not defined` on standard output and ends the process with exit
 *    status 1 (selectDS and endaccessDS differ; see there).  Entries call this "the dispatch
 *    failure".
 *  - Two error modes, chosen with kelmoraSetErrorMode.  KELMORA_ERRORS_EXIT, the default, is
 *    what the entries describe: messages are printed on the streams named, and the failures
 *    listed under "Ends the process" end it.  In KELMORA_ERRORS_RETURN nothing is printed on
 *    standard output or standard error and nothing ends the process, in this library and in
 *    the libraries bundled with it (the product catalogue included): each message goes,
 *    whole and without its leading and trailing newlines, to the handler of
 *    kelmoraSetMessageHandler, if one is set ('W' for the "-W- " warnings, 'E' for every
 *    failure message, one per failure), and each failure that would end the process makes
 *    the function return its failure value (the table "Failure values in error-return mode"
 *    below).  In both modes every function clears the last failure when it starts: after a
 *    call, a non-empty kelmoraLastError() means that this call failed, and tells a failure
 *    from a normal -1 or NULL ("absent").  Failures that print nothing set nothing.
 *  - The library is used from one thread.  Buffers returned by the packers and by
 *    unscale_sds belong to the library and are reused by the next call of the same function.
 *  - Datasets have at most three dimensions.  A dataset of higher rank is refused by every
 *    function that takes three positions or fills a dims array: netCDF with NC_EINVAL in the
 *    usual `-E- <file> <line>: <nc_strerror> for <dsName>` report (writeDS then ends the
 *    process), HDF4 with -1.  No more than three positions of the caller's arrays are touched.
 *  - Ending the process: an entry that ends the process flushes standard output and standard
 *    error and calls exit() with its status.  One case differs: after a netCDF write failed
 *    in the file's storage (a full disk, an I/O error: NC_EHDFERR, NC_EIO or a metadata
 *    error) the file can no longer be closed, and the HDF5 library would crash closing it
 *    from its own exit handler.  The process then ends with _Exit() after the flush, with
 *    the same status: the caller's own atexit handlers do not run.  Entries call this "the
 *    storage-failure end".
 *
 * @par Failure values in error-return mode
 * What a function returns, in KELMORA_ERRORS_RETURN, for a failure that ends the process in
 * the described mode.  "A status" is the netCDF status the failure carried (equal to
 * kelmoraLastStatus()), or -1 when it carried none.
 * @verbatim
   startDS, openDS                          a handle with fid -1
   openGroupDS, openProductsDS,             a handle with fid -1
   openSubgroupDS
   defineDimDS, defineDS, closeGroupDS      a status
   getRankDS, getDimNamesDS,                a status
   getUnlimitedDS, getChunksDS
   groupNameDS, subgroupNameDS,             -1
   datasetNameDS, attrNameDS, otherContentDS
   endDS, fileInfo, getDimsDS, getTypeDS    a status
   readDS, writeDS, writeRawDS,             a status
   writeScaledDS, kelmoraSetHDF4Deflate
   readAttr, infoAttr                       a status
   setAttr, SetChrGA .. SetI32GA            a status
   createDS, createDS2, CreateNCDF          a status
   selectDS, checkDS, findAttr              -1
   readAttrStr                              NULL
   getProdlist                              -1, and *prodList set to NULL
   getDataTypeInt                           -1
   float2int8 .. float2uint16               NULL
   scale_sds, unscale_sds                   NULL
   allocateProductInfo                      NULL
   findProductInfo                          0 (the record left as it was)
   endaccessDS, s2u, kelmoraVersion,        never end the process
   typeNameDS, typeCodeDS, kelmoraSetThreads
   and the error-mode functions
   @endverbatim
 * After such a failure the library stays usable: the failed call leaves nothing open or
 * allocated behind (a list or string it was making is released, *prodList is NULL), the
 * handle still works for other calls, and the packers' and writeDS's buffers stay valid for
 * the next call.  Data written before a refused call (an unknown dataset, a slab that does not
 * fit) are in the file after endDS.  A failure in the file's storage is different: once a
 * chunk of a netCDF file cannot be stored, every later writeDS, readDS and endDS of that file
 * fails too (see kelmoraSetThreads), so that an endDS that returns 0 always means that every
 * writeDS that returned 0 is in the file.
 *
 * Each entry opens with a one-line summary, then its parameters and three sections of their
 * own: "Returns", "Prints" and "Ends the process".  This header is valid C89, C99 and C++98 or
 * later.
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

/* noexcept where the language has it (C++11 and later). */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KELMORA_NOEXCEPT noexcept
#else
#define KELMORA_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @name Version
 * The version of this header; kelmoraVersion() gives the library's.  The build keeps both
 * equal to the CMake project version and the pkg-config version.
 * @{
 */
#define KELMORA_VERSION_MAJOR 1
#define KELMORA_VERSION_MINOR 1
#define KELMORA_VERSION_PATCH 0
#define KELMORA_VERSION_STRING "1.1.0"
/** @} */

/**
 * The version of the library loaded, "MAJOR.MINOR.PATCH".
 *
 * @par Returns
 * a static string, KELMORA_VERSION_STRING of the header the library was built with.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API const char *kelmoraVersion(void) KELMORA_NOEXCEPT;

/* ---------------------------------------------------------------- error mode ----------- */

/**
 * @name Error modes (kelmoraSetErrorMode)
 * @{
 */
#define KELMORA_ERRORS_EXIT 0   /**< the described behaviour; the default */
#define KELMORA_ERRORS_RETURN 1 /**< failures return, messages go to the handler only */
/** @} */

/**
 * Receives each message in error-return mode.
 *
 * severity is 'E' for a failure message and 'W' for a "-W- " warning; text is the message as
 * the described mode prints it, without its leading and trailing newlines, valid during the
 * call; user is the pointer given with the handler.  The handler must return normally (no
 * exception, no longjmp) and must not call the library.
 */
typedef void (*kelmoraMessageHandler)(int32_t severity, const char *text, void *user);

/**
 * Chooses how failures reach the caller: KELMORA_ERRORS_EXIT or KELMORA_ERRORS_RETURN.
 *
 * The mode holds for this library and for the libraries bundled with it, until changed.
 *
 * @par Returns
 * the previous mode; -1 for an unknown mode, which changes nothing.  A known mode
 * also clears the last failure (kelmoraLastError "", kelmoraLastStatus -1).
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t kelmoraSetErrorMode(int32_t mode) KELMORA_NOEXCEPT;

/**
 * The text of the last failure's message, since the start of the last call.
 *
 * @par Returns
 * the message as the described mode prints it, without its leading and trailing
 * newlines (a longer one cut at 16383 characters); "" if the last call did not fail with a
 * message.  The text belongs to the library and holds until the next call.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API const char *kelmoraLastError(void) KELMORA_NOEXCEPT;

/**
 * The format library's status that the last failure carried.
 *
 * @par Returns
 * the netCDF (or HDF4) status of the last failure's message, or -1 where there was
 * no failure or it carried no status.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t kelmoraLastStatus(void) KELMORA_NOEXCEPT;

/**
 * Sets the handler that receives each message in error-return mode (NULL: none).
 *
 * In the described mode the handler is never called.  user is handed to every call.
 *
 * @par Returns
 * nothing.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API void kelmoraSetMessageHandler(kelmoraMessageHandler handler,
                                          void *user) KELMORA_NOEXCEPT;

/** @name File-format codes (dsHandle.fftype)
 * @{ */
#define FF_HDF4 0  /**< HDF4 Scientific Data (SD interface) */
#define FF_NCDF4 1 /**< netCDF-4 */
/** @} */

/** @name Access codes of startDS
 * 0 opens read-only, any other value creates a new file.
 * @{ */
#define ACCESS_READ 0
#define ACCESS_CREATE 1
/** @} */

/**
 * The handle of an open file, passed and returned by value.
 *
 * Attribute addressing (the readers findAttr, readAttr, readAttrStr and infoAttr only): a
 * fid greater than 0 addresses the file's own attributes; a fid of 0 or less addresses the
 * attributes of dataset sid, the file being minus fid.  To read a dataset's attributes pass
 * a copy of the handle with fid negated and sid set to the dataset.
 */
typedef struct dsHandle {
    int32_t fid;     /**< SD interface identifier (HDF4) or ncid (netCDF); -1 after a failed open */
    int32_t sid;     /**< current dataset (SDS id or varid); the library sets it only to -1 in a
                          new handle, the caller stores selectDS's result here */
    int32_t fftype;  /**< FF_HDF4 or FF_NCDF4 */
    int32_t deflate; /**< deflate level of netCDF-4 variables defined through it (0: none) */
} dsHandle;

/* ---------------------------------------------------------------- file handle ---------- */

/**
 * Opens (access 0) or creates (any other access) file path in format fftype.
 *
 * HDF4: SDstart with DFACC_READ or DFACC_CREATE.  netCDF, create: nc_create(path,
 * NC_NETCDF4), replacing any file of that name.  netCDF, open: nc_open read-only.
 *
 * @par Returns
 * the handle, with sid -1 and the given fftype and deflate; fid is -1 after a
 * failure.
 * @par Prints
 * HDF4 failure: `-E- <file> line <n>: SDstart failure, <path> .` on standard error;
 * netCDF create failure: `-E- <file> line <n>: Could not create NCDF4 file, <path> .` on
 * standard error; a failed netCDF open prints nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API dsHandle startDS(const char *path, int32_t fftype, int32_t access,
                             int32_t deflate) KELMORA_NOEXCEPT;

/**
 * Opens an existing file read-only, choosing the format by content.
 *
 * HDF4 when Hishdf(path) says so, netCDF otherwise; equals startDS(path, format,
 * ACCESS_READ, 0).
 *
 * @par Returns
 * the handle; a missing file fails as netCDF, with fid -1.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API dsHandle openDS(const char *path) KELMORA_NOEXCEPT;

/**
 * Releases the dataset h.sid (HDF4 SDendaccess).
 *
 * @par Returns
 * HDF4: SDendaccess's status; any other fftype (not dispatched): 0, doing nothing.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t endaccessDS(dsHandle h) KELMORA_NOEXCEPT;

/**
 * Closes the file: SDend (HDF4) or nc_close (netCDF, after the chunks still pending are
 * stored: see kelmoraSetThreads).
 *
 * After a failed netCDF close the HDF5 library may still hold the file, and may crash on it
 * when the process ends through exit().
 *
 * @par Returns
 * the format library's status; HDF4: -1 for a file on which a write failed in the
 * HDF4 library (its contents are not to be trusted), a write that the library refused
 * before calling HDF4 not counting.
 * @par Prints
 * netCDF: a pending chunk that cannot be stored:
 * `-E- <file> <line>: <nc_strerror> for <dsName>`, or, when one could not be stored before,
 * `... for <dsName> of <path>` (the status of that failure is returned, and in error-return
 * mode the file is closed all the same); a close that fails on an open file (its
 * data could not be stored): `-E- <file> <line>: <nc_strerror> for <path>`, naming the file;
 * a bad identifier prints nothing.  HDF4 prints nothing.
 * @par Ends the process
 * after the pending-chunk message (status 1, through the storage-failure
 * end); the dispatch failure (status 1).
 */
KELMORA_API int32_t endDS(dsHandle h) KELMORA_NOEXCEPT;

/* ------------------------------------------------------- dataset lookup and shape ------ */

/**
 * Finds dataset dsName.
 *
 * @par Returns
 * its identifier (an SDS identifier, to be released with endaccessDS, or a netCDF
 * varid), or -1 when there is none.
 * @par Prints
 * nothing.
 * @par Ends the process
 * a bad fftype prints `-E- <file> <line> fftype <code> not defined`
 * (status 1).
 */
KELMORA_API int32_t selectDS(dsHandle h, const char *dsName) KELMORA_NOEXCEPT;

/**
 * Tests whether dataset dsName exists.
 *
 * @par Returns
 * -1 when it does not; otherwise (HDF4) the identifier it had while briefly
 * selected, already released, or (netCDF) its varid.
 * @par Prints
 * nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t checkDS(dsHandle h, const char *dsName) KELMORA_NOEXCEPT;

/**
 * Writes the number of datasets and of file attributes.
 *
 * @par Returns
 * SDfileinfo's status, or the netCDF status.
 * @par Prints
 * netCDF failure: `-E- <file> <line>: <nc_strerror>`.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t fileInfo(dsHandle h, int32_t *nDatasets, int32_t *nAttrs) KELMORA_NOEXCEPT;

/**
 * Writes one length per dimension of dataset dsName into dims.
 *
 * The caller gives room for the rank.  A netCDF length that does not fit in 32 bits is
 * refused as NC_ERANGE.  A dataset of rank above 3 is refused and dims is not written.
 *
 * @par Returns
 * HDF4: the helper's status; -1 for a rank above 3.  netCDF: NC_EINVAL for a rank
 * above 3.  netCDF: the status of a failed variable lookup or
 * inquiry; otherwise the status of the last dimension-length inquiry (0 for a variable
 * without dimensions).
 * @par Prints
 * netCDF failure: `-E- <file> <line>: <nc_strerror> for <dsName>`.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t getDimsDS(dsHandle h, const char *dsName, int32_t *dims) KELMORA_NOEXCEPT;

/**
 * Writes the stored type code of dataset dsName into *type.
 *
 * @par Returns
 * the status.
 * @par Prints
 * netCDF failure: `-E- <file> <line>: <nc_strerror> for <dsName>`.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t getTypeDS(dsHandle h, const char *dsName, int32_t *type) KELMORA_NOEXCEPT;

/* ---------------------------------------------------------- hyperslab access ----------- */

/**
 * Reads a hyperslab of dataset dsName into data, in the stored type.
 *
 * start and count hold three values each, first dimension first; a count of 0 marks a
 * position beyond the dataset's rank.  The fourth argument is never read.  A dataset of rank
 * above 3 is refused.
 *
 * @par Returns
 * HDF4: sd_readdata's status (-1 for a rank above 3); netCDF: 0 or the status
 * (NC_EINVAL for a rank above 3).
 * @par Prints
 * netCDF failure: `-E- <file> <line>: <nc_strerror> for <dsName>` (the process goes
 * on); HDF4 prints nothing.
 * @par Ends the process
 * the dispatch failure (status 1); a pending chunk of the file that cannot
 * be stored (see kelmoraSetThreads).
 */
KELMORA_API int32_t readDS(dsHandle h, const char *dsName, const int32_t *start,
                           const int32_t *ignored, const int32_t *count,
                           void *data) KELMORA_NOEXCEPT;

/**
 * Writes a hyperslab of dataset dsName from data, replacing the suite's missing-value markers
 * by the variable's fill value (netCDF).
 *
 * netCDF: when the variable has a one-value "_FillValue", the values are staged in a library
 * buffer and every marker (0x80 for byte and char, 255 for ubyte, -32767 for short and int,
 * 65535 for ushort and uint, -32767.0 for float and double) is replaced by the fill value.
 * The staging buffers (one per type, byte and char sharing one) grow to the largest slab
 * written and are kept.  Only the counts within the variable's rank make the slab: a 0
 * among them writes nothing and reads nothing of data, and counts beyond the rank are
 * ignored.  A slab that does not fit a dimension that is not unlimited is refused before
 * anything is staged, with the status and report that the same write without "_FillValue"
 * gets (NC_EINVALCOORDS or NC_EEDGE).  HDF4: sd_writedata, replacing nothing; refused with -1
 * before HDF4 is called: a file opened read-only, a dataset that is absent or of rank above
 * 3, a slab beyond the dimensions (the first may grow when it is unlimited).
 *
 * @param h       the file
 * @param dsName  the dataset's name
 * @param data    the values, in the stored type; only read, never modified
 * @param start0  first position along dimension 0 (and so on for start1, start2)
 * @param start1  first position along dimension 1
 * @param start2  first position along dimension 2
 * @param count0  number of positions along dimension 0; 0 beyond the rank (so on for count1,
 *                count2)
 * @param count1  number of positions along dimension 1
 * @param count2  number of positions along dimension 2
 *
 * A slab with a count of 0 within the dataset's rank writes nothing, in both formats (HDF4:
 * returns 0 without calling sd_writedata, which would grow an unlimited dimension).
 *
 * @par Returns
 * HDF4: sd_writedata's status; netCDF: 0.
 * @par Prints
 * see "Ends the process".
 * @par Ends the process
 * With status 1, netCDF: a "_FillValue" of other than one value, of a type
 * other than these nine, or a slab too large to stage (its byte count beyond 64 bits
 * included) print a message on standard error; every netCDF failure prints
 * `-E- <file> <line>: <nc_strerror> for <dsName>` on standard output (a dataset of rank above
 * 3 with NC_EINVAL), a pending chunk of the file that cannot be stored included (see
 * kelmoraSetThreads); a write that failed in the file's storage ends it through the
 * storage-failure end.  Also the dispatch failure.
 */
KELMORA_API int32_t writeDS(dsHandle h, const char *dsName, const void *data, int32_t start0,
                            int32_t start1, int32_t start2, int32_t count0, int32_t count1,
                            int32_t count2) KELMORA_NOEXCEPT;

/**
 * Writes a hyperslab of dataset dsName from data exactly as given: writeDS without the marker
 * replacement.
 *
 * Takes writeDS's arguments, and makes writeDS's checks, in the same order, with the same
 * statuses and messages: netCDF: the dataset's lookup, a rank above 3, a "_FillValue" of
 * other than one value or of a type other than writeDS's nine (its value is read as writeDS
 * reads it), a slab that does not fit; then the values go, unstaged and unchanged, the way
 * writeDS's go (the chunk engine for whole lines of a chunked, deflated variable, see
 * kelmoraSetThreads; nc_put_vara otherwise).  A value equal to the suite's missing-value
 * marker is stored as that value.  HDF4: exactly writeDS (which replaces nothing there).
 * For copying stored values from one file to another (the kelmora command's conversion).
 *
 * @par Returns
 * as writeDS.
 * @par Prints
 * as writeDS (no staging buffer is needed, so no allocation message).
 * @par Ends the process
 * as writeDS.
 */
KELMORA_API int32_t writeRawDS(dsHandle h, const char *dsName, const void *data, int32_t start0,
                               int32_t start1, int32_t start2, int32_t count0, int32_t count1,
                               int32_t count2) KELMORA_NOEXCEPT;

/**
 * Packs floats into a product's codes and writes them: what scale_sds(values, info, n) and then
 * writeDS(h, dsName, codes, s0, s1, s2, e0, e1, e2) store, with their failures and messages,
 * n being the slab's element count (e0 * e1 * e2, a count of 0 counting as 1).
 *
 * Where the chunk engine takes the write (see kelmoraSetThreads; the dataset's type must be
 * info's), the values are packed inside its chunk jobs, on its threads, rather than on the
 * caller's: the program's thread only copies them.  Elsewhere (HDF4, n = 0 threads, a dataset
 * the engine leaves to netCDF, a type that is not packed) they are packed with scale_sds's
 * packers and written as writeDS writes them.  values is only read; the packers' own buffers
 * are used only where the values are packed on the caller's thread.
 *
 * @param h       the file
 * @param dsName  the dataset's name
 * @param values  the geophysical values, as many as the slab holds; -32767.0 marks a missing one
 * @param info    the product's record (its dataType, scaleFactor and addOffset)
 * @param s0      first position along dimension 0 (s1, s2 likewise)
 * @param s1      first position along dimension 1
 * @param s2      first position along dimension 2
 * @param e0      number of positions along dimension 0; 0 beyond the rank (e1, e2 likewise)
 * @param e1      number of positions along dimension 1
 * @param e2      number of positions along dimension 2
 *
 * @par Returns
 * as writeDS.
 * @par Prints
 * as scale_sds, then as writeDS.
 * @par Ends the process
 * as scale_sds (an invalid type name), then as writeDS.
 */
KELMORA_API int32_t writeScaledDS(dsHandle h, const char *dsName, const float *values,
                                  const productInfo *info, int32_t s0, int32_t s1, int32_t s2,
                                  int32_t e0, int32_t e1, int32_t e2) KELMORA_NOEXCEPT;

/**
 * Sets how many threads compress and decompress the chunks of netCDF-4 files; files opened
 * or created from now on take part (n = 0: not at all).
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
 * Threads: one pool for the whole process, made when first needed and shared by every open
 * file, so the threads stay n however many files are open; a new setting resizes it once the
 * work queued on it has run.  Threads that cannot be created leave the work to those there
 * are, or to the caller's thread; the process is never ended for it.
 *
 * Memory: writes keep the bands of lines not yet complete (one per variable for lines
 * written in order) and about 2 n + 2 chunks in flight per file; when reading, bands
 * inflated ahead of the reader within 64 MiB for the whole process.
 *
 * Files opened read-only: a writeDS is refused by netCDF, as with n = 0 (same status and
 * message); nothing is staged.
 *
 * A chunk that cannot be stored (a full disk, an I/O error) is the failure of the writeDS,
 * readDS or endDS during which it is found: `-E- <file> <line>: <nc_strerror> for <dsName>`
 * on standard output, naming the chunk's variable, and the end of the process through the
 * storage-failure end.  In error-return mode that call returns the status instead, and the
 * failure stays with the file: what was pending is let go, and every later writeDS, readDS
 * and endDS of the file fails the same way, `... for <dsName> of <path>`, naming the variable
 * and the file (endDS still closes it).  No call after the failure returns 0 for data that
 * are not in the file, and an endDS that returns 0 means that every writeDS that returned 0
 * is in the file.
 *
 * fork(): a child process never touches the work its parent had pending.  In a file the
 * parent opened with n > 0, the child's readDS goes to netCDF (it sees what the parent had
 * stored), its writeDS is refused with NC_EPERM (`... Write to read only for <dsName>`:
 * the parent's pending writes would be interleaved with the child's), and its endDS closes
 * its copy of the file, storing nothing.  Files the child opens or creates itself work in
 * full, on threads of its own.
 *
 * @param n  the number of threads; 0 for netCDF's own path
 *
 * @par Returns
 * the previous setting; -1 for a negative n, which changes nothing.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t kelmoraSetThreads(int32_t n) KELMORA_NOEXCEPT;

/**
 * Makes the HDF4 datasets created from now on in file h deflate-compressed at h's level
 * (h.deflate, the level given to startDS), or, with on 0, uncompressed again.
 *
 * By default HDF4 datasets are stored uncompressed whatever the handle's level (the level is
 * carried but ignored for HDF4).  After this call every SDS that createDS, createDS2 or
 * defineDS creates in the file, through h or any group handle of it, is made chunked (whole
 * lines, about 1 MiB a chunk, never more lines than the first dimension holds) and each chunk
 * deflated: SDsetchunk with HDF_CHUNK | HDF_COMP and COMP_CODE_DEFLATE at h.deflate (chunks
 * because HDF4 accepts only one write to an SDS compressed with SDsetcompress alone, and
 * datasets are written line by line).  Scalars stay uncompressed, and so do SDSs whose first
 * dimension is unlimited (HDF4 chunks no such SDS); a level of 0 compresses nothing.  The
 * HDF4 library, hdp, pyhdf and GDAL read such datasets as any other.  A dataset that the HDF4
 * library refuses to compress fails its creation (-1, a message).  netCDF-4: nothing to do
 * (variables are deflated at the handle's level anyway).
 *
 * @param h   a handle of a file created by startDS (or a group handle of it)
 * @param on  non-zero to compress, 0 to stop
 *
 * @par Returns
 * 0; HDF4: -1 for a file not open for writing or a level outside 0 to 9 (nothing
 * changed).
 * @par Prints
 * for the -1 `-E- <file> <line>: no deflate level <level> for HDF4 file <fid>` on
 * standard output.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t kelmoraSetHDF4Deflate(dsHandle h, int32_t on) KELMORA_NOEXCEPT;

/* ------------------------------------------------------------ attribute reading -------- */

/**
 * Finds attribute attrName on the addressed object (see dsHandle).
 *
 * @par Returns
 * its position, or -1.
 * @par Prints
 * nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t findAttr(dsHandle h, const char *attrName) KELMORA_NOEXCEPT;

/**
 * Copies all values of attribute attrName into data, in the stored type and without a
 * terminator.
 *
 * @par Returns
 * 0 or the format library's status.
 * @par Prints
 * nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t readAttr(dsHandle h, const char *attrName, void *data) KELMORA_NOEXCEPT;

/**
 * Reads a text attribute as a new NUL-terminated string.
 *
 * Text is HDF4 DFNT_CHAR8, or netCDF NC_CHAR or the first string of an NC_STRING attribute.
 *
 * @par Returns
 * the string, which the caller frees; NULL when the attribute is absent or not
 * text, or its first string is null.
 * @par Prints
 * nothing, unless the process ends.
 * @par Ends the process
 * a text buffer that cannot be allocated prints
 * `-E- <file> <line> Could not allocate memory for reading attribute <attrName>` (status 1);
 * the dispatch failure.
 */
KELMORA_API char *readAttrStr(dsHandle h, const char *attrName) KELMORA_NOEXCEPT;

/**
 * Writes the type code and number of values of attribute attrName.
 *
 * @par Returns
 * the status; after a failure the two integers hold nothing to rely on.
 * @par Prints
 * nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t infoAttr(dsHandle h, const char *attrName, int32_t *type,
                             int32_t *count) KELMORA_NOEXCEPT;

/* ------------------------------------------------------------ attribute writing -------- */

/**
 * Writes count values of type type from data as attribute attrName.
 *
 * The object: HDF4 object sid; netCDF variable sid of file fid (sid NC_GLOBAL for a file
 * attribute).  HDF4 refuses without writing anything: an empty name (the SD interface would
 * take it and lose the file's datasets at SDend), a name longer than the format holds
 * (H4_MAX_NC_NAME, 256 characters), and any write to a file opened read-only (which the SD
 * interface would accept and drop).
 *
 * @par Returns
 * HDF4: sd_setattr's status (-1 for a refused write; -1, with nothing written, for
 * a group handle of openGroupDS); netCDF: the status.
 * @par Prints
 * netCDF failure: `-E- <file> <line>: <nc_strerror> for <attrName>`; HDF4 nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t setAttr(dsHandle h, const char *attrName, int32_t type, int32_t count,
                            const void *data) KELMORA_NOEXCEPT;

/**
 * @name Global attribute setters
 * One value each as a file attribute (SetChrGA: strlen(value) + 1 characters, the NUL
 * included).  Stored types: SetChrGA DFNT_CHAR8 / NC_CHAR, SetF64GA DFNT_FLOAT64 /
 * NC_DOUBLE, SetF32GA DFNT_FLOAT32 / NC_FLOAT, SetI16GA DFNT_INT16 / NC_SHORT, SetI8GA
 * DFNT_UINT8 / NC_BYTE, SetI32GA DFNT_INT32 / NC_INT.  Through a netCDF group handle of
 * openGroupDS they are the group's attributes.
 *
 * @par Returns
 * as setAttr.
 * @par Prints
 * as setAttr.
 * @par Ends the process
 * the dispatch failure (status 1).
 * @{
 */
KELMORA_API int32_t SetChrGA(dsHandle h, const char *attrName, const char *value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetF64GA(dsHandle h, const char *attrName, double value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetF32GA(dsHandle h, const char *attrName, float value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetI16GA(dsHandle h, const char *attrName, int16_t value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetI8GA(dsHandle h, const char *attrName, uint8_t value) KELMORA_NOEXCEPT;
KELMORA_API int32_t SetI32GA(dsHandle h, const char *attrName, int32_t value) KELMORA_NOEXCEPT;
/** @} */

/* --------------------------------------------------- product-driven creation ----------- */

/**
 * Creates the dataset of product prodName as the product catalogue describes it.
 *
 * The record is looked up under catalogueKey (passed to findProductInfo unchanged); it is
 * allocated by the first call (allocateProductInfo), refilled by every call and never
 * released.
 *
 * @par Returns
 * what createDS2 returns.
 * @par Prints
 * see "Ends the process".
 * @par Ends the process
 * With status 1, before anything is created: a product the catalogue does not
 * hold prints `<prodName> not found in XML product table`; no record from
 * allocateProductInfo, or a NULL prodName, prints a "-E- " message.  Also as createDS2.
 */
KELMORA_API int32_t createDS(dsHandle h, int32_t catalogueKey, const char *prodName,
                             const int32_t *dimSizes, const char dimNames[3][80]) KELMORA_NOEXCEPT;

/**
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
 *    float.  Refused before HDF4 is called: a file opened read-only, a name the file already
 *    holds (the SD interface would make a second dataset of that name), a name of 256
 *    characters or more (255 is the longest that later readers open), and a dimension
 *    length below 1 within the rank (below 0 for the first, which 0 makes unlimited): the SD
 *    interface refuses those itself, but leaves the file so that the next dataset created in
 *    it makes SDend crash.
 *  - netCDF-4: dimSizes is not read.  For each of the first info->rank slots the dimension
 *    named as the slot with every blank turned into an underscore must exist in the file
 *    (nc_inq_dimid).  The dimensions are looked up before the type name.  Then
 *    CreateNCDF(h, prodName, longName, standardName, flagValues, validMin, validMax,
 *    (float) scaleFactor, (float) addOffset, flagMeanings, reference, comment, units,
 *    fillValue, type, rank, the dimensions found) with info's fields.  The fill value is
 *    info->fillValue truncated toward zero (-1.9 gives -1); beyond the 32-bit range it
 *    saturates to INT32_MIN or INT32_MAX, and NaN gives 0.
 *
 * @par Returns
 * HDF4: CreateSDS's result, or -1 for a refused creation; netCDF-4: CreateNCDF's.
 * @par Prints
 * see "Ends the process"; netCDF-4 also as CreateNCDF.
 * @par Ends the process
 * With status 1: before anything is looked up or created, a record whose rank
 * is below 0 or above 3, a NULL prodName or info, NULL dimNames (HDF4, or netCDF-4 with a
 * rank above 0) or NULL dimSizes (HDF4) print a "-E- " message.  HDF4: an invalid dataType
 * prints `-E- <file> <line>: datatype <dataType> is not valid`.  netCDF-4: a missing
 * dimension prints `-E- <file> <line>: <nc_strerror> for <slot>`, the slot shown as written,
 * blanks and all; an invalid dataType prints `-E- <file> <line> datatype <dataType> not
 * defined`; as CreateNCDF.  Also the dispatch failure.
 */
KELMORA_API int32_t createDS2(dsHandle h, const char *prodName, const productInfo *info,
                              const int32_t *dimSizes, const char dimNames[3][80]) KELMORA_NOEXCEPT;

/**
 * Copies src to dst with every blank turned into an underscore.
 *
 * Only the character 32 is a blank (tabs and other white space are kept); a NUL follows.
 * dst needs strlen(src) + 1 characters and may be src itself.
 *
 * @par Returns
 * 0; with a NULL src or dst nothing is written.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t s2u(const char *src, char *dst) KELMORA_NOEXCEPT;

/**
 * Defines a netCDF-4 variable with the suite's standard attributes.
 *
 * The variable is defined in file h.fid (h.sid and h.fftype are not consulted); then its
 * attributes are written, in this order, each only when its condition holds:
 * @verbatim
   "long_name"      text longName, always (a NULL longName writes an empty one)
   "scale_factor",  NC_FLOAT scaleFactor and addOffset, together, when ncType is neither
   "add_offset"     NC_FLOAT nor NC_DOUBLE and scaleFactor != 1 or addOffset != 0 (float
                    comparison: NaN differs, -0.0 equals 0)
   "units"          text units, unless NULL, empty, or "dimensionless", "unitless" or
                    "none" in any letter case
   "coordinates"    "longitude latitude", when rank > 1 and varName is neither "longitude"
                    nor "latitude" in any letter case
   "standard_name"  text standardName, unless NULL or empty
   "_FillValue"     one value of type ncType, unless varName begins with "flag_" or contains
                    "l2_flags" (case-sensitive): -128 for NC_BYTE and 255 for NC_UBYTE
                    whatever fillValue is; fillValue keeping its low-order bits for the
                    other integer types (-1 gives 65535 for NC_USHORT); fillValue converted
                    for NC_FLOAT and NC_DOUBLE
   "valid_min",     one value each of type ncType, when validMax > validMin (NaN fails) and
   "valid_max"      the pair is not exactly -3.4028234663852886e38, 3.4028234663852886e38:
                    for the integer types the code (bound - addOffset) / scaleFactor in
                    double precision, rounded half away from zero into a 32-bit integer
                    (64-bit for NC_UINT) and narrowed to the type keeping the low-order bits
                    (300 gives 44 for NC_UBYTE); for NC_FLOAT the bounds unscaled.  A code
                    beyond the intermediate integer's range (as when scaleFactor is 0)
                    saturates to that range, and a NaN code (0 / 0) gives 0.
   "flag_values",   when flagValues and flagMeanings are both non-NULL: flagValues split at
   "flag_meanings"  commas (empty items dropped; an empty list gives a "flag_values" of
                    length 0), each item read as a base-10 signed 64-bit integer as strtoll
                    does (no digits give 0; "0x10" gives 0) and narrowed to the element type
                    ncType keeping the low-order bits; then text flagMeanings, also when empty
   "reference",     text, each unless NULL or empty
   "comment"
   @endverbatim
 * Text attributes are NC_CHAR arrays of the text's length, without the NUL.  Define mode is
 * left by the netCDF library when data are first written.
 *
 * @param h             the file (h.fid) and the deflate level (h.deflate): above 0,
 *                      nc_init_compress(h.fid, varid, dimids, rank, lengths, h.deflate)
 *                      follows the definition, lengths holding max(rank, 3) chunk lengths,
 *                      all 0 (the choice left to the helper), its report ignored
 * @param varName       the variable's name
 * @param longName      "long_name"
 * @param standardName  "standard_name"
 * @param flagValues    "flag_values", comma-separated integers
 * @param validMin      lower bound of the valid range, geophysical
 * @param validMax      upper bound of the valid range, geophysical
 * @param scaleFactor   "scale_factor"; also scales the valid range of integer types
 * @param addOffset     "add_offset"; also offsets the valid range of integer types
 * @param flagMeanings  "flag_meanings"
 * @param reference     "reference"
 * @param comment       "comment"
 * @param units         "units"
 * @param fillValue     the fill value of the types that take the caller's
 * @param ncType        the variable's netCDF type (NC_*)
 * @param rank          the number of dimensions
 * @param dimids        the rank dimension identifiers
 *
 * @par Returns
 * 0; 4 at once for a type that has no rule for the step being written (the fill
 * value of a type other than the eight above; the valid range of NC_DOUBLE; the flag values
 * of NC_FLOAT and NC_DOUBLE): the variable keeps the attributes written before.
 * @par Prints
 * the unsupported type: `-E- <file> line <n>: Got unsupported fill values number
 * type (<ncType>) ` (fill-value step) or `... Got unsupported number type (<ncType>) ` (the
 * other steps), followed by `while trying to create NCDF variable, "<varName>", ` on standard
 * error with no line break.
 * @par Ends the process
 * With status 1: a failing netCDF call prints
 * `-E- <file> <line>: <nc_strerror> for <name>`, name being the attribute written (varName
 * for the definition); so does exhausted memory.
 */
KELMORA_API int32_t CreateNCDF(dsHandle h, const char *varName, const char *longName,
                               const char *standardName, const char *flagValues, double validMin,
                               double validMax, float scaleFactor, float addOffset,
                               const char *flagMeanings, const char *reference, const char *comment,
                               const char *units, int32_t fillValue, int32_t ncType, int32_t rank,
                               const int32_t *dimids) KELMORA_NOEXCEPT;

/* ---------------------------------------------------------------- product list --------- */

/**
 * Lists the products of Level-2 file fileName.
 *
 * The products are the entries of the Vgroup "Geophysical Data" of an HDF4 file, or of the
 * group "geophysical_data" below the root of a netCDF-4 file (the format chosen as openDS
 * chooses it), in container order, as one comma-separated text, e.g. "a,bb,ccc", stored in
 * *prodList; the caller releases it with free().  The dataset named exactly "l2_flags" is
 * left out and its storage type (DFNT_* or NC_*, by the file's format) written to
 * *flagsType, which is left alone when there is none.  A file without the container, or with
 * an empty one, gives the empty text.  The file is closed again.
 *
 * Entries of the HDF4 Vgroup that are no scientific dataset (a Vdata, a nested Vgroup: any
 * tag but DFTAG_NDG and DFTAG_SDG) are skipped.
 *
 * @par Returns
 * 0.
 * @par Prints
 * see "Ends the process".
 * @par Ends the process
 * After a message on standard output: a missing file
 * (`-E- File <name> does not exist`, status 1); an HDF4 file that cannot be opened
 * (status 1), that the SD interface refuses, or whose Vgroup holds a dataset entry that
 * selects no dataset (status -1, seen as 255); a file that is neither HDF4 nor netCDF
 * (status 1); no memory (status 1).
 */
KELMORA_API int32_t getProdlist(const char *fileName, char **prodList,
                                int32_t *flagsType) KELMORA_NOEXCEPT;

/* ------------------------------------------------------------- Level-2 layout -------- */

/** Room for any dataset, attribute or group name of either format, with its NUL. */
#define KELMORA_MAX_NAME 257

/** @name The product container of a Level-2 file
 * A netCDF-4 group below the root, an HDF4 Vgroup inside no other Vgroup.
 * @{ */
#define KELMORA_PRODUCTS_NCDF4 "geophysical_data"
#define KELMORA_PRODUCTS_HDF4 "Geophysical Data"
/** @} */

/**
 * Defines dimension dimName of length length (0: unlimited) where h addresses.
 *
 * netCDF: nc_def_dim in the file, or in the group of a group handle; a dimension of that
 * name and length already there is accepted.  HDF4: dimensions belong to datasets (their
 * lengths come with createDS or defineDS); only the arguments are checked.
 *
 * @par Returns
 * 0; netCDF: the status of a failure (NC_EDIMSIZE for a negative length,
 * NC_ENAMEINUSE for a dimension of that name and another length); HDF4: -1 for a NULL or
 * empty name or a negative length.
 * @par Prints
 * on failure `-E- <file> <line>: <reason> for <dimName>` (netCDF: the reason is
 * nc_strerror's text) on standard output.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t defineDimDS(dsHandle h, const char *dimName, int32_t length) KELMORA_NOEXCEPT;

/**
 * Opens group groupName directly below the file's root, creating it in a file being written.
 *
 * netCDF: a child group of the root (whatever group h addresses); HDF4: a Vgroup inside no
 * other Vgroup, reached through the HDF4 Vgroup interface on the same file.  Through the
 * returned group handle createDS, createDS2 and defineDS create their dataset in the group
 * (HDF4: the SDS is added to the Vgroup); selectDS, checkDS, getDimsDS, getTypeDS,
 * getRankDS, getDimNamesDS, readDS and writeDS find the group's datasets (HDF4: names are
 * file-wide anyway); datasetNameDS lists them; setAttr and the Set*GA setters write the
 * group's attributes (netCDF; on an HDF4 group handle they write nothing and return -1).
 * The group stays open until closeGroupDS or the file's endDS.
 *
 * @par Returns
 * a handle with fftype and deflate copied from h; netCDF: fid the group's ncid,
 * sid -1; HDF4: fid h.fid (the SD interface), sid the Vgroup's identifier.  On failure (a
 * read-only file without the group, a NULL name, a handle of no open file) fid is -1.
 * @par Prints
 * on failure a `-E- <file> <line>: ` message on standard output (netCDF:
 * `<nc_strerror> for <groupName>`).
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API dsHandle openGroupDS(dsHandle h, const char *groupName) KELMORA_NOEXCEPT;

/**
 * Opens (or creates) the product container of a Level-2 file.
 *
 * @par Returns
 * openGroupDS(h, KELMORA_PRODUCTS_NCDF4) for netCDF-4, openGroupDS(h,
 * KELMORA_PRODUCTS_HDF4) for HDF4.
 * @par Prints
 * as openGroupDS.
 * @par Ends the process
 * as openGroupDS.
 */
KELMORA_API dsHandle openProductsDS(dsHandle h) KELMORA_NOEXCEPT;

/**
 * Opens group groupName inside the group that group handle g addresses (a nested group),
 * creating it in a file being written.
 *
 * netCDF: a child group of g's group; HDF4: a Vgroup inside g's Vgroup (Vinsert when it is
 * made).  With a file handle (not a group handle) it is openGroupDS.  The returned handle
 * works as one of openGroupDS (HDF4: dataset names stay file-wide) and stays open until
 * closeGroupDS or the file's endDS.
 *
 * @par Returns
 * as openGroupDS.
 * @par Prints
 * as openGroupDS.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API dsHandle openSubgroupDS(dsHandle g, const char *groupName) KELMORA_NOEXCEPT;

/**
 * Releases group handle g of openGroupDS; the file stays open.
 *
 * @par Returns
 * netCDF: 0; HDF4: Vdetach's status (0), or -1 for a handle that is no open group
 * of its file.
 * @par Prints
 * HDF4, for the -1: `-E- <file> <line>: no open group <sid> in file <fid>` on
 * standard output.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t closeGroupDS(dsHandle g) KELMORA_NOEXCEPT;

/**
 * Defines dataset dsName without attributes where h addresses (the file or a group).
 *
 * type is the format's own code (DFNT_* or NC_*; see typeCodeDS), rank 0 to 3.  netCDF: the
 * first rank slots of dimNames name existing dimensions (blanks read as underscores, as
 * createDS2 reads them; parent groups are searched too); dimSizes is not read; when
 * h.deflate is above 0 a variable of rank 1 or more is chunked, shuffled and deflated as
 * createDS2 sets it up.  HDF4: the SDS takes the lengths dimSizes[0 .. rank-1] (0 for the
 * first: unlimited) and the names of dimNames (NULL, or an empty slot, keeps the HDF4
 * library's own name).  Attributes follow with setAttr; "_FillValue" must be set before data
 * are written.
 *
 * @par Returns
 * 0; on failure the netCDF status, or -1 (HDF4; bad arguments in both formats).
 * @par Prints
 * on failure `-E- <file> <line>: <reason> for <name>` (netCDF: nc_strerror's text
 * and the dimension or dataset name) or, for bad arguments and HDF4 failures, a
 * `-E- <file> <line>: ` message, on standard output.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t defineDS(dsHandle h, const char *dsName, int32_t type, int32_t rank,
                             const int32_t *dimSizes, const char dimNames[3][80]) KELMORA_NOEXCEPT;

/**
 * Writes the name of group index (0-based) directly below the file's root into name.
 *
 * netCDF: the root's child groups, in the library's order; HDF4: the Vgroups inside no other
 * Vgroup, the HDF4 library's own internal Vgroups left out.  name has room for size
 * characters with the NUL (KELMORA_MAX_NAME always suffices).
 *
 * @par Returns
 * 0; -1 past the last group (or for a negative index), and -1 for a name that does
 * not fit (of which only a NUL in name[0] is written, when size > 0) or a failed inquiry.
 * @par Prints
 * nothing past the end; otherwise for the -1 a `-E- <file> <line>: ` message on
 * standard output.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t groupNameDS(dsHandle h, int32_t index, char *name,
                                int32_t size) KELMORA_NOEXCEPT;

/**
 * Writes the name of dataset index (0-based) of the file or group h addresses into name.
 *
 * netCDF: the variables of the root group, or of the group of a group handle, by variable
 * number; HDF4: every SDS of the file in index order with the dimension scales left out, or,
 * through a group handle, the SDS entries of the Vgroup in its order (other entries, such
 * as a Vdata or a nested Vgroup, skipped).
 *
 * @par Returns
 * as groupNameDS.
 * @par Prints
 * as groupNameDS.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t datasetNameDS(dsHandle h, int32_t index, char *name,
                                  int32_t size) KELMORA_NOEXCEPT;

/**
 * Writes the name of group index (0-based) inside the group that group handle g addresses
 * into name (its nested groups).
 *
 * netCDF: the child groups of g's group, in the library's order; HDF4: the Vgroups inside
 * g's Vgroup, in its order.  With a file handle it is groupNameDS.  openSubgroupDS opens
 * them.
 *
 * @par Returns
 * as groupNameDS.
 * @par Prints
 * as groupNameDS.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t subgroupNameDS(dsHandle g, int32_t index, char *name,
                                   int32_t size) KELMORA_NOEXCEPT;

/**
 * Writes the name of attribute index (0-based) of the object h addresses into name.
 *
 * The object is addressed as findAttr addresses it: a fid above 0 the file (netCDF: or the
 * group of a group handle), a fid of 0 or less dataset sid of file -fid.  An HDF4 group
 * handle has no attributes.
 *
 * @par Returns
 * as groupNameDS.
 * @par Prints
 * as groupNameDS.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t attrNameDS(dsHandle h, int32_t index, char *name,
                               int32_t size) KELMORA_NOEXCEPT;

/**
 * Describes item index (0-based) of what file h holds that no call of this library reads,
 * so that a copy made through the library can tell what it would leave out.
 *
 * HDF4: each Vdata that is not one of the HDF4 library's own (`Vdata "<name>"`), each
 * attribute of a Vgroup (`attribute "<name>" of group "<group>"`), and each dimension with a
 * scale or attributes of its own (`the scale or attributes of dimension "<name>"`), in that
 * order.  netCDF-4: nothing (what the calls cannot handle, a type for instance, they refuse
 * by name).  description has room for size characters with the NUL (3 * KELMORA_MAX_NAME
 * always suffices).
 *
 * @par Returns
 * as groupNameDS (-1 past the last item: for netCDF-4 at once).
 * @par Prints
 * as groupNameDS.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t otherContentDS(dsHandle h, int32_t index, char *description,
                                   int32_t size) KELMORA_NOEXCEPT;

/**
 * Writes the number of dimensions of dataset dsName into *rank.
 *
 * @par Returns
 * 0, or the status (netCDF status; HDF4 -1).
 * @par Prints
 * netCDF failures `-E- <file> <line>: <nc_strerror> for <dsName>`; HDF4 nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t getRankDS(dsHandle h, const char *dsName, int32_t *rank) KELMORA_NOEXCEPT;

/**
 * Writes, for each of the first (up to three) dimensions of dataset dsName, 1 when it is
 * unlimited (it grows as records are written) and 0 when its length is fixed, into unlimited.
 *
 * The caller gives room for the rank (three always suffices).  netCDF: a dimension is
 * unlimited when nc_inq_unlimdims lists it in the variable's group or a group above it (a
 * netCDF-4 file may have several).  HDF4: only the first dimension of an SDS can be unlimited
 * (SDisrecord).
 *
 * @par Returns
 * 0, or the status (netCDF status; HDF4 -1).
 * @par Prints
 * netCDF failures `-E- <file> <line>: <nc_strerror> for <dsName>`; HDF4 nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t getUnlimitedDS(dsHandle h, const char *dsName,
                                   int32_t *unlimited) KELMORA_NOEXCEPT;

/**
 * Writes the chunk length of each of the first (up to three) dimensions of dataset dsName
 * into chunks: how the values are stored, in pieces read and written whole (a reader does
 * best to read whole chunks); 0 for every dimension of a dataset stored in one piece.
 *
 * The caller gives room for the rank (three always suffices).  netCDF: nc_inq_var_chunking
 * (NC_CHUNKED, or contiguous and compact storage as 0).  HDF4: SDgetchunkinfo (an SDS made
 * chunked, by kelmoraSetHDF4Deflate for instance, or 0).
 *
 * @par Returns
 * 0, or the status (netCDF status; HDF4 -1).
 * @par Prints
 * netCDF failures `-E- <file> <line>: <nc_strerror> for <dsName>`; HDF4 nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t getChunksDS(dsHandle h, const char *dsName, int32_t *chunks) KELMORA_NOEXCEPT;

/**
 * Writes the names of the first (up to three) dimensions of dataset dsName into dimNames.
 *
 * Each slot is NUL-terminated; the slots beyond the rank are "".  Nothing is written on
 * failure.
 *
 * @par Returns
 * 0, or the status (netCDF status; HDF4 -1); -1 for a name of more than 79
 * characters.
 * @par Prints
 * netCDF failures `-E- <file> <line>: <nc_strerror> for <dsName>`, and for a name
 * too long for its slot (both formats) a `-E- <file> <line>: ` message, on standard output;
 * other HDF4 failures nothing.
 * @par Ends the process
 * the dispatch failure (status 1).
 */
KELMORA_API int32_t getDimNamesDS(dsHandle h, const char *dsName,
                                  char dimNames[3][80]) KELMORA_NOEXCEPT;

/**
 * The storage name of type code type of format fftype.
 *
 * The names are the catalogue's "byte", "ubyte", "short", "ushort", "int", "uint", "float",
 * "double" (codes as createDS2 maps them), and "char" (DFNT_CHAR8, NC_CHAR).
 *
 * @par Returns
 * the name (a static text), or NULL for a code the library does not handle, or for
 * an fftype other than FF_HDF4 and FF_NCDF4.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API const char *typeNameDS(int32_t fftype, int32_t type) KELMORA_NOEXCEPT;

/**
 * The bytes of one element of type code type of format fftype.
 *
 * @par Returns
 * 1, 2, 4 or 8 for the codes typeNameDS names; -1 for another code or fftype.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t typeSizeDS(int32_t fftype, int32_t type) KELMORA_NOEXCEPT;

/**
 * What kind of values type code type of format fftype holds.
 *
 * @par Returns
 * 'i' for signed integers (byte, short, int), 'u' for unsigned ones (ubyte, ushort, uint),
 * 'f' for floating point (float, double), 'c' for text (char); 0 for a code typeNameDS does
 * not name, or another fftype.  With typeSizeDS it names the C type of an element.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API char typeKindDS(int32_t fftype, int32_t type) KELMORA_NOEXCEPT;

/**
 * The suite's missing-value marker in type code type of format fftype: what writeDS replaces
 * by a netCDF variable's fill value, and what the packers write for a missing value.
 *
 * 0x80 (-128) for byte and char, 255 for ubyte, -32767 for short and int, 65535 for ushort and
 * uint, -32767.0 for float and double.
 *
 * @param fftype  FF_HDF4 or FF_NCDF4
 * @param type    the format's type code
 * @param marker  receives typeSizeDS(fftype, type) bytes: the marker in that type
 *
 * @par Returns
 * 0; -1 (nothing written) for a code typeNameDS does not name, another fftype, or a
 * NULL marker.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t typeMarkerDS(int32_t fftype, int32_t type, void *marker) KELMORA_NOEXCEPT;

/**
 * The handle through which the attribute readers (findAttr, readAttr, readAttrStr, infoAttr,
 * attrNameDS) address the attributes of dataset sid (of selectDS) in h's file or group.
 *
 * It is h with fid negated and sid set (see dsHandle); h's own attributes are read through h
 * itself.  Release the dataset with endaccessDS(h with sid set) as usual.
 *
 * @par Returns
 * that handle.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API dsHandle datasetAttrsDS(dsHandle h, int32_t sid) KELMORA_NOEXCEPT;

/**
 * The type code of format fftype for a storage name of typeNameDS.
 *
 * @par Returns
 * the code (the name matched whole and case-sensitively), or -1 for another name
 * (NULL included) or fftype.
 * @par Prints
 * nothing.
 * @par Ends the process
 * never.
 */
KELMORA_API int32_t typeCodeDS(int32_t fftype, const char *typeName) KELMORA_NOEXCEPT;

/* ------------------------------------------------------- packing and unpacking --------- */

/**
 * The HDF4 number-type code of info->dataType.
 *
 * @par Returns
 * "byte" 20, "ubyte" 21, "short" 22, "ushort" 23, "int" 24, "uint" 25, "float" 5,
 * "double" 6.
 * @par Prints
 * nothing, unless the process ends.
 * @par Ends the process
 * any other name prints
 * `-E- <file> <line>: datatype <name> is not valid` (status 1).
 */
KELMORA_API int16_t getDataTypeInt(const productInfo *info) KELMORA_NOEXCEPT;

/**
 * @name Packers
 * Turn count floats, data[start + i * stride] (stride may be 1, larger, 0 or negative), into
 * codes in the packer's own buffer.  Codes stand for code * scale + offset.  With upper =
 * max * scale + offset and lower = min * scale + offset (lower = offset for the unsigned
 * packers), all in single precision, the first test that holds decides:
 * @verbatim
   v == -32767.0                fill code (a missing value)
   v >= upper                   maximum code
   v <= lower                   minimum code
   otherwise                    (v - offset) / scale in single precision, rounded half away
                                from zero (as roundf), saturated to [min, max]
   @endverbatim
 * A NaN gets the fill code; +infinity the maximum, -infinity the minimum code.
 * @verbatim
                 fill     max     min
   float2int8    -128     127    -127
   float2uint8    255     254       0
   float2int16 -32767   32767  -32766
   float2uint16 65535   65534       0
   @endverbatim
 * Codes 0 to count-1 of the buffer are written; the rest keep what a longer call left there.
 * The buffer is reused (and overwritten) by the next call of the same packer, also through
 * scale_sds; a call with more codes than ever before replaces it by a new one, and earlier
 * pointers become invalid.
 *
 * @par Returns
 * the buffer; when count is 0 or less nothing is written and the buffer is returned
 * as it is (NULL if never allocated).
 * @par Prints
 * nothing, unless the process ends.
 * @par Ends the process
 * no buffer prints
 * `-E- <file> line <line>: Unable to allocate buffer space.` on standard error (status 1).
 * @{
 */
KELMORA_API int8_t *float2int8(const float *data, int32_t start, int32_t count, int32_t stride,
                               float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API uint8_t *float2uint8(const float *data, int32_t start, int32_t count, int32_t stride,
                                 float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API int16_t *float2int16(const float *data, int32_t start, int32_t count, int32_t stride,
                                 float scale, float offset) KELMORA_NOEXCEPT;
KELMORA_API uint16_t *float2uint16(const float *data, int32_t start, int32_t count, int32_t stride,
                                   float scale, float offset) KELMORA_NOEXCEPT;
/** @} */

/**
 * Packs data[0 .. count-1] for product info.
 *
 * "byte", "ubyte", "short" and "ushort" products go through float2int8, float2uint8,
 * float2int16 or float2uint16 with start 0, stride 1 and info->scaleFactor and
 * info->addOffset narrowed to single precision.
 *
 * @par Returns
 * the packer's buffer; for any other product data itself.
 * @par Prints
 * a "float" product `-W- <file> Line <line>: Stubbornly refusing to scale floating
 * point data: \n\t<productName>`, a "double", "int" or "uint" product
 * `-W- <file> Line <line>: Unknown data type <dataType>.`, on standard error.
 * @par Ends the process
 * an invalid dataType as in getDataTypeInt; a failed allocation as in the
 * packers.
 */
KELMORA_API void *scale_sds(float *data, const productInfo *info, int32_t count) KELMORA_NOEXCEPT;

/**
 * Unpacks count stored values into geophysical values.
 *
 * Element start + i * stride of data (stride may be 1, larger, 0 or negative; elements of
 * the type info->dataType names: 8- or 16-bit codes, or floats) becomes v * scaleFactor +
 * addOffset: a double multiply and a double add, then one rounding to single precision.
 * Fill codes are converted like any other value.  The values go to elements 0 to count-1 of
 * the function's own buffer; it is reused by the next call and replaced by a new,
 * zero-filled one when a call asks for more values than ever before (this happens before the
 * type is looked at).
 *
 * @par Returns
 * the buffer; when count is 0 or less nothing is written (NULL if no buffer was
 * ever allocated); for an "int", "uint" or "double" product the buffer unwritten.
 * @par Prints
 * an "int", "uint" or "double" product
 * `-W- <file> Line <line>: Unknown data type <dataType> product <productId>.` on standard
 * error.
 * @par Ends the process
 * an invalid dataType as in getDataTypeInt; a failed allocation as in the
 * packers.
 */
KELMORA_API float *unscale_sds(const void *data, const productInfo *info, int32_t start,
                               int32_t count, int32_t stride) KELMORA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_H */
