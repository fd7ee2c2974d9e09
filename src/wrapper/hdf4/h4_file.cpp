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
    } else {
        rememberFile(fid, path, create);
    }
    return fid;
}

int32_t endAccess(int32_t sid) { return SDendaccess(sid); }

int32_t end(int32_t fid) {
    // The Vgroups and their interface are released before SDend.  A write that passed the
    // library's own checks and still failed leaves a file that cannot be trusted: its close
    // is a failure too.
    const bool writeFailed = forgetFile(fid);
    const int32_t status = SDend(fid);
    return writeFailed ? FAIL : status;
}

}  // namespace km::h4
