// The netCDF half of the structure-aware fuzz target's files.
#include <netcdf.h>

#include <cstring>
#include <string>

#include "structures.h"

namespace fz {

namespace {

const nc_type kTypes[] = {NC_BYTE,  NC_CHAR,   NC_SHORT, NC_INT,   NC_FLOAT,  NC_DOUBLE,
                          NC_UBYTE, NC_USHORT, NC_UINT,  NC_INT64, NC_UINT64, NC_STRING};

}  // namespace

int32_t ncTypeOf(int typeChoice) {
    // The cast to an unsigned type keeps any choice, even a negative one, inside the twelve
    // entries: 11 gives NC_STRING, 12 wraps round to NC_BYTE.
    return kTypes[static_cast<size_t>(typeChoice) % (sizeof kTypes / sizeof kTypes[0])];
}

int32_t ncBuild(const std::string &path, const std::vector<Var> &vars, std::vector<Made> &made) {
    int ncid = -1;
    if (nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) {
        return -1;
    }
    for (const Var &v : vars) {
        int dimids[6];
        bool ok = true;
        for (int i = 0; i < v.rank && ok; ++i) {
            // Dimension names carry the variable's name, so variables with different names share
            // none: "v2" of rank 2 gets "v2_0" and "v2_1".
            const std::string dimName = v.name + "_" + std::to_string(i);
            const size_t length = v.dims[i] == 0 ? NC_UNLIMITED : static_cast<size_t>(v.dims[i]);
            ok = nc_def_dim(ncid, dimName.c_str(), length, &dimids[i]) == NC_NOERR;
        }
        const nc_type type = ncTypeOf(v.typeChoice);
        int varid = -1;
        // Testing ok first matters: after a refused dimension, the later dimids entries are unset
        // and must not reach nc_def_var. Dimensions already defined for a skipped variable stay in
        // the file.
        if (!ok || nc_def_var(ncid, v.name.c_str(), type, v.rank, dimids, &varid) != NC_NOERR) {
            continue;
        }
        // A double has no conversion to NC_STRING, so string variables get no fill value. The
        // status is ignored, and the variable is recorded in made either way.
        if (v.fill && type != NC_STRING) {
            nc_put_att_double(ncid, varid, "_FillValue", type, 1, &v.fillValue);
        }
        Made m;
        m.name = v.name;
        m.rank = v.rank;
        for (int i = 0; i < v.rank; ++i) {
            // An unlimited dimension is recorded as 0, as requested, whereas describeVar reports
            // its current length.
            m.dims[i] = v.dims[i];
        }
        size_t size = 1;
        nc_inq_type(ncid, type, nullptr, &size);
        m.elementSize = size;
        m.strings = type == NC_STRING;
        made.push_back(m);
    }
    for (int i = 0; i < 6; ++i) {
        int dimid = -1;
        nc_def_dim(ncid, ("d" + std::to_string(i)).c_str(), 3, &dimid);
    }
    nc_close(ncid);
    if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
        return -1;
    }
    return ncid;
}

namespace {

// What netCDF says of variable varid of ncid; false when it cannot say it.
bool describeVar(int ncid, int varid, Made &m) {
    char name[NC_MAX_NAME + 1] = "";
    nc_type type = NC_NAT;
    int rank = 0, dimids[NC_MAX_VAR_DIMS];
    // nc_inq_var fills dimids before the rank can be checked, hence its full-size array; ranks
    // above 6 are then refused because Made::dims has six slots.
    if (nc_inq_var(ncid, varid, name, &type, &rank, dimids, nullptr) != NC_NOERR || rank > 6) {
        return false;
    }
    m.name = name;
    m.rank = rank;
    for (int i = 0; i < rank; ++i) {
        size_t length = 0;
        nc_inq_dimlen(ncid, dimids[i], &length);
        // Lengths are capped, so 1000 is reported as 64, while an unlimited dimension without
        // records gives 0.
        m.dims[i] = length > 64 ? 64 : static_cast<int32_t>(length);
    }
    size_t size = 8;
    nc_inq_type(ncid, type, nullptr, &size);
    m.elementSize = size;
    m.strings = type == NC_STRING;
    return true;
}

}  // namespace

std::vector<Made> ncList(int32_t ncid) {
    std::vector<Made> all;
    int nvars = 0;
    if (nc_inq_nvars(ncid, &nvars) != NC_NOERR) {
        return all;
    }
    for (int varid = 0; varid < nvars && varid < 64; ++varid) {
        Made m;
        if (describeVar(ncid, varid, m)) {
            all.push_back(m);
        }
    }
    return all;
}

bool ncDescribe(int32_t ncid, const char *name, Made &m) {
    int varid = -1;
    // The lookup must succeed before varid is used; when it fails, m is left untouched.
    return nc_inq_varid(ncid, name, &varid) == NC_NOERR && describeVar(ncid, varid, m);
}

int ncClose(int32_t ncid) { return nc_close(ncid); }

void ncDefineDims(int32_t ncid, const char (*names)[80], const int32_t *lengths, int n) {
    for (int i = 0; i < n; ++i) {
        // A slot may fill all 80 characters without a NUL, so the length is bounded by the slot.
        std::string name(names[i], strnlen(names[i], 80));
        for (char &c : name) {
            c = c == ' ' ? '_' : c;
        }
        int dimid = -1;
        // Zero equals NC_UNLIMITED, so lengths of 0 or less become 1 and the dimension stays
        // fixed.
        nc_def_dim(ncid, name.c_str(), lengths[i] > 0 ? static_cast<size_t>(lengths[i]) : 1,
                   &dimid);
    }
}

void ncFreeStrings(void *data, size_t n) { nc_free_string(n, static_cast<char **>(data)); }

}  // namespace fz
