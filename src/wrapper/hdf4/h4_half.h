// The HDF4 half: everything the exported functions ask of the HDF4 SD library, one family a
// block, in the same order and with the same names as the netCDF half (nc_half.h), so that
// the two read side by side as a dispatch table.  Identifiers are the HDF4 library's: fid an
// SD interface identifier, sid an SDS identifier.
//
// Only this half's sources include mfhdf.h; this header itself includes neither format's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "attr.h"
#include "create.h"
#include "kelmora.h"
#include "prodlist.h"
#include "report.h"

namespace km::h4 {

// ---- file handle ----------------------------------------------------------------------------
bool isHdf(const char *path);                  // format detection (HDF4 only)
int32_t start(const char *path, bool create);  // SD interface id, or -1 after a message
int32_t endAccess(int32_t sid);                // SDendaccess
int32_t end(int32_t fid);                      // SDend

// ---- dataset lookup and shape ---------------------------------------------------------------
int32_t select(int32_t fid, const char *dsName);  // SDS id or -1; the SDS stays selected
int32_t check(int32_t fid, const char *dsName);   // the id it had, already released, or -1
int32_t fileInfo(int32_t fid, int32_t *nDatasets, int32_t *nAttrs);
int32_t dims(int32_t fid, const char *dsName, int32_t *dims);
int32_t type(int32_t fid, const char *dsName, int32_t *type);

// ---- hyperslabs -----------------------------------------------------------------------------
// The HDF4 helper's sd_readdata / sd_writedata: 0 or -1.
int32_t read(int32_t fid, const char *dsName, const int32_t *start, const int32_t *count,
             void *data);
int32_t write(int32_t fid, const char *dsName, const void *data, int32_t start0, int32_t start1,
              int32_t start2, int32_t count0, int32_t count1, int32_t count2);

// ---- attribute reading ----------------------------------------------------------------------
int32_t findAttr(const AttrOwner &owner, const char *name);
int32_t readAttr(const AttrOwner &owner, const char *name, void *data);
char *readAttrStr(const AttrOwner &owner, const char *name);  // ends the process without memory
int32_t infoAttr(const AttrOwner &owner, const char *name, int32_t *type, int32_t *count);

// ---- attribute writing ----------------------------------------------------------------------
// Silent: the HDF4 helper's status (a name too long for the SD interface: -1).
int32_t setAttr(int32_t id, const char *name, int32_t type, int32_t count, const void *data);
// count values of kind's C type at values, as attribute name of file fid.
int32_t setGlobal(GlobalKind kind, int32_t fid, const char *name, size_t count, const void *values);

// ---- product-driven creation ----------------------------------------------------------------
// createDS2: CreateSDS's result.  (No counterpart of CreateNCDF.)
int32_t createFromRecord(int32_t fid, const char *prodName, const productInfo &info,
                         const int32_t *dimSizes, const char (*dimNames)[kDimNameSlot]);

// ---- Level-2 product list -------------------------------------------------------------------
// Opens Level-2 file fileName with the Vgroup and SD interfaces; the container is the Vgroup
// "Geophysical Data".  A file that cannot be opened ends the process.
std::unique_ptr<ProductContainer> openProducts(const char *fileName);

}  // namespace km::h4
