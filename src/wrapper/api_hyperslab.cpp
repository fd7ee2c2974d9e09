// Hyperslab reading and writing.
#include <cstdint>

#include "dispatch.h"
#include "kelmora.h"
#include "scaled.h"

namespace km {
namespace {

// writeDS and writeRawDS: the netCDF half replaces markers or not.
int32_t written(const dsHandle &h, const char *dsName, const void *data, int32_t start0,
                int32_t start1, int32_t start2, int32_t count0, int32_t count1, int32_t count2,
                bool replace, Here at = Here::current()) noexcept {
    return dispatch(
        h,
        [&] {
            return h4::write(h.fid, dsName, data, start0, start1, start2, count0, count1, count2);
        },
        [&] {
            return nc::write(h.fid, dsName, data, start0, start1, start2, count0, count1, count2,
                             replace);
        },
        at);
}

}  // namespace
}  // namespace km

extern "C" {

// The fourth argument stands in the list for the callers' sake and is never read.
int32_t readDS(dsHandle h, const char *dsName, const int32_t *start, const int32_t * /*ignored*/,
               const int32_t *count, void *data) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::read(h.fid, dsName, start, count, data); },
        [&] { return km::nc::read(h.fid, dsName, start, count, data); });
}

int32_t writeDS(dsHandle h, const char *dsName, const void *data, int32_t start0, int32_t start1,
                int32_t start2, int32_t count0, int32_t count1, int32_t count2) noexcept {
    return km::written(h, dsName, data, start0, start1, start2, count0, count1, count2, true);
}

// writeDS without the marker replacement: the same dispatch, checks and path (HDF4 replaces
// nothing anyway).
int32_t writeRawDS(dsHandle h, const char *dsName, const void *data, int32_t start0, int32_t start1,
                   int32_t start2, int32_t count0, int32_t count1, int32_t count2) noexcept {
    return km::written(h, dsName, data, start0, start1, start2, count0, count1, count2, false);
}

int32_t writeScaledDS(dsHandle h, const char *dsName, const float *values, const productInfo *info,
                      int32_t s0, int32_t s1, int32_t s2, int32_t e0, int32_t e1,
                      int32_t e2) noexcept {
    // What scale_sds packs: one value per element of the slab (a count of 0 counting as 1, as
    // in the element count of a netCDF write).
    auto count = [&] {
        int64_t n = 1;
        for (const int32_t c : {e0, e1, e2}) {
            n *= c > 0 ? c : 1;
            if (n > INT32_MAX) {
                km::errorLine(KM_HERE, km::Stream::err, ": Unable to allocate buffer space.\n");
                km::endProcess(1);
            }
        }
        return static_cast<int32_t>(n);
    };
    return km::dispatch(
        h,
        [&] {
            const void *codes = km::scaledValues(values, info, count());
            return km::h4::write(h.fid, dsName, codes, s0, s1, s2, e0, e1, e2);
        },
        [&] {
            // The chunk engine packs the values in its jobs when it takes the write; otherwise
            // they are packed here, as scale_sds packs them, and written as writeDS writes.
            const km::Packing packing = km::packingFor(info);
            if (packing.pack != nullptr &&
                km::nc::writeScaled(h.fid, dsName, values, packing, s0, s1, s2, e0, e1, e2)) {
                return int32_t{0};
            }
            const void *codes = km::scaledValues(values, info, count());
            return km::nc::write(h.fid, dsName, codes, s0, s1, s2, e0, e1, e2);
        });
}

}  // extern "C"
