// HDF4 half of product-driven creation: the SDS is made by the HDF4 helper library.
#include <mfhdf.h>

#include <algorithm>
#include <cstring>

#include "h4_half.h"
#include "hdf4_helper.h"
#include "report.h"
#include "types.h"

namespace km::h4 {

namespace {
constexpr size_t kMaxDatasetName = 256;  // the shortest name refused
}  // namespace

int32_t createFromRecord(int32_t fid, const char *prodName, const productInfo &info,
                         const int32_t *dimSizes, const char (*dimNames)[kDimNameSlot]) {
    const StorageType *type = findStorageType(info.dataType);
    if (type == nullptr) {
        error(KM_HERE, Stream::out, ": datatype %s is not valid\n", printable(info.dataType));
        endProcess(1);
    }
    // Refused before the HDF4 library sees them: a file opened for reading only (the SD
    // interface would drop the dataset silently), a second dataset of a name (later lookups
    // find the first), and a name of 256 characters or more (written, but every later
    // SDstart of the file crashes; 255 reads back correctly).
    if (readOnly(fid) || std::strlen(prodName) >= kMaxDatasetName ||
        SDnametoindex(fid, prodName) != FAIL) {
        return FAIL;
    }
    // Only the first dimension may be unlimited (0).  SDcreate refuses a 0 or a negative
    // length elsewhere, but leaves the refused dataset half made: the next dataset created
    // in the file then crashes SDend.
    for (int32_t i = 0; i < info.rank; ++i) {
        if (dimSizes[i] < 0 || (i > 0 && dimSizes[i] == 0)) {
            return FAIL;
        }
    }
    // All three slots whatever the rank, each as a terminated copy so that the helper never
    // reads past a slot that fills its 80 characters.
    const SlotName names[3] = {slotName(dimNames[0]), slotName(dimNames[1]), slotName(dimNames[2])};
    const int32_t status =
        CreateSDS(fid, prodName, info.longName, info.standardName, info.units, type->hdf4,
                  info.rank, dimSizes[0], dimSizes[1], dimSizes[2], names[0].text, names[1].text,
                  names[2].text, info.validMin, info.validMax, static_cast<float>(info.scaleFactor),
                  static_cast<float>(info.addOffset));
    const int32_t level = deflateOf(fid);
    if (status == FAIL || level == 0) {
        return status;
    }
    // kelmoraSetHDF4Deflate: the new SDS (nothing written to it yet) is made chunked and
    // deflated.
    const int32 sds = SDselect(fid, SDnametoindex(fid, prodName));
    const bool compressed = sds != FAIL && deflateDataset(sds, level);
    if (sds != FAIL) {
        SDendaccess(sds);
    }
    if (!compressed) {
        error(KM_HERE, Stream::out, ": cannot compress dataset %s\n", prodName);
        return FAIL;
    }
    return status;
}

bool deflateDataset(int32_t sds, int32_t level) {
    if (level <= 0) {
        return true;
    }
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    if (SDgetinfo(sds, name, &rank, dims, &type, &nattrs) == FAIL) {
        return false;
    }
    if (rank < 1 || rank > 3 || SDisrecord(sds) == TRUE) {
        return true;  // a scalar, or an unlimited SDS (HDF4 chunks none), is stored as it is
    }
    // Chunks of whole lines, about a megabyte each (at least one line): a writer that goes
    // line by line fills them in turn.
    const int32 element = DFKNTsize(type);
    int64_t line = element > 0 ? element : 1;
    for (int32 i = 1; i < rank; ++i) {
        line *= dims[i] > 0 ? dims[i] : 1;
    }
    int64_t lines = std::max<int64_t>(1, (int64_t{1} << 20) / line);
    if (dims[0] > 0) {
        lines = std::min<int64_t>(lines, dims[0]);
    }
    HDF_CHUNK_DEF def;
    std::memset(&def, 0, sizeof def);
    def.comp.chunk_lengths[0] = static_cast<int32>(lines);
    for (int32 i = 1; i < rank; ++i) {
        def.comp.chunk_lengths[i] = dims[i];
    }
    def.comp.comp_type = COMP_CODE_DEFLATE;
    def.comp.cinfo.deflate.level = level;
    return SDsetchunk(sds, def, HDF_CHUNK | HDF_COMP) != FAIL;
}

}  // namespace km::h4
