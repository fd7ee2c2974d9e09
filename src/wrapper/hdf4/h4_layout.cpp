// HDF4 half of the Level-2 layout.  Groups are Vgroups, reached through the Vgroup interface
// on the file that the SD interface has open (the file's record, h4_file.h, holds it and the
// Vgroups attached through openGroupDS).
#include <mfhdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "h4_file.h"
#include "h4_half.h"
#include "report.h"

namespace km::h4 {

namespace {

// Creates, opens and lists the groups of an HDF4 file, defines its datasets, and reports their
// names, attributes and shape. Group calls take the Vgroup interface from the file's record,
// search the top-level Vgroups or a parent's children by name, and keep the attached id in the
// record until closeGroup. define makes a dataset through the SD interface and ends in joinGroup,
// which links it into the group. The calls that accept a group id work on the file as a whole when
// isGroup rejects it. The listing steps hold no position between calls: each call scans again for
// the index it is given.
bool isSdsTag(int32 tag) { return tag == DFTAG_NDG || tag == DFTAG_SDG; }

// The references of the Vgroups inside no other Vgroup, the library's internal ones left out.
std::vector<int32> topVgroups(int32 hfid) {
    // With no array and size 0, Vlone only returns how many lone Vgroups there are; the second
    // call fills the list sized from that count. No Vgroups and a failed count both end in an
    // empty list.
    const int32 n = Vlone(hfid, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::vector<int32> refs(static_cast<size_t>(n));
    Vlone(hfid, refs.data(), n);
    std::vector<int32> top;
    for (const int32 ref : refs) {
        const int32 vg = Vattach(hfid, ref, "r");
        if (vg == FAIL) {
            continue;
        }
        // Vgisinternal can also return FAIL, which is not FALSE, so a Vgroup that cannot be
        // classified is left out like an internal one.
        if (Vgisinternal(vg) == FALSE) {
            top.push_back(ref);
        }
        Vdetach(vg);
    }
    return top;
}

// An unreadable name comes back empty. The searches by name refuse an empty request beforehand, so
// such a Vgroup never matches there.
std::string vgroupName(int32 vg) {
    uint16 length = 0;
    if (Vgetnamelen(vg, &length) == FAIL) {
        return {};
    }
    // One byte more than the length leaves room for the terminator, which the resize below cuts
    // off again: a name of 4 characters gets 5 bytes and ends as a string of 4. The unsigned 1
    // keeps the sum from wrapping at the largest uint16.
    std::string name(length + 1u, '\0');
    if (Vgetname(vg, name.data()) == FAIL) {
        return {};
    }
    name.resize(std::strlen(name.c_str()));
    return name;
}

// The reference of top-level Vgroup name, or FAIL.
int32 findTop(int32 hfid, const char *name) {
    // With several top-level Vgroups of the same name, the first in Vlone's order wins. One that
    // cannot be attached is passed over and does not end the search.
    for (const int32 ref : topVgroups(hfid)) {
        const int32 vg = Vattach(hfid, ref, "r");
        if (vg == FAIL) {
            continue;
        }
        const bool same = vgroupName(vg) == name;
        Vdetach(vg);
        if (same) {
            return ref;
        }
    }
    return FAIL;
}

// Returns an empty name when the dataset cannot be described. The dims array is there only because
// SDgetinfo writes every dimension size, so it must have room for the largest rank.
std::string sdsName(int32 sds) {
    char name[H4_MAX_NC_NAME + 1] = {};
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    if (SDgetinfo(sds, name, &rank, dims, &type, &nattrs) == FAIL) {
        return {};
    }
    return name;
}

}  // namespace

// Only checks its arguments and creates nothing: in HDF4 a dimension belongs to a dataset, and
// define names it there. Length 0 is accepted.
int32_t defineDim(const char *dimName, int32_t length) {
    if (dimName == nullptr || dimName[0] == '\0' || length < 0) {
        error(KM_HERE, Stream::out, ": no dimension of length %d for %s\n", length,
              printable(dimName));
        return FAIL;
    }
    return 0;
}

// Opens a top-level group, or creates it when it is absent and the file is writable. The result is
// a Vgroup id that closeGroup has to be given later.
int32_t openGroup(int32_t fid, const char *groupName) {
    if (groupName == nullptr || groupName[0] == '\0') {
        error(KM_HERE, Stream::out, ": no group name given\n");
        return FAIL;
    }
    FileRecord *file = recordOf(fid);
    if (file == nullptr) {
        error(KM_HERE, Stream::out, ": no HDF4 file open as %d for %s\n", fid, groupName);
        return FAIL;
    }
    const int32 hfid = vgroupInterface(*file);
    if (hfid == FAIL) {
        return FAIL;
    }
    const int32 ref = findTop(hfid, groupName);
    if (ref == FAIL && !file->writable) {
        error(KM_HERE, Stream::out, ": no group %s in %s\n", groupName, file->path.c_str());
        return FAIL;
    }
    // A reference of -1, which is FAIL's value, makes Vattach create a new Vgroup in write mode.
    // The return above for files that are not writable keeps that value from being combined with
    // "r".
    const int32 vg = Vattach(hfid, ref, file->writable ? "w" : "r");
    // Only a Vgroup just created is named; one that was found already carries the name.
    if (vg == FAIL || (ref == FAIL && Vsetname(vg, groupName) == FAIL)) {
        error(KM_HERE, Stream::out, ": cannot open group %s in %s\n", groupName,
              file->path.c_str());
        if (vg != FAIL) {
            Vdetach(vg);
        }
        return FAIL;
    }
    // closeGroup accepts only ids found in this list, so an id must be entered before it is handed
    // out.
    file->vgroups.push_back(vg);
    return vg;
}

namespace {

// The references of the Vgroups inside Vgroup vg, in its order.
std::vector<int32> childVgroups(int32 vg) {
    std::vector<int32> refs;
    // A failed count is negative, so the loop does not run and the list is empty.
    const int32 n = Vntagrefs(vg);
    for (int32 i = 0; i < n; ++i) {
        int32 tag = 0, ref = 0;
        // A Vgroup may hold datasets and Vdatas beside other Vgroups; the tag tells them apart,
        // and references are meaningful only together with it.
        if (Vgettagref(vg, i, &tag, &ref) != FAIL && tag == DFTAG_VG) {
            refs.push_back(ref);
        }
    }
    return refs;
}

}  // namespace

int32_t openSubgroup(int32_t fid, int32_t parent, const char *groupName) {
    if (!isGroup(fid, parent)) {
        return openGroup(fid, groupName);
    }
    if (groupName == nullptr || groupName[0] == '\0') {
        error(KM_HERE, Stream::out, ": no group name given\n");
        return FAIL;
    }
    FileRecord *file = recordOf(fid);
    // Using the record untested relies on isGroup having accepted fid above.
    const int32 hfid = vgroupInterface(*file);
    if (hfid == FAIL) {
        return FAIL;
    }
    int32 ref = FAIL;
    // Only direct children are compared, so a group of that name deeper down is not found. The
    // first match in the parent's order wins.
    for (const int32 child : childVgroups(parent)) {
        const int32 vg = Vattach(hfid, child, "r");
        if (vg == FAIL) {
            continue;
        }
        const bool same = vgroupName(vg) == groupName;
        Vdetach(vg);
        if (same) {
            ref = child;
            break;
        }
    }
    if (ref == FAIL && !file->writable) {
        error(KM_HERE, Stream::out, ": no group %s in its parent group in %s\n", groupName,
              file->path.c_str());
        return FAIL;
    }
    const int32 vg = Vattach(hfid, ref, file->writable ? "w" : "r");
    // For a new group the order is create, name, insert, each step run only if the one before
    // succeeded. Without Vinsert it would stay outside the parent and be listed as a top-level
    // group. A group that was found is already inside and must not be inserted a second time.
    if (vg == FAIL ||
        (ref == FAIL && (Vsetname(vg, groupName) == FAIL || Vinsert(parent, vg) == FAIL))) {
        error(KM_HERE, Stream::out, ": cannot open group %s in %s\n", groupName,
              file->path.c_str());
        if (vg != FAIL) {
            Vdetach(vg);
        }
        return FAIL;
    }
    file->vgroups.push_back(vg);
    return vg;
}

int32_t closeGroup(int32_t fid, int32_t vgroup) {
    FileRecord *file = recordOf(fid);
    // The empty iterator only gives both branches one type; the null test on the next line comes
    // first, so it is never compared.
    auto it = file == nullptr ? std::vector<int32>::iterator{}
                              : std::find(file->vgroups.begin(), file->vgroups.end(), vgroup);
    if (file == nullptr || it == file->vgroups.end()) {
        error(KM_HERE, Stream::out, ": no open group %d in file %d\n", vgroup, fid);
        return FAIL;
    }
    // The id leaves the record before it is detached, so it is forgotten even when Vdetach fails,
    // and closing it a second time is reported as no open group.
    file->vgroups.erase(it);
    return Vdetach(vgroup);
}

// Passes status through untouched when the earlier step failed or sid is not a group, so a caller
// can end with this call in either case.
int32_t joinGroup(int32_t fid, int32_t sid, const char *dsName, int32_t status) {
    if (status == FAIL || !isGroup(fid, sid)) {
        return status;
    }
    // The newest dataset of that name is the one just made.
    int32 ndatasets = 0, nattrs = 0;
    int32 sds = FAIL;
    if (SDfileinfo(fid, &ndatasets, &nattrs) != FAIL) {
        // Counts down from the last index: with 3 datasets it tries 2, 1 and 0, and with none it
        // does not run. It stops as soon as sds is set, and that dataset stays selected until its
        // reference has been taken.
        for (int32 i = ndatasets; i-- > 0 && sds == FAIL;) {
            const int32 candidate = SDselect(fid, i);
            if (candidate != FAIL && sdsName(candidate) == dsName) {
                sds = candidate;
            } else if (candidate != FAIL) {
                SDendaccess(candidate);
            }
        }
    }
    // The reference number, not the SDS id or index, is what a Vgroup stores. It has to be asked
    // for while the dataset is still selected.
    const int32 ref = sds == FAIL ? FAIL : SDidtoref(sds);
    if (sds != FAIL) {
        SDendaccess(sds);
    }
    if (ref == FAIL || Vaddtagref(sid, DFTAG_NDG, ref) == FAIL) {
        error(KM_HERE, Stream::out, ": cannot add %s to its group\n", dsName);
        return FAIL;
    }
    return status;
}

int32_t define(int32_t fid, int32_t sid, const char *dsName, int32_t type, int32_t rank,
               const int32_t *dimSizes, const char (*dimNames)[kDimNameSlot]) {
    // Rank 0 passes without dimSizes. The upper limit of 3 matches the dims array below.
    if (dsName == nullptr || rank < 0 || rank > 3 || (rank > 0 && dimSizes == nullptr)) {
        error(KM_HERE, Stream::out, ": no dataset of rank %d for %s\n", rank, printable(dsName));
        return FAIL;
    }
    int32 dims[3] = {0, 0, 0};
    for (int32 i = 0; i < rank; ++i) {
        dims[i] = dimSizes[i];
    }
    // A first size of 0 is SD_UNLIMITED to SDcreate, so it makes a dataset that can grow along
    // that dimension.
    const int32 sds = SDcreate(fid, dsName, type, rank, dims);
    if (sds == FAIL) {
        error(KM_HERE, Stream::out, ": cannot create dataset %s\n", dsName);
        return FAIL;
    }
    bool ok = true;
    for (int32 i = 0; i < rank && ok && dimNames != nullptr; ++i) {
        char name[81] = {};
        // Copies a fixed 80 bytes into 81 zeroed ones, so a name that fills its slot without a
        // terminator still ends properly.
        std::memcpy(name, dimNames[i], 80);
        // An empty slot leaves the dimension with the name the library gives it.
        if (name[0] != '\0') {
            ok = SDsetdimname(SDgetdimid(sds, i), name) != FAIL;
        }
    }
    // After a naming failure compression is skipped and counted as done, so only the naming error
    // is reported. The dataset is released before either error return.
    const bool compressed = !ok || deflateDataset(sds, deflateOf(fid));
    SDendaccess(sds);
    if (!ok) {
        error(KM_HERE, Stream::out, ": cannot name the dimensions of %s\n", dsName);
        return FAIL;
    }
    if (!compressed) {
        error(KM_HERE, Stream::out, ": cannot compress dataset %s\n", dsName);
        return FAIL;
    }
    // joinGroup selects the dataset again by name, so the id released above is not needed.
    return joinGroup(fid, sid, dsName, 0);
}

namespace {

// The name of Vgroup refs[index] of the Vgroup interface hfid, or pastEnd beyond the list;
// failed after cannotRead() has reported what could not be read.
template <class Report>
Listing vgroupAt(int32 hfid, const std::vector<int32> &refs, int32_t index, std::string &name,
                 Report cannotRead) {
    // The negative test must come before the cast, which would turn -1 into a huge index.
    if (index < 0 || static_cast<size_t>(index) >= refs.size()) {
        return Listing::pastEnd;
    }
    const int32 vg = Vattach(hfid, refs[static_cast<size_t>(index)], "r");
    if (vg == FAIL) {
        cannotRead();
        return Listing::failed;
    }
    // A name that cannot be read still counts as found, with name empty; only a failed attach
    // gives failed.
    name = vgroupName(vg);
    Vdetach(vg);
    return Listing::found;
}

}  // namespace

Listing groupName(int32_t fid, int32_t index, std::string &name) {
    FileRecord *file = recordOf(fid);
    if (file == nullptr) {
        error(KM_HERE, Stream::out, ": no HDF4 file open as %d\n", fid);
        return Listing::failed;
    }
    const int32 hfid = vgroupInterface(*file);
    if (hfid == FAIL) {
        return Listing::failed;
    }
    // The list is built anew for this one index, so adding or removing groups between calls shifts
    // what an index refers to.
    return vgroupAt(hfid, topVgroups(hfid), index, name, [&] {
        error(KM_HERE, Stream::out, ": cannot read group %d of %s\n", index, file->path.c_str());
    });
}

Listing subgroupName(int32_t fid, int32_t parent, int32_t index, std::string &name) {
    if (!isGroup(fid, parent)) {
        return groupName(fid, index, name);
    }
    FileRecord *file = recordOf(fid);
    const int32 hfid = vgroupInterface(*file);
    if (hfid == FAIL) {
        return Listing::failed;
    }
    return vgroupAt(hfid, childVgroups(parent), index, name, [&] {
        error(KM_HERE, Stream::out, ": cannot read group %d of group %d in %s\n", index, parent,
              file->path.c_str());
    });
}

Listing datasetName(int32_t fid, int32_t sid, int32_t index, std::string &name) {
    if (index < 0) {
        return Listing::pastEnd;
    }
    // Counts only the entries that qualify, so index is a position among datasets, not among all
    // entries. In a group holding a Vgroup, dataset A, a Vdata and dataset B, index 1 passes A
    // with seen at 0 and returns B.
    int32 seen = 0;
    if (isGroup(fid, sid)) {
        const int32 n = Vntagrefs(sid);
        for (int32 i = 0; i < n; ++i) {
            int32 tag = 0, ref = 0;
            if (Vgettagref(sid, i, &tag, &ref) == FAIL || !isSdsTag(tag)) {
                continue;
            }
            const int32 sds = SDselect(fid, SDreftoindex(fid, ref));
            if (sds == FAIL) {
                continue;
            }
            if (seen++ == index) {
                name = sdsName(sds);
                SDendaccess(sds);
                return Listing::found;
            }
            SDendaccess(sds);
        }
        return Listing::pastEnd;
    }
    int32 ndatasets = 0, nattrs = 0;
    if (SDfileinfo(fid, &ndatasets, &nattrs) == FAIL) {
        error(KM_HERE, Stream::out, ": cannot count the datasets of file %d\n", fid);
        return Listing::failed;
    }
    for (int32 i = 0; i < ndatasets; ++i) {
        const int32 sds = SDselect(fid, i);
        if (sds == FAIL) {
            continue;
        }
        // The order of the test matters: a coordinate variable fails the first half, so seen is
        // not raised and the numbering has no gaps.
        if (SDiscoordvar(sds) == FALSE && seen++ == index) {
            name = sdsName(sds);
            SDendaccess(sds);
            return Listing::found;
        }
        SDendaccess(sds);
    }
    return Listing::pastEnd;
}

Listing otherContent(int32_t fid, int32_t index, std::string &text) {
    FileRecord *file = recordOf(fid);
    if (file == nullptr) {
        error(KM_HERE, Stream::out, ": no HDF4 file open as %d\n", fid);
        return Listing::failed;
    }
    if (index < 0) {
        // The same answer as for an index beyond the list, given before anything is scanned.
        return Listing::pastEnd;
    }
    const int32 hfid = vgroupInterface(*file);
    if (hfid == FAIL) {
        return Listing::failed;
    }
    // The whole list is built on every call in a fixed order: Vdatas, Vgroup attributes, then
    // dimension scales. Index runs across all three, so with 2 Vdatas and 1 attribute, index 3 is
    // the first scale.
    std::vector<std::string> items;
    // Vdatas that are not the HDF4 library's own (attributes, dimension values, ...).
    for (int32 ref = VSgetid(hfid, -1); ref != FAIL; ref = VSgetid(hfid, ref)) {
        const int32 vd = VSattach(hfid, ref, "r");
        if (vd == FAIL) {
            continue;
        }
        char cls[VSNAMELENMAX + 1] = {}, name[VSNAMELENMAX + 1] = {};
        VSgetclass(vd, cls);
        VSgetname(vd, name);
        // The library's own Vdatas are recognised by their class, not their name.
        if (VSisinternal(cls) == FALSE) {
            items.push_back(std::string("Vdata \"") + name + "\"");
        }
        VSdetach(vd);
    }
    // Attributes of Vgroups.
    for (int32 ref = Vgetid(hfid, -1); ref != FAIL; ref = Vgetid(hfid, ref)) {
        const int32 vg = Vattach(hfid, ref, "r");
        if (vg == FAIL) {
            continue;
        }
        if (Vgisinternal(vg) == FALSE) {
            const intn n = Vnattrs2(vg);
            for (intn i = 0; i < n; ++i) {
                char name[H4_MAX_NC_NAME + 1] = {};
                int32 type = 0, count = 0, size = 0, nfields = 0;
                uint16 refnum = 0;
                Vattrinfo2(vg, i, name, &type, &count, &size, &nfields, &refnum);
                items.push_back(std::string("attribute \"") + name + "\" of group \"" +
                                vgroupName(vg) + "\"");
            }
        }
        Vdetach(vg);
    }
    // Dimension scales and dimension attributes (the SD interface's coordinate variables).
    int32 ndatasets = 0, nattrs = 0;
    if (SDfileinfo(fid, &ndatasets, &nattrs) != FAIL) {
        for (int32 i = 0; i < ndatasets; ++i) {
            const int32 sds = SDselect(fid, i);
            if (sds == FAIL) {
                continue;
            }
            // The opposite of the test in datasetName's scan of the whole file, so there a dataset
            // appears in one of the two listings and not in both.
            if (SDiscoordvar(sds) != FALSE) {
                items.push_back("the scale or attributes of dimension \"" + sdsName(sds) + "\"");
            }
            SDendaccess(sds);
        }
    }
    if (static_cast<size_t>(index) >= items.size()) {
        return Listing::pastEnd;
    }
    text = items[static_cast<size_t>(index)];
    return Listing::found;
}

Listing attrName(const AttrOwner &owner, int32_t index, std::string &name) {
    const bool file = owner.file;
    const int32 fid = owner.fid, sid = owner.sid;
    if (file && isGroup(fid, sid)) {
        return Listing::pastEnd;  // Vgroup attributes are not the library's
    }
    // SDattrinfo takes either a file id or a dataset id, so one call below serves both kinds of
    // owner.
    const int32 object = file ? fid : sid;
    int32 count = 0;
    if (file) {
        int32 ndatasets = 0;
        if (SDfileinfo(fid, &ndatasets, &count) == FAIL) {
            error(KM_HERE, Stream::out, ": cannot count the attributes of file %d\n", fid);
            return Listing::failed;
        }
    } else {
        char dsName[H4_MAX_NC_NAME + 1];
        int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0;
        if (SDgetinfo(sid, dsName, &rank, dims, &type, &count) == FAIL) {
            error(KM_HERE, Stream::out, ": cannot count the attributes of dataset %d\n", sid);
            return Listing::failed;
        }
    }
    // Checked against the count first, so that running off the end is the normal close of a
    // listing and not a reported error.
    if (index < 0 || index >= count) {
        return Listing::pastEnd;
    }
    char attr[H4_MAX_NC_NAME + 1] = {};
    int32 type = 0, values = 0;
    if (SDattrinfo(object, index, attr, &type, &values) == FAIL) {
        error(KM_HERE, Stream::out, ": cannot read attribute %d\n", index);
        return Listing::failed;
    }
    name = attr;
    return Listing::found;
}

namespace {

// use(sds, rank) on the SDS named dsName, selected and described, then let go; FAIL when there
// is no such SDS or it cannot be described, otherwise what use returns (0 or FAIL).
template <class Use>
int32_t withSds(int32_t fid, const char *dsName, Use use) {
    // SDnametoindex gives the first dataset of that name, whereas joinGroup looks for the last.
    const int32 sds = SDselect(fid, SDnametoindex(fid, dsName));
    if (sds == FAIL) {
        return FAIL;
    }
    char name[H4_MAX_NC_NAME + 1];
    int32 r = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    // The result is kept until the dataset has been released, so use can return early without
    // leaking the id. It must not keep sds for later.
    const int32_t status =
        SDgetinfo(sds, name, &r, dims, &type, &nattrs) == FAIL ? FAIL : use(sds, r);
    SDendaccess(sds);
    return status;
}

}  // namespace

// On FAIL the caller's value is left as it was.
int32_t rank(int32_t fid, const char *dsName, int32_t *rank) {
    return withSds(fid, dsName, [&](int32, int32 r) {
        *rank = r;
        return 0;
    });
}

int32_t dimNames(int32_t fid, const char *dsName, std::string names[3]) {
    return withSds(fid, dsName, [&](int32 sds, int32 r) {
        // Fills at most three names and leaves those beyond the rank untouched: rank 2 sets
        // names[0] and names[1] only. If a later dimension fails, the earlier names are already
        // set.
        for (int32 i = 0; i < std::min<int32>(r, 3); ++i) {
            char dim[H4_MAX_NC_NAME + 1] = {};
            int32 size = 0, dtype = 0, dattrs = 0;
            if (SDdiminfo(SDgetdimid(sds, i), dim, &size, &dtype, &dattrs) == FAIL) {
                return FAIL;
            }
            names[i] = dim;
        }
        return 0;
    });
}

int32_t unlimited(int32_t fid, const char *dsName, int32_t flags[3]) {
    return withSds(fid, dsName, [&](int32 sds, int32 r) {
        // Only the first dimension of an SDS can be unlimited.
        for (int32 i = 0; i < std::min<int32>(r, 3); ++i) {
            // An unlimited dataset of rank 2 gives 1 and 0, and flags[2] is not written.
            flags[i] = i == 0 && SDisrecord(sds) == TRUE ? 1 : 0;
        }
        return 0;
    });
}

int32_t chunks(int32_t fid, const char *dsName, int32_t lengths[3]) {
    return withSds(fid, dsName, [&](int32 sds, int32 r) {
        HDF_CHUNK_DEF def;
        std::memset(&def, 0, sizeof def);
        int32 flags = HDF_NONE;
        if (SDgetchunkinfo(sds, &def, &flags) == FAIL) {
            return FAIL;
        }
        // The chunk lengths come first in every member of the definition.
        for (int32 i = 0; i < std::min<int32>(r, 3); ++i) {
            // Tests the bit rather than the whole value, because a chunked and compressed dataset
            // has further bits set. A length of 0 therefore means the dataset is not chunked.
            lengths[i] = (flags & HDF_CHUNK) != 0 ? def.chunk_lengths[i] : 0;
        }
        return 0;
    });
}

}  // namespace km::h4
