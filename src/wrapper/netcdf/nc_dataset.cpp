// netCDF half of dataset lookup and the shape queries.
#include <netcdf.h>

#include <cstdint>

#include "nc_half.h"
#include "nc_status.h"

namespace km::nc {

int32_t select(int32_t ncid, const char *dsName) {
    int varid = -1;
    return nc_inq_varid(ncid, dsName, &varid) == NC_NOERR ? varid : -1;
}

int32_t check(int32_t ncid, const char *dsName) { return select(ncid, dsName); }

int32_t fileInfo(int32_t ncid, int32_t *nDatasets, int32_t *nAttrs) {
    const int status = nc_inq(ncid, nullptr, nDatasets, nAttrs, nullptr);
    if (status != NC_NOERR) {
        error(KM_HERE, Stream::out, ": %s\n", nc_strerror(status));
    }
    return status;
}

int32_t dims(int32_t ncid, const char *dsName, int32_t *dims) {
    int varid = -1;
    int status = nc_inq_varid(ncid, dsName, &varid);
    if (status != NC_NOERR) {
        return reported(status, dsName);
    }
    int ndims = 0;
    int dimids[NC_MAX_VAR_DIMS];
    status = nc_inq_var(ncid, varid, nullptr, nullptr, &ndims, dimids, nullptr);
    if (status != NC_NOERR) {
        return reported(status, dsName);
    }
    status = NC_NOERR;
    for (int i = 0; i < ndims; ++i) {
        size_t length = 0;
        // A failed inquiry leaves its entry as it was and does not stop the loop; the last
        // inquiry's status is the result.
        status = nc_inq_dimlen(ncid, dimids[i], &length);
        if (status != NC_NOERR) {
            continue;
        }
        // A length beyond 32 bits would come back wrapped: refuse it instead.
        if (length > static_cast<size_t>(INT32_MAX)) {
            return reported(NC_ERANGE, dsName);
        }
        dims[i] = static_cast<int32_t>(length);
    }
    return status;
}

int32_t type(int32_t ncid, const char *dsName, int32_t *type) {
    int varid = -1;
    int status = nc_inq_varid(ncid, dsName, &varid);
    if (status != NC_NOERR) {
        return reported(status, dsName);
    }
    nc_type stored = NC_NAT;
    status = nc_inq_vartype(ncid, varid, &stored);
    if (status != NC_NOERR) {
        return reported(status, dsName);
    }
    *type = stored;
    return NC_NOERR;
}

}  // namespace km::nc
