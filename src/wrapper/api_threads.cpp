// The number of threads that compress the chunks of netCDF-4 files.
#include "kelmora.h"
#include "netcdf/nc_pool.h"
#include "report.h"

extern "C" {

int32_t kelmoraSetThreads(int32_t n) noexcept {
    return km::guarded([&] { return km::nc::setThreadSetting(n); }, KM_HERE);
}

}  // extern "C"
