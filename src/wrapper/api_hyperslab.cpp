// Hyperslab reading and writing.
#include "dispatch.h"
#include "kelmora.h"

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
    return km::dispatch(
        h,
        [&] {
            return km::h4::write(h.fid, dsName, data, start0, start1, start2, count0, count1,
                                 count2);
        },
        [&] {
            return km::nc::write(h.fid, dsName, data, start0, start1, start2, count0, count1,
                                 count2);
        });
}

// writeDS without the marker replacement: the same dispatch, checks and path (HDF4 replaces
// nothing anyway).
int32_t writeRawDS(dsHandle h, const char *dsName, const void *data, int32_t start0, int32_t start1,
                   int32_t start2, int32_t count0, int32_t count1, int32_t count2) noexcept {
    return km::dispatch(
        h,
        [&] {
            return km::h4::write(h.fid, dsName, data, start0, start1, start2, count0, count1,
                                 count2);
        },
        [&] {
            return km::nc::write(h.fid, dsName, data, start0, start1, start2, count0, count1,
                                 count2, false);
        });
}

}  // extern "C"
