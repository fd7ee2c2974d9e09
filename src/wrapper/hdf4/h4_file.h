// The record each SD file keeps from startDS to endDS (h4_file.cpp): its path and access, a
// failed write, the Vgroup interface opened on the same file when a group is first asked for,
// the Vgroups attached through openGroupDS and the deflate level of new SDSs.  Within the
// HDF4 half only.
#pragma once

#include <mfhdf.h>

#include <string>
#include <vector>

#include "report.h"

namespace km::h4 {

struct FileRecord {
    int32 fid = FAIL;  // the SD interface
    std::string path;
    bool writable = false;
    bool writeFailed = false;    // a write passed the library's checks and failed in HDF4
    int32 hfid = FAIL;           // the Vgroup interface's file, FAIL until first needed
    std::vector<int32> vgroups;  // attached by openGroupDS, not yet closed
    int32 deflate = 0;           // kelmoraSetHDF4Deflate: level of new SDSs, 0 for none
};

// The record of file fid, or nullptr; valid until a file is opened or closed.  A record whose
// file was ended behind the library's back, its identifier now another file's, is let go here.
FileRecord *recordOf(int32 fid);

// The file's Vgroup interface, opened on first use; FAIL after a message naming at.
int32 vgroupInterface(FileRecord &file, Here at = Here::current());

}  // namespace km::h4
