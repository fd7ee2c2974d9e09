/*
 * Creates, opens read-only and closes netCDF files, keeping the chunk and variable state held per
 * ncid in step with them.
 */
#include <netcdf.h>

#include <cstdio>

#include "file.h"
#include "nc_chunks.h"
#include "nc_varcache.h"
#include "report.h"

namespace km::nc4 {

int32_t start(const char *path, bool create) {
    int ncid = -1;
    if (create) {
        if (nc_create(path, NC_NETCDF4, &ncid) != NC_NOERR) {
            std::fprintf(stderr, "-E- %s line %d: Could not create NCDF4 file, %s .\n", KM_FILE,
                         __LINE__, path);
            ncid = -1;
        } else {
            nc::chunksFileCreated(ncid);
        }
    } else if (nc_open(path, NC_NOWRITE, &ncid) != NC_NOERR) {
        ncid = -1;
    }
    return ncid;
}

int32_t end(int32_t ncid) {
    // Pending chunks need the ncid still open, and after nc_close the library may give the same
    // number to another file.
    nc::chunksClose(ncid);
    nc::forgetFile(ncid);
    return nc_close(ncid);
}

}  // namespace km::nc4
