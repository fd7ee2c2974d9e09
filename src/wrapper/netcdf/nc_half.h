// The netCDF half: everything the exported functions ask of the netCDF library, one family a
// block, in the same order and with the same names as the HDF4 half (h4_half.h), so that the
// two read side by side as a dispatch table.  Identifiers are the netCDF library's: ncid a
// file or group, varid a variable.
//
// Only this half's sources include netcdf.h; this header itself includes neither format's.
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
#include "scaled.h"

namespace km::nc {

// ---- file handle ----------------------------------------------------------------------------
// (No counterpart of isHdf: a file that is not HDF4 is taken to be netCDF.)
int32_t start(const char *path, bool create);  // ncid, or -1 (after a message when creating)
int32_t endAccess(int32_t sid);                // nothing to release: 0
int32_t end(int32_t ncid);                     // nc_close

// ---- dataset lookup and shape ---------------------------------------------------------------
int32_t select(int32_t ncid, const char *dsName);  // varid or -1, silently
int32_t check(int32_t ncid, const char *dsName);   // as select: a varid holds nothing open
int32_t fileInfo(int32_t ncid, int32_t *nDatasets, int32_t *nAttrs);
int32_t dims(int32_t ncid, const char *dsName, int32_t *dims);
int32_t type(int32_t ncid, const char *dsName, int32_t *type);

// ---- hyperslabs -----------------------------------------------------------------------------
// Reads the hyperslab start/count (three positions each) of variable dsName into data, in
// the stored type.  0, or the netCDF status after a message.
int32_t read(int32_t ncid, const char *dsName, const int32_t *start, const int32_t *count,
             void *data);
// Writes the hyperslab from data (only read), markers replaced by the variable's
// "_FillValue" in a staging copy (writeDS); with replaceMarkers false the values go as they
// are, through the same checks and the same path (writeRawDS).  Every failure ends the
// process; returns 0.
int32_t write(int32_t ncid, const char *dsName, const void *data, int32_t start0, int32_t start1,
              int32_t start2, int32_t count0, int32_t count1, int32_t count2,
              bool replaceMarkers = true);

// writeScaledDS: takes the write of count lines of floats from start, packed as packing says
// inside the chunk engine's jobs and then written as write() writes codes, when the engine
// takes them (with the same failures as write()); false leaves the write to the caller, who
// packs the values with scale_sds's packers and hands the codes to write().
bool writeScaled(int32_t ncid, const char *dsName, const float *values, const Packing &packing,
                 int32_t start0, int32_t start1, int32_t start2, int32_t count0, int32_t count1,
                 int32_t count2);

// ---- attribute reading ----------------------------------------------------------------------
int32_t findAttr(const AttrOwner &owner, const char *name);
int32_t readAttr(const AttrOwner &owner, const char *name, void *data);
char *readAttrStr(const AttrOwner &owner, const char *name);  // ends the process without memory
int32_t infoAttr(const AttrOwner &owner, const char *name, int32_t *type, int32_t *count);

// ---- attribute writing ----------------------------------------------------------------------
// A failing write prints "-E- <file> <line>: <nc_strerror> for <name>", naming the site at,
// and returns the status.
int32_t setAttr(int32_t ncid, int32_t varid, const char *name, int32_t type, int32_t count,
                const void *data, Here at = Here::current());
int32_t setGlobal(GlobalKind kind, int32_t ncid, const char *name, size_t count, const void *values,
                  Here at = Here::current());

// ---- product-driven creation ----------------------------------------------------------------
// The arguments of CreateNCDF.
struct Variable {
    int32_t ncid;
    int32_t deflate;
    const char *varName;
    const char *longName;
    const char *standardName;
    const char *flagValues;
    double validMin;
    double validMax;
    float scaleFactor;
    float addOffset;
    const char *flagMeanings;
    const char *reference;
    const char *comment;
    const char *units;
    int32_t fillValue;
    int32_t ncType;
    int32_t rank;
    const int32_t *dimids;
};

// CreateNCDF (netCDF only): 0, or 4 after the unsupported-type report.
int32_t defineVariable(const Variable &v);

// createDS2: CreateNCDF's result.
int32_t createFromRecord(int32_t ncid, int32_t deflate, const char *prodName,
                         const productInfo &info, const char (*dimNames)[kDimNameSlot]);

// ---- Level-2 product list -------------------------------------------------------------------
// Opens netCDF-4 Level-2 file fileName; the container is the root's child group
// "geophysical_data".  A file that cannot be opened ends the process.
std::unique_ptr<ProductContainer> openProducts(const char *fileName);

// ---- Level-2 layout -------------------------------------------------------------------------
// Failures print "-E- <file> <line>: <nc_strerror> for <name>" and return the status.
int32_t defineDim(int32_t ncid, const char *dimName, int32_t length);
int32_t openGroup(int32_t ncid, const char *groupName);  // group ncid, or -1 after a message
// A child group of group ncid (the root for a file), created in a file being written.
int32_t openSubgroup(int32_t ncid, const char *groupName);
int32_t closeGroup(int32_t ncid);  // nothing to release: 0
int32_t define(int32_t ncid, int32_t deflate, const char *dsName, int32_t type, int32_t rank,
               const char (*dimNames)[kDimNameSlot]);

Listing groupName(int32_t ncid, int32_t index, std::string &name);
Listing subgroupName(int32_t ncid, int32_t index, std::string &name);  // child groups of ncid
Listing datasetName(int32_t ncid, int32_t index, std::string &name);
Listing attrName(const AttrOwner &owner, int32_t index, std::string &name);
// Nothing of a netCDF-4 file is beyond the calls (unhandled types are refused by them).
inline Listing otherContent(int32_t /*ncid*/, int32_t /*index*/, std::string & /*text*/) {
    return Listing::pastEnd;
}
int32_t rank(int32_t ncid, const char *dsName, int32_t *rank);
int32_t dimNames(int32_t ncid, const char *dsName, std::string names[3]);
int32_t unlimited(int32_t ncid, const char *dsName, int32_t flags[3]);
int32_t chunks(int32_t ncid, const char *dsName, int32_t lengths[3]);

}  // namespace km::nc
