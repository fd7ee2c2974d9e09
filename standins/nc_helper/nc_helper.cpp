// The netCDF helper library: status checks and compression set-up.
#include "nc_helper.h"

#include <netcdf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "report.h"

namespace {

// Lines per chunk along the first dimension when the caller leaves the choice to us.
constexpr size_t kLinesPerChunk = 256;

}  // namespace

extern "C" {

// In error-return mode the failure is reported and the call returns.
void check_err(int status, int line, const char *file) noexcept {
    if (status == NC_NOERR) {
        return;
    }
    km::guarded(
        [&] {
            km::flushCallerOutput();
            km::message(km::Severity::error, km::Stream::err, "-E- %s %d: %s\n", file, line,
                        nc_strerror(status));
            km::recordStatus(status);
            km::endProcess(1);
        },
        KM_HERE, 0);
}

int nc_init_compress(int ncid, int varid, const int *dimids, int rank, const size_t *chunkLengths,
                     int level) noexcept {
    if (rank < 0 || rank > NC_MAX_VAR_DIMS) {
        return NC_EINVAL;
    }
    if (rank > 0) {
        int unlimited[NC_MAX_DIMS];
        int nUnlimited = 0;
        int status = nc_inq_unlimdims(ncid, &nUnlimited, unlimited);
        if (status != NC_NOERR) {
            return status;
        }
        size_t chunks[NC_MAX_VAR_DIMS];
        for (int i = 0; i < rank; ++i) {
            if (chunkLengths != nullptr && chunkLengths[i] != 0) {
                chunks[i] = chunkLengths[i];
                continue;
            }
            size_t length = 0;
            status = nc_inq_dimlen(ncid, dimids[i], &length);
            if (status != NC_NOERR) {
                return status;
            }
            const bool isUnlimited =
                std::find(unlimited, unlimited + nUnlimited, dimids[i]) != unlimited + nUnlimited;
            if (i == 0) {
                // A few hundred lines per chunk; an unlimited first dimension grows, so its
                // current length is no limit.
                chunks[i] = isUnlimited ? kLinesPerChunk : std::min(kLinesPerChunk, length);
            } else {
                // Whole lines; an unlimited inner dimension has no whole to take.
                chunks[i] = isUnlimited ? std::max<size_t>(length, 1) : length;
            }
            chunks[i] = std::max<size_t>(chunks[i], 1);
        }
        status = nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks);
        if (status != NC_NOERR) {
            return status;
        }
    }
    return nc_def_var_deflate(ncid, varid, 1, 1, level);
}

}  // extern "C"
