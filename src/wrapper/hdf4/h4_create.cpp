// HDF4 half of product-driven creation: the SDS is made by the HDF4 helper library.

#include "h4_half.h"
#include "hdf4_helper.h"
#include "report.h"
#include "types.h"

namespace km::h4 {

int32_t createFromRecord(int32_t fid, const char *prodName, const productInfo &info,
                         const int32_t *dimSizes, const char (*dimNames)[kDimNameSlot]) {
    const StorageType *type = findStorageType(info.dataType);
    if (type == nullptr) {
        error(KM_HERE, Stream::out, ": datatype %s is not valid\n", printable(info.dataType));
        endProcess(1);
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
