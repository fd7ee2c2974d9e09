// The netCDF half of hyperslab reading and writing (the HDF4 half is the HDF4 helper's
// sd_readdata and sd_writedata, called directly).
#pragma once

#include <cstdint>

namespace km::nc4 {
// Reads the hyperslab start/count (three positions each) of variable dsName into data, in
// the stored type.  0, or the netCDF status after a message.
int32_t read(int32_t ncid, const char *dsName, const int32_t *start, const int32_t *count,
             void *data);
// Writes the hyperslab from data (only read), markers replaced by the variable's
// "_FillValue" in a staging copy.  Every failure ends the process; returns 0.
int32_t write(int32_t ncid, const char *dsName, const void *data, int32_t start0, int32_t start1,
              int32_t start2, int32_t count0, int32_t count1, int32_t count2);
}  // namespace km::nc4
