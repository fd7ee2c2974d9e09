// The netCDF half's use of the reporting module: a failed call's status turned into the
// library's netCDF failure report, "-E- <file> <line>: <nc_strerror> for <name>" on standard
// output, naming the caller's site.
//
// Include only from netCDF sources (netcdf.h clashes with the HDF4 headers).
#pragma once

#include <netcdf.h>

#include "report.h"

namespace km::nc {

// A failed status is reported; the status goes back to the caller either way.
inline int reported(int status, const char *name, Here at = Here::current()) {
    if (status != NC_NOERR) {
        failure(at, nc_strerror(status), name);
    }
    return status;
}

// A failed status is reported and ends the process (status 1).
inline void required(int status, const char *name, Here at = Here::current()) {
    if (status != NC_NOERR) {
        fatalFailure(at, nc_strerror(status), name);
    }
}

// A failed status is reported as "-E- <file> <line>: <nc_strerror>" on standard error and
// ends the process (status 1): the form of the netCDF helper's check_err.
inline void checked(int status, Here at = Here::current()) {
    if (status != NC_NOERR) {
        error(at, Stream::err, ": %s\n", nc_strerror(status));
        endProcess(1);
    }
}

}  // namespace km::nc
