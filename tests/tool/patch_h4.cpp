// The HDF4 half of patch_files.h: files changed through the SD interface.
#include <mfhdf.h>

#include "patch_files.h"

namespace kmtool {

bool patchValueH4(const std::string &path, const std::string &name, size_t index,
                  const void *value) {
    const int32 sd = SDstart(path.c_str(), DFACC_WRITE);
    if (sd == FAIL) return false;
    // For an unknown name SDnametoindex gives FAIL, no valid index, so SDselect fails too.
    const int32 sds = SDselect(sd, SDnametoindex(sd, name.c_str()));
    bool ok = sds != FAIL;
    if (ok) {
        char found[H4_MAX_NC_NAME];
        int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
        ok = SDgetinfo(sds, found, &rank, dims, &type, &nattrs) != FAIL;
        int32 start[H4_MAX_VAR_DIMS] = {}, edges[H4_MAX_VAR_DIMS] = {};
        // Turns the flat index into coordinates, last dimension first because it varies fastest.
        // In a 6 by 5 dataset index 17 gives 17 % 5 = 2, then 17 / 5 = 3, so start is {3, 2}.
        for (int32 d = rank - 1; ok && d >= 0; --d) {
            start[d] = static_cast<int32>(index % static_cast<size_t>(dims[d]));
            index /= static_cast<size_t>(dims[d]);
            edges[d] = 1;
        }
        ok = ok && SDwritedata(sds, start, nullptr, edges, const_cast<void *>(value)) != FAIL;
        // The call stands before ok so that short-circuiting cannot skip it after an earlier
        // failure.
        ok = SDendaccess(sds) != FAIL && ok;
    }
    return SDend(sd) != FAIL && ok;
}

bool patchTextH4(const std::string &path, const std::string &name, const std::string &attr,
                 const std::string &text) {
    const int32 sd = SDstart(path.c_str(), DFACC_WRITE);
    if (sd == FAIL) return false;
    // An empty name puts the attribute on the file id, which SDend closes; only a selected dataset
    // is ended on its own below.
    const int32 owner = name.empty() ? sd : SDselect(sd, SDnametoindex(sd, name.c_str()));
    bool ok = owner != FAIL && SDsetattr(owner, attr.c_str(), DFNT_CHAR8,
                                         static_cast<int32>(text.size()), text.data()) != FAIL;
    if (!name.empty() && owner != FAIL) ok = SDendaccess(owner) != FAIL && ok;
    return SDend(sd) != FAIL && ok;
}

}  // namespace kmtool
