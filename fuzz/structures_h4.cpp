// The HDF4 half of the structure-aware fuzz target's files.
#include <mfhdf.h>

#include <string>

#include "structures.h"

namespace fz {

namespace {

// Creates HDF4 files from a list of wanted datasets, and lists the datasets of an open one.
// h4Build creates, closes and reopens the file, and the identifier it returns serves h4List until
// h4Close ends it. Both describe datasets as Made records, but h4Build records the lengths it
// asked for while h4List reads them back and caps them.
const int32 kTypes[] = {DFNT_INT8,   DFNT_UINT8,   DFNT_INT16,   DFNT_UINT16, DFNT_INT32,
                        DFNT_UINT32, DFNT_FLOAT32, DFNT_FLOAT64, DFNT_CHAR8};

}  // namespace

// The remainder keeps the index inside the table: with nine types, choice 10 gives entry 1,
// DFNT_UINT8.
int32_t h4TypeOf(int typeChoice) {
    return kTypes[static_cast<size_t>(typeChoice) % (sizeof kTypes / sizeof kTypes[0])];
}

// Datasets are appended to made, which is not cleared first, and they stay there even if closing
// or reopening then fails and -1 is returned.
int32_t h4Build(const std::string &path, const std::vector<Var> &vars, std::vector<Made> &made) {
    int32 fid = SDstart(path.c_str(), DFACC_CREATE);
    if (fid == FAIL) {
        return -1;
    }
    for (const Var &v : vars) {
        // The SD interface writes names it cannot read back (256 characters and more): the
        // files made here stay within what it reads (and within ranks 1 to 5), so that what
        // the readers meet is the library's to answer.
        if (v.name.empty() || v.name.size() > 255 || v.rank == 0) {
            continue;
        }
        int32 dims[6];
        for (int i = 0; i < v.rank; ++i) {
            // Only the first HDF4 dimension can be unlimited, so lengths {0, 3} are kept but {2,
            // 0} become {2, 1}.
            dims[i] = (i > 0 && v.dims[i] == 0) ? 1 : v.dims[i];
        }
        const int32 type = h4TypeOf(v.typeChoice);
        const int32 sds = SDcreate(fid, v.name.c_str(), type, v.rank, dims);
        if (sds == FAIL) {
            continue;
        }
        if (v.fill) {
            // Eight bytes hold one value of the widest type in the table, DFNT_FLOAT64.
            unsigned char value[8] = {};
            SDsetfillvalue(sds, value);
        }
        SDendaccess(sds);
        Made m;
        m.name = v.name;
        m.rank = v.rank;
        for (int i = 0; i < v.rank; ++i) {
            m.dims[i] = dims[i];
        }
        m.elementSize = static_cast<size_t>(DFKNTsize(type));
        made.push_back(m);
    }
    if (SDend(fid) == FAIL) {
        return -1;
    }
    return SDstart(path.c_str(), DFACC_WRITE);
}

namespace {

// What the SD interface says of data set index of fid; false when it cannot say it.
bool describeIndex(int32 fid, int32 index, Made &m) {
    const int32 sds = SDselect(fid, index);
    if (sds == FAIL) {
        return false;
    }
    char name[H4_MAX_NC_NAME + 1] = "";
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, n = 0;
    const bool known = SDgetinfo(sds, name, &rank, dims, &type, &n) != FAIL && rank <= 6;
    if (known) {
        m.name = name;
        m.rank = rank;
        for (int32 d = 0; d < rank; ++d) {
            m.dims[d] = dims[d] > 64 || dims[d] < 0 ? 64 : dims[d];
        }
        const int32 size = DFKNTsize(type);
        m.elementSize = size > 0 ? static_cast<size_t>(size) : 8;
    }
    SDendaccess(sds);
    return known;
}

}  // namespace

std::vector<Made> h4List(int32_t fid) {
    std::vector<Made> all;
    int32 ndatasets = 0, nattrs = 0;
    if (SDfileinfo(fid, &ndatasets, &nattrs) == FAIL) {
        return all;
    }
    for (int32 i = 0; i < ndatasets && i < 64; ++i) {
        Made m;
        if (describeIndex(fid, i, m)) {
            all.push_back(m);
        }
    }
    return all;
}

bool h4Describe(int32_t fid, const char *name, Made &m) {
    const int32 index = SDnametoindex(fid, name);
    return index != FAIL && describeIndex(fid, index, m);
}

int h4Close(int32_t fid) { return SDend(fid); }

}  // namespace fz
