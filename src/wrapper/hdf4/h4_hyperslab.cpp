// HDF4 half of hyperslab reading and writing: the HDF4 helper's dataset-name calls.
#include <mfhdf.h>

#include <cstdint>

#include "h4_half.h"
#include "hdf4_helper.h"

namespace km::h4 {

int32_t read(int32_t fid, const char *dsName, const int32_t *start, const int32_t *count,
             void *data) {
    return sd_readdata(fid, dsName, data, start[0], start[1], start[2], count[0], count[1],
                       count[2]);
}

namespace {

// Whether the HDF4 library is to be given the write at all: the file is writable and the
// slab lies within a dataset of that name of rank 0 to 3 (the first dimension may grow when
// it is unlimited).  What is refused here fails in the helper too, before anything is
// written; what passes and still fails, failed in the file's storage.  A slab with a count
// of 0 within the rank holds nothing: it is not given to HDF4, which would take a 0 count on
// an unlimited dimension for a growing one (and grow it record by record).
enum class Slab { refused, empty, values };

Slab writable(int32_t fid, const char *dsName, const int32_t *start, const int32_t *count) {
    if (readOnly(fid)) {
        return Slab::refused;
    }
    const int32 sds = SDselect(fid, SDnametoindex(fid, dsName));
    if (sds == FAIL) {
        return Slab::refused;
    }
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    bool fits = SDgetinfo(sds, name, &rank, dims, &type, &nattrs) != FAIL && rank <= 3;
    bool empty = false;
    for (int32 i = 0; fits && i < rank; ++i) {
        const bool grows = i == 0 && SDisrecord(sds) != 0;
        fits = start[i] >= 0 && count[i] >= 0 &&
               (grows || int64_t{start[i]} + count[i] <= int64_t{dims[i]});
        empty = empty || count[i] == 0;
    }
    SDendaccess(sds);
    return !fits ? Slab::refused : empty ? Slab::empty : Slab::values;
}

}  // namespace

int32_t write(int32_t fid, const char *dsName, const void *data, int32_t start0, int32_t start1,
              int32_t start2, int32_t count0, int32_t count1, int32_t count2) {
    const int32_t start[3] = {start0, start1, start2};
    const int32_t count[3] = {count0, count1, count2};
    switch (writable(fid, dsName, start, count)) {
        case Slab::refused:
            return FAIL;
        case Slab::empty:
            return 0;
        case Slab::values:
            break;
    }
    const int32_t status =
        sd_writedata(fid, dsName, data, start0, start1, start2, count0, count1, count2);
    if (status == FAIL) {
        writeFailed(fid);
    }
    return status;
}

}  // namespace km::h4
