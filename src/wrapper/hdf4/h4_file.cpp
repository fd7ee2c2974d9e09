// HDF4 half of the file handle: detecting, opening, creating and closing SD files.
#include <mfhdf.h>

#include "h4_half.h"
#include "report.h"

namespace km::h4 {

bool isHdf(const char *path) { return Hishdf(path) != 0; }

namespace {

// The files this library opened that are open still, with what it knows of them: opened for
// reading only, or a write to them failed.  Entries are dropped at end(), as SDstart reuses
// identifiers.  (A plain table: the SD interface keeps only a few dozen files open.)
struct OpenFile {
    int32_t fid;
    bool readOnly;
    bool writeFailed;
};
constexpr int kMaxTracked = 256;
OpenFile openFiles[kMaxTracked];
int nOpenFiles = 0;

OpenFile *tracked(int32_t fid) {
    for (int i = 0; i < nOpenFiles; ++i) {
        if (openFiles[i].fid == fid) {
            return &openFiles[i];
        }
    }
    return nullptr;
}

void forget(int32_t fid) {
    if (OpenFile *f = tracked(fid)) {
        *f = openFiles[--nOpenFiles];
    }
}

}  // namespace

int32_t start(const char *path, bool create) {
    const int32 fid = SDstart(path, create ? DFACC_CREATE : DFACC_READ);
    if (fid == FAIL) {
        errorLine(KM_HERE, Stream::err, ": SDstart failure, %s .\n", path);
    } else {
        forget(fid);
        if (nOpenFiles < kMaxTracked) {
            openFiles[nOpenFiles++] = {fid, !create, false};
        }
    }
    return fid;
}

int32_t endAccess(int32_t sid) { return SDendaccess(sid); }

int32_t end(int32_t fid) {
    const int32_t status = SDend(fid);
    const OpenFile *f = tracked(fid);
    const bool failed = f != nullptr && f->writeFailed;
    forget(fid);
    return failed ? FAIL : status;
}

bool readOnly(int32_t fid) {
    const OpenFile *f = tracked(fid);
    return f != nullptr && f->readOnly;
}

void writeFailed(int32_t fid) {
    if (OpenFile *f = tracked(fid)) {
        f->writeFailed = true;
    }
}

}  // namespace km::h4
