// HDF4 half of hyperslab reading and writing: the HDF4 helper's dataset-name calls.
#include "h4_half.h"
#include "hdf4_helper.h"

namespace km::h4 {

int32_t read(int32_t fid, const char *dsName, const int32_t *start, const int32_t *count,
             void *data) {
    return sd_readdata(fid, dsName, data, start[0], start[1], start[2], count[0], count[1],
                       count[2]);
}

int32_t write(int32_t fid, const char *dsName, const void *data, int32_t start0, int32_t start1,
              int32_t start2, int32_t count0, int32_t count1, int32_t count2) {
    return sd_writedata(fid, dsName, data, start0, start1, start2, count0, count1, count2);
}

}  // namespace km::h4
