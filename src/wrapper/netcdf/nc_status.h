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
        recordStatus(status);
    }
    return status;
}

// A failed status is reported and ends the process (status 1).
inline void required(int status, const char *name, Here at = Here::current()) {
    if (status != NC_NOERR) {
        failure(at, nc_strerror(status), name);
        recordStatus(status);
        endProcess(1);
    }
}

// A failed status is reported as "-E- <file> <line>: <nc_strerror>" on standard error and
// ends the process (status 1): the form of the netCDF helper's check_err.
inline void checked(int status, Here at = Here::current()) {
    if (status != NC_NOERR) {
        error(at, Stream::err, ": %s\n", nc_strerror(status));
        recordStatus(status);
        endProcess(1);
    }
}

// Whether a write's status is a failure in the file's storage (a full disk, an I/O error),
// rather than a refused argument.
inline bool storageFailure(int status) {
    switch (status) {
        case NC_EHDFERR:
        case NC_EIO:
        case NC_EFILEMETA:
        case NC_EDIMMETA:
        case NC_EATTMETA:
        case NC_EVARMETA:
            return true;
        default:
            return false;
    }
}

// required(), for the status of a write.  A write that reached the file's storage and failed
// there leaves the file in a state that the HDF5 library's exit handler crashes on: the
// process then ends without exit handlers (report.h).
inline void requiredWrite(int status, const char *name, bool reachedStorage,
                          Here at = Here::current()) {
    if (status != NC_NOERR) {
        failure(at, nc_strerror(status), name);
        recordStatus(status);
        if (reachedStorage && storageFailure(status)) {
            endProcessWithoutExitHandlers(1);
        }
        endProcess(1);
    }
}

}  // namespace km::nc
