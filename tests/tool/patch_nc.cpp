// The netCDF-4 half of patch_files.h: files changed through netCDF-C.
#include <netcdf.h>

#include <vector>

#include "patch_files.h"

namespace kmtool {

namespace {

// The group and variable ids of name in group of the open file ncid (NC_GLOBAL for "").
bool locate(int ncid, const std::string &group, const std::string &name, int &gid, int &varid) {
    // With an empty group the id of the file itself stays in place, which is its root group.
    gid = ncid;
    if (!group.empty() && nc_inq_grp_full_ncid(ncid, group.c_str(), &gid) != NC_NOERR) {
        return false;
    }
    // An empty name succeeds with NC_GLOBAL, so attribute calls then address the group itself.
    varid = NC_GLOBAL;
    return name.empty() || nc_inq_varid(gid, name.c_str(), &varid) == NC_NOERR;
}

}  // namespace

bool patchValueNc(const std::string &path, const std::string &group, const std::string &name,
                  size_t index, const void *value, size_t size) {
    int ncid = 0;
    if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) return false;
    int gid = 0, varid = 0, ndims = 0;
    nc_type type = 0;
    size_t typeSize = 0;
    // NC_GLOBAL has no values and is refused here. The size test keeps nc_put_var1, which reads
    // one element of the variable's type, from reading past the caller's value.
    bool ok = locate(ncid, group, name, gid, varid) && varid != NC_GLOBAL &&
              nc_inq_varndims(gid, varid, &ndims) == NC_NOERR &&
              nc_inq_vartype(gid, varid, &type) == NC_NOERR &&
              nc_inq_type(gid, type, nullptr, &typeSize) == NC_NOERR && typeSize == size;
    if (ok) {
        std::vector<int> dimids(static_cast<size_t>(ndims));
        std::vector<size_t> at(static_cast<size_t>(ndims));
        ok = nc_inq_vardimid(gid, varid, dimids.data()) == NC_NOERR;
        for (int d = ndims - 1; ok && d >= 0; --d) {
            size_t length = 0;
            // An unlimited dimension without records has length 0, which the modulo below could
            // not take.
            ok = nc_inq_dimlen(gid, dimids[d], &length) == NC_NOERR && length > 0;
            if (ok) {
                // In a 40 by 30 variable index 65 gives 65 % 30 = 5, then 65 / 30 = 2, so at is
                // {2, 5}.
                at[d] = index % length;
                index /= length;
            }
        }
        ok = ok && nc_put_var1(gid, varid, at.data(), value) == NC_NOERR;
    }
    // Closing comes first in the expression so that it happens after a failure too.
    return nc_close(ncid) == NC_NOERR && ok;
}

bool patchTextNc(const std::string &path, const std::string &group, const std::string &name,
                 const std::string &attr, const std::string &text) {
    int ncid = 0;
    if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) return false;
    int gid = 0, varid = 0;
    // Attributes are added or lengthened in define mode; nc_close leaves it again.
    const bool ok = locate(ncid, group, name, gid, varid) && nc_redef(ncid) == NC_NOERR &&
                    nc_put_att_text(gid, varid, attr.c_str(), text.size(), text.data()) == NC_NOERR;
    return nc_close(ncid) == NC_NOERR && ok;
}

}  // namespace kmtool
