// The number of threads that compress the chunks of netCDF-4 files.
#include "kelmora.h"
#include "netcdf/nc_pool.h"
#include "report.h"
#include "settings.h"

extern "C" {

int32_t kelmoraSetThreads(int32_t n) noexcept {
    return km::guarded(
        [&] {
            const int32_t previous = km::setThreadSetting(n);
            km::nc::followThreadSetting();  // the pool's threads follow
            return previous;
        },
        KM_HERE);
}

}  // extern "C"
