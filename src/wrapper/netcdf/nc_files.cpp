// The records of the netCDF files open through the library.
#include "nc_files.h"

#include <netcdf.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "nc_engine.h"
#include "nc_pool.h"

namespace km::nc {

namespace {

// Made once and never destroyed: worker threads may still be running on an engine's memory
// while the process ends.
std::vector<std::unique_ptr<NcFile>> &records() {
    static auto *all = new std::vector<std::unique_ptr<NcFile>>;
    return *all;
}

// The last group looked up and its file: the hot path of readDS and writeDS asks netCDF
// nothing.  Cleared whenever a record comes or goes.
int lastGroup = -1;
NcFile *lastFile = nullptr;

// The root group of ncid, or -1 when netCDF does not know ncid.
int rootOf(int ncid) {
    for (int group = ncid;;) {
        int parent = -1;
        const int status = nc_inq_grp_parent(group, &parent);
        if (status == NC_ENOGRP) {
            return group;
        }
        if (status != NC_NOERR) {
            return -1;
        }
        group = parent;
    }
}

// The path of the file under ncid as netCDF keeps it (as it was opened), or "".
std::string pathOf(int ncid) {
    size_t length = 0;
    if (nc_inq_path(ncid, &length, nullptr) != NC_NOERR) {
        return {};
    }
    std::string path(length, '\0');
    if (nc_inq_path(ncid, &length, path.data()) != NC_NOERR) {
        return {};
    }
    return path;
}

// Whether the file under ncid is still the one the record was made for: a file closed behind
// the library's back (nc_close) lets netCDF give its ncid to the next file opened, maybe by
// the program itself, whose variables the record knows nothing of.  The path netCDF keeps is
// the one question asked, and it asks no more than a length and a copy.
bool stillTheFile(int ncid, const NcFile &f) {
    size_t length = 0;
    if (nc_inq_path(ncid, &length, nullptr) != NC_NOERR || length != f.openedAs.size()) {
        return false;
    }
    char small[256];
    std::string large;
    char *path = small;
    if (length >= sizeof small) {
        large.resize(length);
        path = large.data();
    }
    return nc_inq_path(ncid, &length, path) == NC_NOERR &&
           f.openedAs.compare(0, length, path, length) == 0;
}

std::string absolutePath(const std::string &path) {
    std::string absolute;
    if (char *resolved = realpath(path.c_str(), nullptr); resolved != nullptr) {
        absolute = resolved;
        std::free(resolved);
    }
    return absolute;
}

}  // namespace

bool NcFile::inherited() const { return generation != forkGeneration(); }

NcFile *fileOf(int ncid) {
    NcFile *found = nullptr;
    if (ncid == lastGroup && lastFile != nullptr) {
        found = lastFile;
    } else if (const int root = rootOf(ncid); root >= 0) {
        for (auto &f : records()) {
            if (f->ncid == root) {
                found = f.get();
                break;
            }
        }
    }
    if (found == nullptr) {
        return nullptr;
    }
    if (!stillTheFile(ncid, *found)) {
        forgetFile(found->ncid);  // stale: the file under ncid is used through netCDF alone
        return nullptr;
    }
    lastGroup = ncid;
    lastFile = found;
    return found;
}

NcFile &recordFile(int ncid, bool readOnly) {
    forgetFile(ncid);  // a file closed behind the library's back under the same ncid
    auto f = std::make_unique<NcFile>(readOnly);
    f->ncid = ncid;
    f->generation = forkGeneration();
    // The path as netCDF took it, made absolute now: the process may change its directory.
    f->openedAs = pathOf(ncid);
    f->path = absolutePath(f->openedAs);
    f->engine = makeEngine(*f);
    records().push_back(std::move(f));
    return *records().back();
}

void forgetFile(int ncid) {
    lastGroup = -1;
    lastFile = nullptr;
    std::erase_if(records(), [&](const auto &f) { return f->ncid == ncid; });
}

}  // namespace km::nc
