// Product-driven creation: the dataset of a product named in the catalogue, and the netCDF-4
// variable definition with the suite's standard attributes.
#include <cstddef>
#include <cstring>
#include <new>

#include "dispatch.h"
#include "kelmora.h"
#include "report.h"

namespace {

// createDS's record: allocated by its first call, refilled by every call, never released.
productInfo *p_info = nullptr;

// What both formats need before anything is created: a name, a record whose rank fits the
// three dimension slots, and the slots themselves (and, for HDF4, the lengths).
void requireUsable(const char *prodName, const productInfo *info, const int32_t *dimSizes,
                   const char (*dimNames)[km::kDimNameSlot], bool needLengths) {
    // The name is tested first because the messages of the later tests print it; likewise info
    // must be known to be non-null before its rank is read.
    if (prodName == nullptr) {
        km::error(KM_HERE, km::Stream::out, ": no dataset name given\n");
        km::endProcess(1);
    }
    if (info == nullptr) {
        km::error(KM_HERE, km::Stream::out, ": no product record given for %s\n", prodName);
        km::endProcess(1);
    }
    // Rank 0 passes, so a dataset without dimensions is allowed; 3 is the limit because the
    // callers' arrays have three slots.
    if (info->rank < 0 || info->rank > 3) {
        km::error(KM_HERE, km::Stream::out, ": rank %d of %s is outside 0 to 3\n", info->rank,
                  prodName);
        km::endProcess(1);
    }
    // With needLengths set, as for HDF4, the names are required even at rank 0. Without it, a rank
    // 0 product may come with null dimNames, and rank 1 or more may not.
    if (dimNames == nullptr && (needLengths || info->rank > 0)) {
        km::error(KM_HERE, km::Stream::out, ": no dimension names given for %s\n", prodName);
        km::endProcess(1);
    }
    if (dimSizes == nullptr && needLengths) {
        km::error(KM_HERE, km::Stream::out, ": no dimension lengths given for %s\n", prodName);
        km::endProcess(1);
    }
}

int32_t createFromCatalogue(dsHandle h, int32_t catalogueKey, const char *prodName,
                            const int32_t *dimSizes, const char (*dimNames)[80]) {
    // createDS2 tests the name too, but the catalogue lookup below uses it before that call is
    // reached.
    if (prodName == nullptr) {
        km::error(KM_HERE, km::Stream::out, ": no product name given\n");
        km::endProcess(1);
    }
    // A failed allocation leaves p_info null, so a later call that gets this far tries again.
    if (p_info == nullptr) {
        p_info = allocateProductInfo();
        if (p_info == nullptr) {
            km::error(KM_HERE, km::Stream::out, ": could not allocate the product record for %s\n",
                      prodName);
            km::endProcess(1);
        }
    }
    // A result of 0 means the product was not found. Otherwise p_info now describes this product
    // and no longer the one of the previous call.
    if (findProductInfo(prodName, catalogueKey, p_info) == 0) {
        km::message(km::Severity::error, km::Stream::out, "%s not found in XML product table\n",
                    prodName);
        km::endProcess(1);
    }
    // Going through the exported function applies requireUsable to the catalogue's record as well,
    // so its rank is checked before anything is created.
    return createDS2(h, prodName, p_info, dimSizes, dimNames);
}

}  // namespace

extern "C" {

// The format code is not looked at until createDS2 dispatches, so an unknown product is reported
// ahead of an undefined format.
int32_t createDS(dsHandle h, int32_t catalogueKey, const char *prodName, const int32_t *dimSizes,
                 const char dimNames[3][80]) noexcept {
    return km::guarded(
        [&] { return createFromCatalogue(h, catalogueKey, prodName, dimSizes, dimNames); },
        KM_HERE);
}

int32_t createDS2(dsHandle h, const char *prodName, const productInfo *info,
                  const int32_t *dimSizes, const char dimNames[3][80]) noexcept {
    // The checks sit inside the branches because they differ by format: HDF4 needs dimSizes,
    // whereas the netCDF branch never passes them on and so accepts null there.
    return km::dispatch(
        h,
        [&] {
            requireUsable(prodName, info, dimSizes, dimNames, true);
            return km::h4::createFromRecord(h.fid, prodName, *info, dimSizes, dimNames);
        },
        [&] {
            requireUsable(prodName, info, dimSizes, dimNames, false);
            return km::nc::createFromRecord(h.fid, h.deflate, prodName, *info, dimNames);
        });
}

int32_t s2u(const char *src, char *dst) noexcept {
    // A null argument gives the same 0 as success and leaves dst untouched.
    if (src == nullptr || dst == nullptr) {
        return 0;
    }
    // dst needs n + 1 characters: "sea ice" has n = 7, so "sea_ice" takes 8 with its NUL.
    // Measuring first and copying each character to its own index lets src and dst be the same
    // buffer.
    const size_t n = std::strlen(src);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i] == ' ' ? '_' : src[i];
    }
    dst[n] = '\0';
    return 0;
}

// Guarded but not dispatched: h.fftype is not consulted, and the handle's fid is taken as a netCDF
// identifier whatever the code says.
int32_t CreateNCDF(dsHandle h, const char *varName, const char *longName, const char *standardName,
                   const char *flagValues, double validMin, double validMax, float scaleFactor,
                   float addOffset, const char *flagMeanings, const char *reference,
                   const char *comment, const char *units, int32_t fillValue, int32_t ncType,
                   int32_t rank, const int32_t *dimids) noexcept {
    return km::guarded(
        [&] {
            // The braces fill the record by position, so the order must follow its fields;
            // swapping neighbours of one type, such as validMin and validMax, would still compile.
            return km::nc::defineVariable({h.fid, h.deflate, varName, longName, standardName,
                                           flagValues, validMin, validMax, scaleFactor, addOffset,
                                           flagMeanings, reference, comment, units, fillValue,
                                           ncType, rank, dimids});
        },
        KM_HERE);
}

}  // extern "C"
