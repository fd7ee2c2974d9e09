// netCDF half of the Level-2 layout: dimensions, groups below the root, attribute-less
// variables, and the enumeration of groups, variables and attributes.
#include <netcdf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "nc_half.h"
#include "nc_helper.h"
#include "nc_status.h"

namespace km::nc {

namespace {

// The root group of the file that ncid (a file or one of its groups) belongs to.
int rootOf(int ncid) {
    // The id is returned as soon as the parent query fails, which is how the root is recognised.
    // An id that is already the root's therefore comes back unchanged, and no failure is reported.
    int parent = -1;
    while (nc_inq_grp_parent(ncid, &parent) == NC_NOERR) {
        ncid = parent;
    }
    return ncid;
}

// Asks twice, first for the count that sizes the vector and then for the ids. A failed query gives
// the same empty list as a group without children, so callers cannot tell the two apart.
std::vector<int> childGroups(int ncid) {
    int n = 0;
    if (nc_inq_grps(ncid, &n, nullptr) != NC_NOERR || n <= 0) {
        return {};
    }
    std::vector<int> ids(static_cast<size_t>(n));
    if (nc_inq_grps(ncid, &n, ids.data()) != NC_NOERR) {
        return {};
    }
    return ids;
}

}  // namespace

int32_t defineDim(int32_t ncid, const char *dimName, int32_t length) {
    if (dimName == nullptr) {
        return reported(NC_EBADNAME, dimName);
    }
    // Refused before the cast below, which would turn a negative length into a huge unsigned one.
    if (length < 0) {
        return reported(NC_EDIMSIZE, dimName);
    }
    // A length of 0 asks for an unlimited dimension, so a fixed dimension of length 0 cannot be
    // requested.
    const size_t wanted = length == 0 ? NC_UNLIMITED : static_cast<size_t>(length);
    int dimid = -1;
    const int status = nc_def_dim(ncid, dimName, wanted, &dimid);
    if (status == NC_ENAMEINUSE) {
        // The same dimension defined again is no failure.
        int existing = -1, nUnlimited = 0;
        int unlimited[NC_MAX_DIMS];
        size_t have = 0;
        if (nc_inq_dimid(ncid, dimName, &existing) == NC_NOERR &&
            nc_inq_dimlen(ncid, existing, &have) == NC_NOERR &&
            nc_inq_unlimdims(ncid, &nUnlimited, unlimited) == NC_NOERR) {
            const bool isUnlimited =
                std::find(unlimited, unlimited + nUnlimited, existing) != unlimited + nUnlimited;
            // The length of an unlimited dimension is its current record count, so it must not be
            // compared with a fixed request. If "lines" was defined as 512, asking for 512 again
            // succeeds, while asking for 0 or 600 falls through and reports NC_ENAMEINUSE. An
            // unlimited dimension that now holds 512 records matches only 0.
            if (length == 0 ? isUnlimited : !isUnlimited && have == wanted) {
                return NC_NOERR;
            }
        }
    }
    return reported(status, dimName);
}

int32_t openGroup(int32_t ncid, const char *groupName) {
    if (groupName == nullptr) {
        reported(NC_EBADNAME, groupName);
        return -1;
    }
    // Groups are looked up and created below the root even when ncid is itself a group;
    // openSubgroup is the variant that works directly below ncid.
    const int root = rootOf(ncid);
    int grpid = -1;
    int status = nc_inq_grp_ncid(root, groupName, &grpid);
    // A classic-model file answers the lookup with the root itself, which must not pass for a
    // child group. A failed lookup is not reported, because creating the group is the normal next
    // step.
    if (status == NC_NOERR && grpid != root) {
        return grpid;
    }
    status = nc_def_grp(root, groupName, &grpid);
    if (status != NC_NOERR) {
        reported(status, groupName);
        return -1;
    }
    return grpid;
}

int32_t openSubgroup(int32_t ncid, const char *groupName) {
    if (groupName == nullptr) {
        reported(NC_EBADNAME, groupName);
        return -1;
    }
    int grpid = -1;
    if (nc_inq_grp_ncid(ncid, groupName, &grpid) == NC_NOERR && grpid != ncid) {
        return grpid;
    }
    const int status = nc_def_grp(ncid, groupName, &grpid);
    if (status != NC_NOERR) {
        reported(status, groupName);
        return -1;
    }
    return grpid;
}

// A netCDF group id is released with its file, so there is nothing to do here.
int32_t closeGroup(int32_t /*ncid*/) { return 0; }

// The dimensions must exist before the variable. Refused arguments give -1, other failures the
// netCDF status.
int32_t define(int32_t ncid, int32_t deflate, const char *dsName, int32_t type, int32_t rank,
               const char (*dimNames)[kDimNameSlot]) {
    if (dsName == nullptr || rank < 0 || rank > 3 || (rank > 0 && dimNames == nullptr)) {
        error(KM_HERE, Stream::out, ": no dataset of rank %d for %s\n", rank, printable(dsName));
        return -1;
    }
    int dimids[3] = {-1, -1, -1};
    for (int32_t i = 0; i < rank; ++i) {
        const SlotName name = slotName(dimNames[i]);
        // The lookup uses the name as s2u rewrites it, while a failure is reported under the name
        // the caller gave. defineDim does no such rewriting, so a dimension is found here only if
        // it was defined under the rewritten form.
        SlotName underscored;
        s2u(name.text, underscored.text);
        // The search also covers the groups above ncid, so a variable in a group can use
        // dimensions defined at the root.
        const int status = nc_inq_dimid(ncid, underscored.text, &dimids[i]);
        if (status != NC_NOERR) {
            return reported(status, name.text);
        }
    }
    int varid = -1;
    const int status = nc_def_var(ncid, dsName, type, rank, dimids, &varid);
    if (status != NC_NOERR) {
        return reported(status, dsName);
    }
    // A scalar has no chunks, and netCDF compresses only chunked data.
    if (deflate > 0 && rank > 0) {
        const size_t chunkLengths[3] = {0, 0, 0};
        nc_init_compress(ncid, varid, dimids, rank, chunkLengths, deflate);
    }
    return NC_NOERR;
}

Listing groupName(int32_t ncid, int32_t index, std::string &name) {
    return subgroupName(rootOf(ncid), index, name);
}

// Callers count index up from 0 until pastEnd: with two groups, 0 and 1 are found and 2 is past
// the end. The list is fetched anew on each call.
Listing subgroupName(int32_t ncid, int32_t index, std::string &name) {
    const std::vector<int> groups = childGroups(ncid);
    if (index < 0 || static_cast<size_t>(index) >= groups.size()) {
        return Listing::pastEnd;
    }
    // NC_MAX_NAME does not count the terminating zero.
    char text[NC_MAX_NAME + 1] = {};
    if (reported(nc_inq_grpname(groups[static_cast<size_t>(index)], text), "a group") != NC_NOERR) {
        return Listing::failed;
    }
    name = text;
    return Listing::found;
}

Listing datasetName(int32_t ncid, int32_t index, std::string &name) {
    int nvars = 0;
    if (reported(nc_inq_nvars(ncid, &nvars), "the variables") != NC_NOERR) {
        return Listing::failed;
    }
    if (index < 0 || index >= nvars) {
        return Listing::pastEnd;
    }
    char text[NC_MAX_NAME + 1] = {};
    // Variable ids within a group run from 0 to nvars - 1, so the index serves directly as the id.
    if (reported(nc_inq_varname(ncid, index, text), "a variable") != NC_NOERR) {
        return Listing::failed;
    }
    name = text;
    return Listing::found;
}

Listing attrName(const AttrOwner &owner, int32_t index, std::string &name) {
    const int ncid = owner.fid;
    // NC_GLOBAL selects the attributes of the file or group itself, and the same two queries below
    // then serve both kinds of owner.
    const int varid = owner.file ? NC_GLOBAL : owner.sid;
    int natts = 0;
    if (reported(nc_inq_varnatts(ncid, varid, &natts), "the attributes") != NC_NOERR) {
        return Listing::failed;
    }
    if (index < 0 || index >= natts) {
        return Listing::pastEnd;
    }
    char text[NC_MAX_NAME + 1] = {};
    if (reported(nc_inq_attname(ncid, varid, index, text), "an attribute") != NC_NOERR) {
        return Listing::failed;
    }
    name = text;
    return Listing::found;
}

// The output is written only when both queries succeed.
int32_t rank(int32_t ncid, const char *dsName, int32_t *rank) {
    int varid = -1, ndims = 0;
    int status = reported(nc_inq_varid(ncid, dsName, &varid), dsName);
    if (status == NC_NOERR) {
        status = reported(nc_inq_varndims(ncid, varid, &ndims), dsName);
    }
    if (status == NC_NOERR) {
        *rank = ndims;
    }
    return status;
}

namespace {

// A variable looked up by name, with its dimensions.
struct VarShape {
    int varid = -1;
    int ndims = 0;
    // Left uninitialised: only the first ndims entries mean anything, and only after shapeOf has
    // succeeded.
    int dimids[NC_MAX_VAR_DIMS];
};

// The status of looking dsName up into v (a failure reported).
int shapeOf(int ncid, const char *dsName, VarShape &v) {
    int status = reported(nc_inq_varid(ncid, dsName, &v.varid), dsName);
    if (status == NC_NOERR) {
        status = reported(nc_inq_var(ncid, v.varid, nullptr, nullptr, &v.ndims, v.dimids, nullptr),
                          dsName);
    }
    return status;
}

}  // namespace

// At most three names are written; entries beyond the variable's rank keep what the caller put
// there.
int32_t dimNames(int32_t ncid, const char *dsName, std::string names[3]) {
    VarShape v;
    int status = shapeOf(ncid, dsName, v);
    for (int i = 0; i < std::min(v.ndims, 3) && status == NC_NOERR; ++i) {
        char text[NC_MAX_NAME + 1] = {};
        status = reported(nc_inq_dimname(ncid, v.dimids[i], text), dsName);
        names[i] = text;
    }
    return status;
}

int32_t unlimited(int32_t ncid, const char *dsName, int32_t flags[3]) {
    VarShape v;
    int status = shapeOf(ncid, dsName, v);
    // A variable's dimensions may be defined in its group or in any group above it, and
    // nc_inq_unlimdims lists those of one group: each group up to the root is asked.
    std::vector<int> all;
    // Dimension ids are unique across the whole file, so the ids of all the groups can be gathered
    // in one list and searched together.
    for (int group = ncid; status == NC_NOERR;) {
        int n = 0;
        status = reported(nc_inq_unlimdims(group, &n, nullptr), dsName);
        if (status == NC_NOERR && n > 0) {
            std::vector<int> ids(static_cast<size_t>(n));
            status = reported(nc_inq_unlimdims(group, &n, ids.data()), dsName);
            for (const int id : ids) {
                all.push_back(id);  // unoptimised, a range insert exports a std::ranges object
            }
        }
        int parent = -1;
        if (status != NC_NOERR || nc_inq_grp_parent(group, &parent) != NC_NOERR) {
            break;  // the root has no parent
        }
        group = parent;
    }
    for (int i = 0; i < std::min(v.ndims, 3) && status == NC_NOERR; ++i) {
        // With dimids 4 and 5 and only 4 in the list, flags becomes 1, 0 and its third entry is
        // untouched.
        flags[i] = std::find(all.begin(), all.end(), v.dimids[i]) != all.end() ? 1 : 0;
    }
    return status;
}

int32_t chunks(int32_t ncid, const char *dsName, int32_t lengths[3]) {
    VarShape v;
    int status = shapeOf(ncid, dsName, v);
    size_t sizes[NC_MAX_VAR_DIMS] = {};
    int storage = NC_CONTIGUOUS;
    // A scalar has no chunk lengths to ask for.
    if (status == NC_NOERR && v.ndims > 0) {
        status = reported(nc_inq_var_chunking(ncid, v.varid, &storage, sizes), dsName);
    }
    for (int i = 0; i < std::min(v.ndims, 3) && status == NC_NOERR; ++i) {
        // A variable that is not chunked reports 0 for each dimension.
        const size_t length = storage == NC_CHUNKED ? sizes[i] : 0;
        // A chunk length can exceed the 32-bit signed range, so it is capped before narrowing:
        // 3000000000 becomes 2147483647 instead of a negative number.
        lengths[i] = static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
    }
    return status;
}

}  // namespace km::nc
