// HDF4 half of the file handle: detecting, opening, creating and closing SD files.
#include <mfhdf.h>

#include "h4_half.h"
#include "report.h"

namespace km::h4 {

bool isHdf(const char *path) { return Hishdf(path) != 0; }

int32_t start(const char *path, bool create) {
    const int32 fid = SDstart(path, create ? DFACC_CREATE : DFACC_READ);
    if (fid == FAIL) {
        errorLine(KM_HERE, Stream::err, ": SDstart failure, %s .\n", path);
    }
    return fid;
}

int32_t endAccess(int32_t sid) { return SDendaccess(sid); }

int32_t end(int32_t fid) { return SDend(fid); }

}  // namespace km::h4
