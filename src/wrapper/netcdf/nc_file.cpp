// netCDF half of the file handle: opening, creating and closing netCDF-4 files, each with its
// record (nc_files.h).
#include <netcdf.h>

#include <string>

#include "nc_engine.h"
#include "nc_files.h"
#include "nc_half.h"
#include "report.h"

namespace km::nc {

int32_t start(const char *path, bool create) {
    int ncid = -1;
    if (create) {
        if (nc_create(path, NC_NETCDF4, &ncid) != NC_NOERR) {
            errorLine(KM_HERE, Stream::err, ": Could not create NCDF4 file, %s .\n", path);
            return -1;
        }
    } else if (nc_open(path, NC_NOWRITE, &ncid) != NC_NOERR) {
        return -1;
    }
    try {
        recordFile(ncid, !create);
    } catch (...) {
        nc_close(ncid);
        throw;
    }
    return ncid;
}

int32_t endAccess(int32_t /*sid*/) { return 0; }

int32_t end(int32_t ncid) {
    if (NcFile *file = fileOf(ncid); file != nullptr && file->ncid == ncid) {
        // What is pending is stored first.  A chunk that cannot be stored (now or before)
        // fails endDS; in error-return mode the file is closed all the same.  The described
        // mode ends the process with the file as it is.
        try {
            engineClose(*file);
        } catch (...) {
            if (errorMode() == kErrorsReturn) {
                forgetFile(ncid);
                nc_close(ncid);
            }
            throw;
        }
        forgetFile(ncid);  // closes what the engine holds in HDF5
    }
    // The path first: once the close has failed, the identifier may be gone.
    size_t length = 0;
    std::string path;
    if (nc_inq_path(ncid, &length, nullptr) == NC_NOERR) {
        path.resize(length);
        if (nc_inq_path(ncid, &length, path.data()) != NC_NOERR) {
            path.clear();
        }
    }
    const int status = nc_close(ncid);
    // A close refused for a bad identifier is the caller's; one that failed on an open file
    // (its data could not be stored) is reported, naming the file.
    if (status != NC_NOERR && !path.empty()) {
        failure(KM_HERE, nc_strerror(status), path.c_str());
        recordStatus(status);
    }
    return status;
}

}  // namespace km::nc
