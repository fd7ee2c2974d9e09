// The Level-2 layout in HDF4 files: Vgroups opened and created through the library, datasets
// that join them, and the enumeration of Vgroups, datasets and attributes.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

// Each slot holds 80 characters, the same shape as the char[3][80] that getDimNamesDS fills. The
// datasets that use these names have two dimensions, so the third slot stays empty, as the third
// size stays 0.
const char kLineDims[3][80] = {"Number of Scan Lines", "Pixels per Scan Line", ""};

// Collects names by calling with index 0, 1, 2 and so on until a call returns non-zero. That
// return is the only end marker, so a call that fails at index 0 gives the same empty vector as a
// handle with nothing to list.
template <class Call>
std::vector<std::string> names(Call call) {
    std::vector<std::string> all;
    char name[KELMORA_MAX_NAME];
    for (int32_t i = 0; call(i, name, static_cast<int32_t>(sizeof name)) == 0; ++i) {
        all.emplace_back(name);
    }
    return all;
}

std::vector<std::string> groupsOf(dsHandle h) {
    return names([&](int32_t i, char *n, int32_t s) { return groupNameDS(h, i, n, s); });
}
std::vector<std::string> datasetsOf(dsHandle h) {
    return names([&](int32_t i, char *n, int32_t s) { return datasetNameDS(h, i, n, s); });
}
std::vector<std::string> attrsOf(dsHandle h) {
    return names([&](int32_t i, char *n, int32_t s) { return attrNameDS(h, i, n, s); });
}

// The names of the SDS entries of top-level Vgroup vgroupName, read with the V interface.
std::vector<std::string> vgroupDatasets(const std::string &path, const char *vgroupName) {
    std::vector<std::string> out;
    // The file is opened twice because the two HDF4 interfaces each need their own id: fid to walk
    // the Vgroup, sd to turn its entries into dataset names.
    const int32 fid = Hopen(path.c_str(), DFACC_READ, 0);
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    EXPECT_NE(fid, FAIL);
    Vstart(fid);
    const int32 ref = Vfind(fid, vgroupName);
    EXPECT_GT(ref, 0) << vgroupName;
    const int32 vg = Vattach(fid, ref, "r");
    for (int32 i = 0; i < Vntagrefs(vg); ++i) {
        int32 tag = 0, r = 0;
        Vgettagref(vg, i, &tag, &r);
        EXPECT_EQ(tag, DFTAG_NDG);
        // A Vgroup stores reference numbers, while SDselect takes an index, so each reference is
        // converted first. Entries are read in Vgroup order, which lets callers compare the order
        // as well as the names.
        const int32 sds = SDselect(sd, SDreftoindex(sd, r));
        char name[H4_MAX_NC_NAME + 1] = {};
        int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
        SDgetinfo(sds, name, &rank, dims, &type, &nattrs);
        SDendaccess(sds);
        out.emplace_back(name);
    }
    // The Vgroup is detached before Vend, and Vend comes before Hclose, since each step relies on
    // the one after it still being open.
    Vdetach(vg);
    Vend(fid);
    Hclose(fid);
    SDend(sd);
    return out;
}

// A granule written through the library alone; the navigation group is left open for endDS
// to release.
void writeGranule(const std::string &path) {
    // An ASSERT that fails here returns from this function only, not from the calling test, so a
    // test may go on with a partly written file.
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(defineDimDS(h, "Number of Scan Lines", 4), 0);
    ASSERT_EQ(SetChrGA(h, "title", "granule"), 0);
    // Four scan lines of three pixels; the first size agrees with the length just defined for
    // "Number of Scan Lines". The final 0 fills the unused third place.
    const int32_t sizes[3] = {4, 3, 0};
    // A dataset outside every group.
    ASSERT_EQ(createDS(h, 0, "scan_time", sizes, kLineDims), 0);

    // The file is writable and has no such group yet, so this call makes the Vgroup "Geophysical
    // Data". The handle keeps the file's fid and carries the group in sid, and datasets created
    // through it join that group.
    const dsHandle products = openProductsDS(h);
    ASSERT_EQ(products.fid, h.fid);
    ASSERT_NE(products.sid, -1);
    EXPECT_EQ(products.fftype, FF_HDF4);
    ASSERT_EQ(createDS(products, 0, "surface_temperature", sizes, kLineDims), 0);
    ASSERT_EQ(createDS(products, 0, "l2_flags", sizes, kLineDims), 0);
    ASSERT_EQ(createDS(products, 0, "cloud_fraction", sizes, kLineDims), 0);
    const int16_t codes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -32767};
    ASSERT_EQ(writeDS(products, "surface_temperature", codes, 0, 0, 0, 4, 3, 0), 0);
    // Groups of HDF4 files carry no attributes through the library.
    EXPECT_EQ(SetChrGA(products, "kind", "products"), -1);
    const float one = 1;
    EXPECT_EQ(setAttr(products, "kind", DFNT_FLOAT32, 1, &one), -1);
    EXPECT_EQ(closeGroupDS(products), 0);

    const dsHandle nav = openGroupDS(h, "Navigation Data");
    ASSERT_NE(nav.sid, -1);
    // Unlike createDS, which gets only a name and sizes, defineDS is told the type and the rank,
    // here 2.
    ASSERT_EQ(defineDS(nav, "latitude", DFNT_FLOAT32, 2, sizes, kLineDims), 0);
    const float lat[12] = {10, 10.5f, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(writeDS(nav, "latitude", lat, 0, 0, 0, 4, 3, 0), 0);
    ASSERT_EQ(endDS(h), 0);
}

TEST(LayoutHdf4, AGranuleWrittenThroughTheLibraryAlone) {
    TempDir dir;
    const std::string path = dir.file("l2.hdf");
    writeGranule(path);
    EXPECT_EQ(vgroupDatasets(path, "Geophysical Data"),
              (std::vector<std::string>{"surface_temperature", "l2_flags", "cloud_fraction"}));
    // The navigation group was still open when endDS ran, so finding its entry here shows that
    // endDS released it properly.
    EXPECT_EQ(vgroupDatasets(path, "Navigation Data"), std::vector<std::string>{"latitude"});

    char *list = nullptr;
    // Starts at a value that is no HDF type, so a call that left it alone would be noticed.
    int32_t flagsType = -1;
    EXPECT_EQ(getProdlist(path.c_str(), &list, &flagsType), 0);
    // l2_flags is in the group but not in the list; its type comes back through flagsType instead.
    // scan_time and latitude are missing because they lie outside "Geophysical Data".
    EXPECT_STREQ(list, "surface_temperature,cloud_fraction");
    EXPECT_EQ(flagsType, DFNT_INT32);
    // The list is allocated by getProdlist and belongs to the caller.
    std::free(list);

    const dsHandle h = openDS(path.c_str());
    int16_t codes[12] = {};
    const int32_t start[3] = {0, 0, 0}, count[3] = {4, 3, 0};
    ASSERT_EQ(readDS(h, "surface_temperature", start, nullptr, count, codes), 0);
    EXPECT_EQ(codes[1], 2);
    // A handle for one dataset is a copy of the file handle with the dataset id in sid and the
    // file id negated in fid. The negative fid sets it apart from a group handle, which keeps fid
    // positive.
    dsHandle lat = h;
    lat.sid = selectDS(h, "latitude");
    lat.fid = -h.fid;
    EXPECT_EQ(attrsOf(lat), std::vector<std::string>{});  // defineDS: no attributes
    endaccessDS(lat);
    int32_t type = -1;
    EXPECT_EQ(getTypeDS(h, "latitude", &type), 0);
    EXPECT_EQ(type, DFNT_FLOAT32);
    EXPECT_EQ(endDS(h), 0);
}

TEST(LayoutHdf4, EnumeratesVgroupsDatasetsAndAttributes) {
    TempDir dir;
    const std::string path = dir.file("l2.hdf");
    writeGranule(path);
    const dsHandle h = openDS(path.c_str());
    ASSERT_EQ(h.fftype, FF_HDF4);
    // The SD interface's own Vgroups are not the file's groups.
    const std::vector<std::string> groups = {"Geophysical Data", "Navigation Data"};
    EXPECT_EQ(groupsOf(h), groups);
    // The file handle lists datasets in creation order whether or not they are in a group, so
    // scan_time comes first.
    EXPECT_EQ(datasetsOf(h), (std::vector<std::string>{"scan_time", "surface_temperature",
                                                       "l2_flags", "cloud_fraction", "latitude"}));
    EXPECT_EQ(attrsOf(h), std::vector<std::string>{"title"});

    const dsHandle products = openProductsDS(h);  // read-only: the Vgroup is there
    ASSERT_NE(products.fid, -1);
    // Groups are listed for the whole file even through a group handle, whereas datasets are
    // limited to that group's members.
    EXPECT_EQ(groupsOf(products), groups);
    EXPECT_EQ(datasetsOf(products),
              (std::vector<std::string>{"surface_temperature", "l2_flags", "cloud_fraction"}));
    EXPECT_EQ(attrsOf(products), std::vector<std::string>{});
    dsHandle sst = h;
    sst.sid = selectDS(h, "surface_temperature");
    sst.fid = -h.fid;
    const std::vector<std::string> sstAttrs = attrsOf(sst);
    // Created with createDS, this dataset has attributes, unlike latitude from defineDS. at()
    // throws on an empty list, so a missing attribute fails the test instead of reading out of
    // bounds.
    EXPECT_EQ(sstAttrs.at(0), "long_name");
    endaccessDS(sst);

    int32_t rank = -1;
    EXPECT_EQ(getRankDS(products, "surface_temperature", &rank), 0);
    EXPECT_EQ(rank, 2);
    char dims[3][80];
    // Filled with a non-zero character so that the empty dims[2] below proves the unused slot was
    // written, not merely left at zero.
    std::memset(dims, 'x', sizeof dims);
    EXPECT_EQ(getDimNamesDS(h, "latitude", dims), 0);
    EXPECT_STREQ(dims[0], "Number of Scan Lines");
    EXPECT_STREQ(dims[1], "Pixels per Scan Line");
    EXPECT_STREQ(dims[2], "");

    const auto r = runInChild([&] {
        char name[KELMORA_MAX_NAME] = "untouched";
        int32_t rank2 = 0;
        char d[3][80];
        // The indices are one past the end or negative: two groups make 2 too high, three products
        // make 3 too high, one attribute makes 1 too high. The calls may run in any order, which
        // is harmless because none may change name.
        std::printf("%d %d %d %d %d %d %s\n", groupNameDS(h, 2, name, sizeof name),
                    datasetNameDS(products, 3, name, sizeof name),
                    datasetNameDS(h, -1, name, sizeof name), attrNameDS(h, 1, name, sizeof name),
                    getRankDS(h, "none", &rank2), getDimNamesDS(h, "none", d), name);
    });
    EXPECT_EQ(r.out, "-1 -1 -1 -1 -1 -1 untouched\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(closeGroupDS(products), 0);
    EXPECT_EQ(endDS(h), 0);
}

TEST(LayoutHdf4, DefineDsMakesUnlimitedAndUnnamedDimensions) {
    TempDir dir;
    const std::string path = dir.file("v.hdf");
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    const int32_t growing[3] = {0, 3, 0};  // the first dimension unlimited
    const char names[3][80] = {"records", "", ""};
    ASSERT_EQ(defineDS(h, "series", DFNT_INT16, 2, growing, names), 0);
    const int16_t rows[6] = {1, 2, 3, 4, 5, 6};
    // Writing two rows of three extends the unlimited dimension from 0 to 2 records.
    ASSERT_EQ(writeDS(h, "series", rows, 0, 0, 0, 2, 3, 0), 0);
    const int32_t one[3] = {4, 0, 0};
    // Null for the names leaves the dimension unnamed; with rank 1 only the first size counts.
    ASSERT_EQ(defineDS(h, "plain", DFNT_UINT8, 1, one, nullptr), 0);
    ASSERT_EQ(endDS(h), 0);

    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    const int32 sds = SDselect(sd, SDnametoindex(sd, "series"));
    EXPECT_EQ(SDisrecord(sds), TRUE);
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = -1;
    ASSERT_EQ(SDgetinfo(sds, name, &rank, dims, &type, &nattrs), SUCCEED);
    EXPECT_EQ(rank, 2);
    EXPECT_EQ(dims[0], 2);  // the records written
    EXPECT_EQ(dims[1], 3);
    EXPECT_EQ(nattrs, 0);
    SDendaccess(sds);
    SDend(sd);

    const dsHandle back = openDS(path.c_str());
    char dimNames[3][80];
    ASSERT_EQ(getDimNamesDS(back, "series", dimNames), 0);
    EXPECT_STREQ(dimNames[0], "records");
    EXPECT_STREQ(dimNames[1], "fakeDim1");  // the HDF4 library's own name
    ASSERT_EQ(getDimNamesDS(back, "plain", dimNames), 0);
    // The slot held "fakeDim1" from the call before, so an empty string shows that slots beyond
    // the rank are cleared.
    EXPECT_STREQ(dimNames[1], "");
    EXPECT_EQ(endDS(back), 0);
}

// A Vgroup that also holds a Vdata and a nested Vgroup, beside SDSs one of which carries a
// dimension scale: the datasets of the file and of the Vgroup are the SDSs alone.
void writeMixedVgroup(const std::string &path) {
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    int32 dims[1] = {3};
    const int32 a = SDcreate(sd, "a", DFNT_FLOAT32, 1, dims);
    float scale[3] = {1, 2, 3};
    SDsetdimname(SDgetdimid(a, 0), "x");
    // HDF4 keeps a dimension scale as an SDS of its own, so the file now holds an extra SDS named
    // "x" that an enumeration has to pass over.
    ASSERT_NE(SDsetdimscale(SDgetdimid(a, 0), 3, DFNT_FLOAT32, scale), FAIL);
    // The reference number is what the Vgroup will store, and it has to be fetched while the
    // dataset id is still open.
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
    // A reference of -1 asks for a new Vdata. Its field must be defined and then selected before
    // records can be written.
    const int32 vdata = VSattach(fid, -1, "w");
    VSsetname(vdata, "table");
    VSfdefine(vdata, "v", DFNT_INT32, 1);
    VSsetfields(vdata, "v");
    int32 rows[2] = {1, 2};
    VSwrite(vdata, reinterpret_cast<const uint8 *>(rows), 2, FULL_INTERLACE);
    const int32 vdataRef = VSQueryref(vdata);
    VSdetach(vdata);
    const int32 inner = Vattach(fid, -1, "w");
    Vsetname(inner, "inner");
    const int32 innerRef = VQueryref(inner);
    const int32 vg = Vattach(fid, -1, "w");
    Vsetname(vg, "Geophysical Data");
    // The other entries sit between the SDSs: positions 0, 2 and 4 are datasets, 1 is the Vdata
    // and 3 the nested Vgroup. Dataset index 1 must therefore lead to entry 2, so position in the
    // Vgroup cannot serve as the dataset index.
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

TEST(LayoutHdf4, OtherEntriesAndDimensionScalesAreNoDatasets) {
    TempDir dir;
    const std::string path = dir.file("mixed.hdf");
    writeMixedVgroup(path);
    const dsHandle h = openDS(path.c_str());
    EXPECT_EQ(datasetsOf(h), (std::vector<std::string>{"a", "l2_flags", "b"}));
    // The nested Vgroup is inside another one: not a group below the root.
    EXPECT_EQ(groupsOf(h), std::vector<std::string>{"Geophysical Data"});
    const dsHandle products = openProductsDS(h);
    EXPECT_EQ(datasetsOf(products), (std::vector<std::string>{"a", "l2_flags", "b"}));
    // The products group is still open and is left to endDS.
    EXPECT_EQ(endDS(h), 0);

    // The product list skips the Vdata and the Vgroup as well.
    char *list = nullptr;
    int32_t flagsType = -1;
    EXPECT_EQ(getProdlist(path.c_str(), &list, &flagsType), 0);
    EXPECT_STREQ(list, "a,b");
    EXPECT_EQ(flagsType, DFNT_INT32);
    std::free(list);
}

TEST(LayoutHdf4, FailuresAreReportedAndReturned) {
    TempDir dir;
    const std::string path = dir.file("l2.hdf");
    writeGranule(path);
    const std::string fresh = dir.file("fresh.hdf");
    // Runs in a child process because the last call ends the process, and so that the messages can
    // be captured.
    const auto r = runInChild([&] {
        const dsHandle ro = openDS(path.c_str());
        const dsHandle w = startDS(fresh.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        std::printf("missing group on a read-only file => %d\n", openGroupDS(ro, "nothing").fid);
        std::printf("no group name => %d\n", openGroupDS(w, nullptr).fid);
        std::printf("no open file => %d\n",
                    openGroupDS(dsHandle{123456, -1, FF_HDF4, 0}, "Geophysical Data").fid);
        std::printf("negative length => %d\n", defineDimDS(w, "x", -1));
        std::printf("rank 4 => %d\n", defineDS(w, "v", DFNT_FLOAT32, 4, nullptr, nullptr));
        std::printf("bad type => %d\n", defineDS(w, "v", 12345, 0, nullptr, nullptr));
        const dsHandle g = openGroupDS(w, "g");
        closeGroupDS(g);
        // g is a plain value that closeGroupDS cannot reset, so it still carries the old group id;
        // the second close must find that the id is no longer open.
        std::printf("closed twice => %d\n", closeGroupDS(g));
        // The sid is a valid id, but of a dataset in the other file, so it must not be taken for a
        // group.
        std::printf("a dataset id, no group => %d\n",
                    closeGroupDS(dsHandle{w.fid, selectDS(ro, "latitude"), FF_HDF4, 0}));
        std::printf("unknown format => ");
        // Flushed first because the next call does not return.
        std::fflush(stdout);
        closeGroupDS(dsHandle{w.fid, -1, 7, 0});
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);  // the unknown format ends the process
    // One entry per call, in call order; neighbouring literals without a comma join into one. The
    // message precedes the "=>" line because the call runs before its printf prints. \d+ stands
    // for source line numbers and ids, which may vary.
    const char *expected[] = {
        "-E- h4_layout.cpp \\d+: no group nothing in .*l2.hdf\n"
        "missing group on a read-only file => -1\n",
        "-E- h4_layout.cpp \\d+: no group name given\nno group name => -1\n",
        "-E- h4_layout.cpp \\d+: no HDF4 file open as 123456 for Geophysical Data\n"
        "no open file => -1\n",
        "-E- h4_layout.cpp \\d+: no dimension of length -1 for x\nnegative length => -1\n",
        "-E- h4_layout.cpp \\d+: no dataset of rank 4 for v\nrank 4 => -1\n",
        "-E- h4_layout.cpp \\d+: cannot create dataset v\nbad type => -1\n",
        "-E- h4_layout.cpp \\d+: no open group \\d+ in file \\d+\nclosed twice => -1\n",
        "-E- h4_layout.cpp \\d+: no open group \\d+ in file \\d+\na dataset id, no group => -1\n",
        "unknown format => -E- api_layout.cpp \\d+ fftype not defined\n",
    };
    std::string pattern;
    for (const char *e : expected) {
        pattern += e;
    }
    // regex_match has to cover the whole output, so an extra or missing message fails the test
    // too.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern))) << r.out;
}

}  // namespace
