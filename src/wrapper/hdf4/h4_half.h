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
#include <string>

#include "attr.h"
#include "create.h"
#include "kelmora.h"
#include "layout.h"
#include "prodlist.h"
#include "report.h"

namespace km::h4 {

// ---- file handle ----------------------------------------------------------------------------
bool isHdf(const char *path);                  // format detection (HDF4 only)
int32_t start(const char *path, bool create);  // SD interface id, or -1 after a message
int32_t endAccess(int32_t sid);                // SDendaccess
int32_t end(int32_t fid);                      // SDend; -1 also after a failed write (below)
// Whether file fid was opened by start() for reading only: the SD interface itself accepts
// writes to such a file, keeps them in memory and drops them.
bool readOnly(int32_t fid);
// Marks file fid as one on which a write failed in the HDF4 library: its end() gives -1.
void writeFailed(int32_t fid);
// Whether sid is a Vgroup that openGroup attached on file fid (a group handle).
bool isGroup(int32_t fid, int32_t sid);
// kelmoraSetHDF4Deflate: SDSs created in file fid from now on are deflated at level (0: not
// compressed).  0, or -1 after a message for a file not open for writing or a level outside
// 0 to 9.
int32_t setDeflate(int32_t fid, int32_t level);
int32_t deflateOf(int32_t fid);  // the level set, 0 by default

// ---- dataset lookup and shape ---------------------------------------------------------------
int32_t select(int32_t fid, const char *dsName);  // SDS id or -1; the SDS stays selected
int32_t check(int32_t fid, const char *dsName);   // the id it had, already released, or -1
int32_t fileInfo(int32_t fid, int32_t *nDatasets, int32_t *nAttrs);
int32_t dims(int32_t fid, const char *dsName, int32_t *dims);
int32_t type(int32_t fid, const char *dsName, int32_t *type);

// ---- hyperslabs -----------------------------------------------------------------------------
// The HDF4 helper's sd_readdata / sd_writedata: 0 or -1.  A write is first checked here
// (dataset, rank of at most 3, slab within the dimensions, file not read-only) and refused
// with -1; a write that then fails in the HDF4 library marks the file (writeFailed).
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
// Silent: the HDF4 helper's status; -1 without calling it for a name the SD interface
// mishandles (empty, or too long) and for a file opened for reading only.  id is fid itself
// or a dataset of it.
int32_t setAttr(int32_t fid, int32_t id, const char *name, int32_t type, int32_t count,
                const void *data);
// count values of kind's C type at values, as attribute name of file fid.
int32_t setGlobal(GlobalKind kind, int32_t fid, const char *name, size_t count, const void *values);

// ---- product-driven creation ----------------------------------------------------------------
// createDS2: CreateSDS's result; -1 without creating for a file opened for reading only, a
// name that the file already holds, a name of 256 characters or more (the SD interface
// writes such a name, and every later SDstart of the file crashes) and a length below 1
// (below 0 for the first, unlimited, dimension).  (No counterpart of CreateNCDF.)
// With a deflate level set for the file (setDeflate), the new SDS is made chunked and
// deflated; one that cannot be is -1 after a message.
int32_t createFromRecord(int32_t fid, const char *prodName, const productInfo &info,
                         const int32_t *dimSizes, const char (*dimNames)[kDimNameSlot]);
// Makes SDS sds (nothing written to it yet) chunked by whole lines and deflated at level
// (SDsetchunk, HDF_CHUNK | HDF_COMP, COMP_CODE_DEFLATE); nothing for level 0 or a scalar.
// False when the HDF4 library refuses.
bool deflateDataset(int32_t sds, int32_t level);

// ---- Level-2 product list -------------------------------------------------------------------
// Opens Level-2 file fileName with the Vgroup and SD interfaces; the container is the Vgroup
// "Geophysical Data".  A file that cannot be opened ends the process.
std::unique_ptr<ProductContainer> openProducts(const char *fileName);

// ---- Level-2 layout -------------------------------------------------------------------------
// Groups are Vgroups, reached through the Vgroup interface on the file's record (file handle).
int32_t defineDim(const char *dimName, int32_t length);  // arguments checked: 0 or -1
int32_t openGroup(int32_t fid, const char *groupName);   // Vgroup id, or -1 after a message
// A Vgroup inside Vgroup parent (a group handle's sid), created in a file being written;
// parent not a group of the file: openGroup.  Vgroup id, or -1 after a message.
int32_t openSubgroup(int32_t fid, int32_t parent, const char *groupName);
int32_t closeGroup(int32_t fid, int32_t vgroup);
int32_t define(int32_t fid, int32_t sid, const char *dsName, int32_t type, int32_t rank,
               const int32_t *dimSizes, const char (*dimNames)[kDimNameSlot]);
// After CreateSDS made dsName with the given status: adds the SDS to group sid of file fid,
// when sid is one.  Returns status, or -1 after a message when the SDS cannot be added.
int32_t joinGroup(int32_t fid, int32_t sid, const char *dsName, int32_t status);

Listing groupName(int32_t fid, int32_t index, std::string &name);
// The Vgroups inside group parent, in its order (parent not a group: groupName).
Listing subgroupName(int32_t fid, int32_t parent, int32_t index, std::string &name);
Listing datasetName(int32_t fid, int32_t sid, int32_t index, std::string &name);
Listing attrName(const AttrOwner &owner, int32_t index, std::string &name);
// Item index of what file fid holds that no call reads: Vdatas (not the library's internal
// ones), Vgroup attributes, dimension scales and attributes.
Listing otherContent(int32_t fid, int32_t index, std::string &text);
int32_t rank(int32_t fid, const char *dsName, int32_t *rank);  // silent: 0 or -1
int32_t dimNames(int32_t fid, const char *dsName, std::string names[3]);
int32_t unlimited(int32_t fid, const char *dsName, int32_t flags[3]);  // silent: 0 or -1
int32_t chunks(int32_t fid, const char *dsName, int32_t lengths[3]);   // silent: 0 or -1

}  // namespace km::h4
