// Test support: HDF4 files made and read through the HDF4 library's own SD and V interfaces,
// behind the format-neutral declarations of formats.h.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "formats.h"

namespace kmtest::h4 {

// formats.h spells these values out as plain numbers because it cannot include the HDF4 header.
// Here, where both are visible, a number that differs from the library's stops the build.
static_assert(kFail == FAIL);
static_assert(kMaxName == H4_MAX_NC_NAME);
static_assert(kUchar8 == DFNT_UCHAR8 && kInt64 == DFNT_INT64);
static_assert(kTypes.chr == DFNT_CHAR8 && kTypes.int8 == DFNT_INT8 && kTypes.uint8 == DFNT_UINT8 &&
              kTypes.int16 == DFNT_INT16 && kTypes.uint16 == DFNT_UINT16 &&
              kTypes.int32 == DFNT_INT32 && kTypes.uint32 == DFNT_UINT32 &&
              kTypes.float32 == DFNT_FLOAT32 && kTypes.float64 == DFNT_FLOAT64);

bool isHdf(const std::string &path) { return Hishdf(path.c_str()) == TRUE; }

namespace {

// A new file path with rank-1 dataset "v" of type and length, whose attributes fill writes
// through the SD interface ids of the file and of the dataset.
void writeWithDataset(const std::string &path, int32 type, int32 length,
                      const std::function<void(int32 sd, int32 v)> &fill) {
    // The ids are released in the reverse of the order they were obtained, the dataset before its
    // file. An ASSERT that fails inside fill returns from the lambda alone, so the closing calls
    // below still run.
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    ASSERT_NE(sd, FAIL);
    int32 dims[1] = {length};
    const int32 v = SDcreate(sd, "v", type, 1, dims);
    ASSERT_NE(v, FAIL);
    fill(sd, v);
    ASSERT_EQ(SDendaccess(v), SUCCEED);
    ASSERT_EQ(SDend(sd), SUCCEED);
}

}  // namespace

void writeAttrFile(const std::string &path, size_t longText) {
    writeWithDataset(path, DFNT_INT16, 3, [&](int32 sd, int32 v) {
        const int32 numbers[] = {7, 8};
        const float scale = 0.5f;
        const std::string text(longText, 'a');
        // Counts are characters without the terminating NUL: 5 for "hello", 9 for "var title". A
        // reader therefore gets back exactly that many bytes.
        ASSERT_EQ(SDsetattr(sd, "title", DFNT_CHAR8, 5, "hello"), SUCCEED);
        ASSERT_EQ(SDsetattr(sd, "numbers", DFNT_INT32, 2, numbers), SUCCEED);
        // One value: the SD interface keeps only the first of several unsigned characters.
        ASSERT_EQ(SDsetattr(sd, "bytes", DFNT_UCHAR8, 1, "x"), SUCCEED);
        ASSERT_EQ(SDsetattr(sd, "long", DFNT_CHAR8, static_cast<int32>(longText), text.c_str()),
                  SUCCEED);
        ASSERT_EQ(SDsetattr(v, "title", DFNT_CHAR8, 9, "var title"), SUCCEED);
        ASSERT_EQ(SDsetattr(v, "scale", DFNT_FLOAT32, 1, &scale), SUCCEED);
    });
}

void writeManyAttrs(const std::string &path, int n) {
    writeWithDataset(path, DFNT_INT32, 1, [&](int32 sd, int32 v) {
        // Each attribute holds its own index, so a2 has the value 2 on both the file and the
        // dataset, and a mix-up between attributes shows in the value. With n of 0 the file has
        // "v" and no attributes.
        for (int32 i = 0; i < n; ++i) {
            const std::string name = "a" + std::to_string(i);
            ASSERT_EQ(SDsetattr(sd, name.c_str(), DFNT_INT32, 1, &i), SUCCEED);
            ASSERT_EQ(SDsetattr(v, name.c_str(), DFNT_INT32, 1, &i), SUCCEED);
        }
    });
}

std::optional<StoredAttr> storedAttr(const std::string &path, const char *dataset,
                                     const char *name) {
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    EXPECT_NE(sd, FAIL) << path;
    // The SD attribute calls take a file id or a dataset id alike, so with no dataset given the
    // file id itself serves as the object and the rest of the function is the same for both.
    const int32 object = dataset != nullptr ? SDselect(sd, SDnametoindex(sd, dataset)) : sd;
    EXPECT_NE(object, FAIL) << dataset;
    std::optional<StoredAttr> s;
    // A missing attribute is an ordinary answer here: the optional stays empty and no expectation
    // fails. Once the attribute has been found, failing to describe or read it does fail the test.
    if (const int32 index = SDfindattr(object, name); index != FAIL) {
        s.emplace();
        char found[H4_MAX_NC_NAME + 1];
        EXPECT_EQ(SDattrinfo(object, index, found, &s->type, &s->count), SUCCEED) << name;
        // The count is in values, the buffer in bytes: two int32 values need 2 * 4 = 8 bytes. It
        // must be sized before SDreadattr, which writes the whole attribute into it.
        s->bytes.resize(static_cast<size_t>(s->count * DFKNTsize(s->type)));
        EXPECT_EQ(SDreadattr(object, index, s->bytes.data()), SUCCEED) << name;
    }
    // Only a selected dataset has an access id to end; without one, object is the file id, which
    // SDend releases.
    if (dataset != nullptr) {
        SDendaccess(object);
    }
    SDend(sd);
    return s;
}

int32_t selectSds(int32_t fid, const char *name) { return SDselect(fid, SDnametoindex(fid, name)); }

int32_t endAccess(int32_t sds) { return SDendaccess(sds); }

int32_t createSds(int32_t fid, const char *name, int32_t type, int32_t length) {
    int32 dims[1] = {length};
    return SDcreate(fid, name, type, 1, dims);
}

// The counts are thrown away; only the status matters, which tells whether fid is still a usable
// SD interface id.
bool answersFileInfo(int32_t fid) {
    int32 ndatasets = -1, nattrs = -1;
    return SDfileinfo(fid, &ndatasets, &nattrs) == SUCCEED;
}

// The datasets are created in the reverse of the Vgroup's order, so that only the Vgroup
// gives the listed order.
void writeLevel2(const std::string &path, const std::vector<Entry> &entries, const char *vgroupName,
                 const std::vector<int32_t> &strayRefs) {
    // The file is opened twice: sd creates the datasets, while fid serves the V interface, which
    // builds the Vgroup. SDstart comes first because it creates the file that Hopen then opens for
    // writing.
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    ASSERT_NE(sd, FAIL);
    const int32 fid = Hopen(path.c_str(), DFACC_WRITE, 0);
    ASSERT_NE(fid, FAIL);
    int32 dims[1] = {2};
    const auto create = [&](const Entry &e) {
        const int32 sds = SDcreate(sd, e.name.c_str(), e.type, 1, dims);
        EXPECT_NE(sds, FAIL) << e.name;
        // A Vgroup names its members by tag and reference, not by SDS id, so the reference is
        // taken here, while the id is still valid, before SDendaccess.
        const int32 ref = SDidtoref(sds);
        SDendaccess(sds);
        return ref;
    };
    // This dataset's reference is not kept, so it never enters the Vgroup.
    create({"longitude", DFNT_FLOAT32});
    std::vector<int32> refs(entries.size());
    // Testing before decrementing lets the unsigned index reach 0 without wrapping: three entries
    // are created as 2, 1, 0, and an empty list creates none. Storing at refs[i] keeps the
    // references in the caller's order.
    for (size_t i = entries.size(); i-- > 0;) {
        refs[i] = create(entries[i]);
    }
    ASSERT_NE(Vstart(fid), FAIL);
    if (vgroupName != nullptr) {
        const int32 vg = Vattach(fid, -1, "w");
        ASSERT_NE(vg, FAIL);
        EXPECT_NE(Vsetname(vg, vgroupName), FAIL);
        for (const int32 ref : refs) {
            EXPECT_NE(Vaddtagref(vg, DFTAG_NDG, ref), FAIL);
        }
        // Stray references follow the real ones, so a reader going through the Vgroup in order
        // meets every valid entry first.
        for (const int32 ref : strayRefs) {
            EXPECT_NE(Vaddtagref(vg, DFTAG_NDG, ref), FAIL);
        }
        // The Vgroup is detached before Vend closes the V interface, and Vend comes before Hclose
        // gives up the file id it was started on.
        Vdetach(vg);
    }
    Vend(fid);
    EXPECT_EQ(SDend(sd), SUCCEED);
    EXPECT_EQ(Hclose(fid), SUCCEED);
}

std::vector<UnreadableFile> unreadableFiles(const TempDir &dir) {
    // Nothing is written yet: each record carries a captureless lambda that the caller runs on its
    // path to make the file. The expected messages contain the full path, so they hold only for
    // files made in this dir.
    std::vector<UnreadableFile> files = {
        // The HDF4 signature and nothing else: Hishdf takes it, Hopen cannot read it.
        {"signature only", dir.file("sig.hdf"),
         [](const std::string &p) {
             writeFile(p, "\x0e\x03\x13\x01");
             EXPECT_TRUE(isHdf(p));
         },
         1, "\n" + dir.file("sig.hdf") + " not found or is corrupt.\n"},
        // A dataset group whose dimension record is missing: Hopen opens the file, SDstart
        // refuses it, and keeps it open inside the HDF4 library ("There are still active
        // AIDs"), where nothing of the public interface can close it.
        {"dataset group without its dimension record", dir.file("ndg.hdf"),
         [](const std::string &p) {
             const int32 fid = Hopen(p.c_str(), DFACC_CREATE, 0);
             ASSERT_NE(fid, FAIL);
             // A group element lists its members as a 16-bit tag and a 16-bit reference, high byte
             // first. This one points to DFTAG_SDD with reference 1, and no such element is
             // written to the file.
             const uint8 ndg[4] = {DFTAG_SDD >> 8, DFTAG_SDD & 0xff, 0, 1};
             ASSERT_NE(Hputelement(fid, DFTAG_NDG, 1, ndg, sizeof ndg), FAIL);
             ASSERT_EQ(Hclose(fid), SUCCEED);
             EXPECT_TRUE(isHdf(p));
         },
         255, "Error opening (SDstart) " + dir.file("ndg.hdf") + "\n", 1},
        {"an entry that names no dataset", dir.file("stray.hdf"),
         [](const std::string &p) {
             // The valid entry "a" comes before the stray one, so a reader must get past a good
             // dataset to meet the failure. The number 999 also appears in the expected message
             // below; change both together.
             writeLevel2(p, {{"a", DFNT_FLOAT32}}, "Geophysical Data", {999});
             EXPECT_TRUE(isHdf(p));
         },
         255, "Error accessing SDS (reference #: 999) in: " + dir.file("stray.hdf") + " .\n"},
    };
    return files;
}

void writeMixedVgroup(const std::string &path) {
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    int32 dims[1] = {3};
    const int32 a = SDcreate(sd, "a", DFNT_FLOAT32, 1, dims);
    float scale[3] = {1, 2, 3};
    // The dimension is named before its scale is set, because the library keeps a scale in a
    // coordinate variable that bears the dimension's name. That makes "x" a further SDS in the
    // file, one that the Vgroup does not list.
    SDsetdimname(SDgetdimid(a, 0), "x");
    ASSERT_NE(SDsetdimscale(SDgetdimid(a, 0), 3, DFNT_FLOAT32, scale), FAIL);
    const int32 aRef = SDidtoref(a);
    SDendaccess(a);
    const int32 l2 = SDcreate(sd, "l2_flags", DFNT_INT32, 1, dims);
    const int32 l2Ref = SDidtoref(l2);
    SDendaccess(l2);
    const int32 b = SDcreate(sd, "b", DFNT_INT16, 1, dims);
    const int32 bRef = SDidtoref(b);
    SDendaccess(b);
    const int32 fid = Hopen(path.c_str(), DFACC_WRITE, 0);
    Vstart(fid);
    const int32 vdata = VSattach(fid, -1, "w");
    VSsetname(vdata, "table");
    VSfdefine(vdata, "v", DFNT_INT32, 1);
    VSsetfields(vdata, "v");
    // Two records of the single int32 field "v", matching the 2 passed to VSwrite; the field has
    // to be defined and selected before the write.
    int32 rows[2] = {1, 2};
    VSwrite(vdata, reinterpret_cast<const uint8 *>(rows), 2, FULL_INTERLACE);
    const int32 vdataRef = VSQueryref(vdata);
    VSdetach(vdata);
    const int32 inner = Vattach(fid, -1, "w");
    Vsetname(inner, "inner");
    const int32 innerRef = VQueryref(inner);
    const int32 vg = Vattach(fid, -1, "w");
    Vsetname(vg, "Geophysical Data");
    // The order of these calls is the order of the entries: the datasets land at positions 0, 2
    // and 4, with the Vdata at 1 and the nested Vgroup at 3. Code that takes an entry's position
    // for a dataset's number goes wrong on this file.
    Vaddtagref(vg, DFTAG_NDG, aRef);
    Vaddtagref(vg, DFTAG_VH, vdataRef);
    Vaddtagref(vg, DFTAG_NDG, l2Ref);
    Vaddtagref(vg, DFTAG_VG, innerRef);
    Vaddtagref(vg, DFTAG_NDG, bRef);
    Vdetach(inner);
    Vdetach(vg);
    Vend(fid);
    Hclose(fid);
    ASSERT_EQ(SDend(sd), SUCCEED);
}

std::vector<std::string> vgroupDatasets(const std::string &path, const char *vgroupName) {
    std::vector<std::string> out;
    const int32 fid = Hopen(path.c_str(), DFACC_READ, 0);
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    EXPECT_NE(fid, FAIL);
    Vstart(fid);
    // Vfind gives 0 when no Vgroup has the name, hence the expectation of a reference above 0.
    const int32 ref = Vfind(fid, vgroupName);
    EXPECT_GT(ref, 0) << vgroupName;
    const int32 vg = Vattach(fid, ref, "r");
    for (int32 i = 0; i < Vntagrefs(vg); ++i) {
        int32 tag = 0, r = 0;
        Vgettagref(vg, i, &tag, &r);
        // Every member must be a dataset, so this helper suits files such as writeLevel2 makes
        // without stray references; the Vdata and nested Vgroup of writeMixedVgroup would fail
        // here.
        EXPECT_EQ(tag, DFTAG_NDG);
        // The way back from a Vgroup entry to a dataset: the reference gives an index in the SD
        // interface, and the index gives an id to select.
        const int32 sds = SDselect(sd, SDreftoindex(sd, r));
        char name[H4_MAX_NC_NAME + 1] = {};
        int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
        SDgetinfo(sds, name, &rank, dims, &type, &nattrs);
        SDendaccess(sds);
        out.emplace_back(name);
    }
    Vdetach(vg);
    Vend(fid);
    Hclose(fid);
    SDend(sd);
    return out;
}

SdsInfo sdsInfo(const std::string &path, const char *name) {
    SdsInfo info;
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    const int32 sds = SDselect(sd, SDnametoindex(sd, name));
    // True when the dataset's first dimension is unlimited.
    info.isRecord = SDisrecord(sds) == TRUE;
    char found[H4_MAX_NC_NAME + 1];
    int32 dims[H4_MAX_VAR_DIMS], type = 0;
    EXPECT_EQ(SDgetinfo(sds, found, &info.rank, dims, &type, &info.nattrs), SUCCEED) << name;
    // SDgetinfo fills only the first rank elements of dims, so only those are copied. The lower
    // bound of 0 keeps a negative rank from forming a reversed range and leaves the list empty
    // instead.
    info.dims.assign(dims, dims + std::max<int32>(info.rank, 0));
    SDendaccess(sds);
    SDend(sd);
    return info;
}

}  // namespace kmtest::h4
