// HDF4 half of product-driven creation: the SDS is made by the HDF4 helper library.
#include <mfhdf.h>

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
    return CreateSDS(fid, prodName, info.longName, info.standardName, info.units, type->hdf4,
                     info.rank, dimSizes[0], dimSizes[1], dimSizes[2], names[0].text, names[1].text,
                     names[2].text, info.validMin, info.validMax,
                     static_cast<float>(info.scaleFactor), static_cast<float>(info.addOffset));
}

}  // namespace km::h4
