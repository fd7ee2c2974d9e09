// HDF4 half of the file handle: detecting, opening, creating and closing SD files, and each
// open file's record (h4_file.h).
#include "h4_file.h"

#include <mfhdf.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "h4_half.h"
#include "report.h"

namespace km::h4 {

namespace {

// The files open now: a few at most, so a plain list.
std::vector<FileRecord> &registry() {
    static std::vector<FileRecord> files;
    return files;
}

std::vector<FileRecord>::iterator find(int32 fid) {
    return std::find_if(registry().begin(), registry().end(),
                        [&](const FileRecord &file) { return file.fid == fid; });
}

// Makes the record of file fid; an identifier the SD interface hands out again belongs to the
// new file.
void rememberFile(int32_t fid, const char *path, bool create) {
    const auto stale = find(fid);
    if (stale != registry().end()) {
        registry().erase(stale);
    }
    FileRecord file;
    file.fid = fid;
    file.path = path;
    file.writable = create;
    registry().push_back(std::move(file));
}

bool forgetFile(int32_t fid) {
    const auto it = find(fid);
    if (it == registry().end()) {
        return false;
    }
    FileRecord &file = *it;
    // Vgroups first, then the Vgroup interface and its file; the SD interface ends last and
    // writes the file's own structures.
    for (const int32 vg : file.vgroups) {
        Vdetach(vg);
    }
    if (file.hfid != FAIL) {
        Vend(file.hfid);
        Hclose(file.hfid);
    }
    const bool failed = file.writeFailed;
    registry().erase(it);
    return failed;
}

// Whether the SD interface still has the record's file under its identifier: a file ended
// behind the library's back (SDend) lets the interface give the identifier to the next file
// opened, maybe by the program itself, which has none of the record's Vgroups or state.
bool stillTheFile(const FileRecord &file) {
    uint16 length = 0;
    if (SDgetnamelen(file.fid, &length) == FAIL || length != file.path.size()) {
        return false;
    }
    std::string name(length, '\0');
    return SDgetfilename(file.fid, name.data()) != FAIL && name == file.path;
}

}  // namespace

FileRecord *recordOf(int32 fid) {
    const auto it = find(fid);
    if (it == registry().end()) {
        return nullptr;
    }
    if (!stillTheFile(*it)) {
        forgetFile(fid);  // stale: the file under fid is used through the SD interface alone
        return nullptr;
    }
    return &*it;
}

int32 vgroupInterface(FileRecord &file, Here at) {
    if (file.hfid != FAIL) {
        return file.hfid;
    }
    const int32 hfid = Hopen(file.path.c_str(), file.writable ? DFACC_RDWR : DFACC_READ, 0);
    if (hfid == FAIL) {
        error(at, Stream::out, ": cannot open the Vgroups of %s\n", file.path.c_str());
        return FAIL;
    }
    if (Vstart(hfid) == FAIL) {
        error(at, Stream::out, ": cannot open the Vgroups of %s\n", file.path.c_str());
        Hclose(hfid);
        return FAIL;
    }
    file.hfid = hfid;
    return hfid;
}

bool readOnly(int32_t fid) {
    const FileRecord *file = recordOf(fid);
    return file != nullptr && !file->writable;
}

void writeFailed(int32_t fid) {
    if (FileRecord *file = recordOf(fid)) {
        file->writeFailed = true;
    }
}

bool isGroup(int32_t fid, int32_t sid) {
    const FileRecord *file = recordOf(fid);
    return file != nullptr &&
           std::find(file->vgroups.begin(), file->vgroups.end(), sid) != file->vgroups.end();
}

int32_t setDeflate(int32_t fid, int32_t level) {
    FileRecord *file = recordOf(fid);
    if (file == nullptr || !file->writable || level < 0 || level > 9) {
        error(KM_HERE, Stream::out, ": no deflate level %d for HDF4 file %d\n", level, fid);
        return FAIL;
    }
    file->deflate = level;
    return 0;
}

int32_t deflateOf(int32_t fid) {
    const FileRecord *file = recordOf(fid);
    return file == nullptr ? 0 : file->deflate;
}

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
