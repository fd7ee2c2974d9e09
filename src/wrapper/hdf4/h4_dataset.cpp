// HDF4 half of dataset lookup and the shape queries.
#include <mfhdf.h>

#include "h4_half.h"
#include "hdf4_helper.h"

namespace km::h4 {

// The index is passed on untested: for an absent name SDnametoindex gives FAIL, and
// SDselect then refuses it with FAIL.
int32_t select(int32_t fid, const char *dsName) {
    return SDselect(fid, SDnametoindex(fid, dsName));
}

int32_t check(int32_t fid, const char *dsName) {
    const int32 sds = select(fid, dsName);
    if (sds != FAIL) {
        SDendaccess(sds);
    }
    return sds;
}

int32_t fileInfo(int32_t fid, int32_t *nDatasets, int32_t *nAttrs) {
    return SDfileinfo(fid, nDatasets, nAttrs);
}

int32_t dims(int32_t fid, const char *dsName, int32_t *dims) { return getDims(fid, dsName, dims); }

int32_t type(int32_t fid, const char *dsName, int32_t *type) { return get_type(fid, dsName, type); }

}  // namespace km::h4
