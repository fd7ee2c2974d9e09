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

std::string absolutePath(int ncid) {
    size_t length = 0;
    if (nc_inq_path(ncid, &length, nullptr) != NC_NOERR) {
        return {};
    }
    std::string path(length, '\0');
    if (nc_inq_path(ncid, &length, path.data()) != NC_NOERR) {
        return {};
    }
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
    if (ncid == lastGroup && lastFile != nullptr) {
        return lastFile;
    }
    const int root = rootOf(ncid);
    if (root < 0) {
        return nullptr;
    }
    for (auto &f : records()) {
        if (f->ncid == root) {
            lastGroup = ncid;
            lastFile = f.get();
            return f.get();
        }
    }
    return nullptr;
}

NcFile &recordFile(int ncid, bool readOnly) {
    forgetFile(ncid);  // a file closed behind the library's back under the same ncid
    auto f = std::make_unique<NcFile>(readOnly);
    f->ncid = ncid;
    f->generation = forkGeneration();
    // The path as netCDF took it, made absolute now: the process may change its directory.
    f->path = absolutePath(ncid);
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
