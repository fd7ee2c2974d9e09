// The Level-2 layout in HDF4 and netCDF-4 files: groups (Vgroups in HDF4) opened and created
// through the library, datasets that join them, dimensions, attribute-less datasets, and the
// enumeration of groups, datasets and attributes; then the storage type names of both formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "formats.h"
#include "harness.h"
#include "kelmora.h"

namespace {

namespace h4 = kmtest::h4;
namespace nc = kmtest::nc;
using kmtest::runInChild;
using kmtest::TempDir;
using Names = std::vector<std::string>;

// Every name an enumeration call gives for indices 0, 1, ... until it answers -1.
template <class Call>
Names names(Call call) {
    Names all;
    char name[KELMORA_MAX_NAME];
    // The loop ends at the first result other than 0. A call that fails at index 0 therefore gives
    // an empty list, just as an object without entries does.
    for (int32_t i = 0; call(i, name, static_cast<int32_t>(sizeof name)) == 0; ++i) {
        all.emplace_back(name);
    }
    return all;
}

Names groupsOf(dsHandle h) {
    return names([&](int32_t i, char *n, int32_t s) { return groupNameDS(h, i, n, s); });
}
Names datasetsOf(dsHandle h) {
    return names([&](int32_t i, char *n, int32_t s) { return datasetNameDS(h, i, n, s); });
}
// The handle decides whose attributes are listed: the file's or a group's as it is, a dataset's
// when sid comes from selectDS and fid is negated.
Names attrsOf(dsHandle h) {
    return names([&](int32_t i, char *n, int32_t s) { return attrNameDS(h, i, n, s); });
}

// The product list of path and the storage type of its flags.
void expectProducts(const std::string &path, const char *products, int32_t flagsType) {
    // getProdlist hands over a string that the caller releases with free. If it fails and leaves
    // the pointer null, EXPECT_STREQ reports a mismatch and free accepts the null.
    char *list = nullptr;
    int32_t type = -1;
    EXPECT_EQ(getProdlist(path.c_str(), &list, &type), 0);
    EXPECT_STREQ(list, products);
    EXPECT_EQ(type, flagsType);
    std::free(list);
}

// ---- the granules ---------------------------------------------------------------------------

const char kHdf4LineDims[3][80] = {"Number of Scan Lines", "Pixels per Scan Line", ""};

// An HDF4 granule written through the library alone; the navigation group is left open for
// endDS to release.
void writeHdf4Granule(const std::string &path) {
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(defineDimDS(h, "Number of Scan Lines", 4), 0);
    ASSERT_EQ(SetChrGA(h, "title", "granule"), 0);
    // The entries follow the dimensions in order, and the 0 stands in the unused third place
    // because the datasets here have rank 2.
    const int32_t sizes[3] = {4, 3, 0};
    // A dataset outside every group.
    ASSERT_EQ(createDS(h, 0, "scan_time", sizes, kHdf4LineDims), 0);

    const dsHandle products = openProductsDS(h);
    // An HDF4 group handle keeps the fid of the file and carries the group in sid. In netCDF files
    // it is the other way round: the group has its own fid and sid stays -1.
    ASSERT_EQ(products.fid, h.fid);
    ASSERT_NE(products.sid, -1);
    EXPECT_EQ(products.fftype, FF_HDF4);
    ASSERT_EQ(createDS(products, 0, "surface_temperature", sizes, kHdf4LineDims), 0);
    ASSERT_EQ(createDS(products, 0, "l2_flags", sizes, kHdf4LineDims), 0);
    ASSERT_EQ(createDS(products, 0, "cloud_fraction", sizes, kHdf4LineDims), 0);
    // Twelve codes fill the 4 by 3 dataset line by line. The last is the short marker, which the
    // netCDF granule uses as well.
    const int16_t codes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -32767};
    ASSERT_EQ(writeDS(products, "surface_temperature", codes, 0, 0, 0, 4, 3, 0), 0);
    // Groups of HDF4 files carry no attributes through the library.
    EXPECT_EQ(SetChrGA(products, "kind", "products"), -1);
    const float one = 1;
    EXPECT_EQ(setAttr(products, "kind", h4::kTypes.float32, 1, &one), -1);
    EXPECT_EQ(closeGroupDS(products), 0);

    const dsHandle nav = openGroupDS(h, "Navigation Data");
    ASSERT_NE(nav.sid, -1);
    // defineDS takes type and rank from the caller, whereas createDS above is given just a name
    // and sizes.
    ASSERT_EQ(defineDS(nav, "latitude", h4::kTypes.float32, 2, sizes, kHdf4LineDims), 0);
    const float lat[12] = {10, 10.5f, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(writeDS(nav, "latitude", lat, 0, 0, 0, 4, 3, 0), 0);
    // Ends access through the file's handle while nav is still open, so endDS has to let go of the
    // group itself.
    ASSERT_EQ(endDS(h), 0);
}

// These names are spelled with spaces, but the dimensions are defined with underscores. The
// library matches "number of lines" to number_of_lines, and a dataset can be created only after
// its dimensions exist.
const char kNetcdfLineDims[3][80] = {"number of lines", "pixels per line", ""};

// A netCDF granule written through the library alone: dimensions, the product container with
// two products (one packed, the flags), a navigation group with float latitude, attributes on
// the file and on a group.
void writeNetcdfGranule(const std::string &path) {
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 5);
    ASSERT_NE(h.fid, -1);
    ASSERT_EQ(defineDimDS(h, "number_of_lines", 4), 0);
    ASSERT_EQ(defineDimDS(h, "pixels_per_line", 3), 0);
    ASSERT_EQ(defineDimDS(h, "number_of_lines", 4), 0);  // the same again is no failure
    ASSERT_EQ(defineDimDS(h, "records", 0), 0);          // unlimited
    ASSERT_EQ(defineDimDS(h, "records", 0), 0);
    ASSERT_EQ(SetChrGA(h, "title", "granule"), 0);

    const dsHandle products = openProductsDS(h);
    ASSERT_GT(products.fid, 0);
    // A netCDF group has an id of its own, which the handle carries in fid. It inherits the
    // compression level 5, so datasets made through it are deflated like those of the file.
    EXPECT_NE(products.fid, h.fid);
    EXPECT_EQ(products.sid, -1);
    EXPECT_EQ(products.fftype, FF_NCDF4);
    EXPECT_EQ(products.deflate, 5);
    const int32_t sizes[3] = {4, 3, 0};
    ASSERT_EQ(createDS(products, 0, "surface_temperature", sizes, kNetcdfLineDims), 0);
    ASSERT_EQ(createDS(products, 0, "l2_flags", sizes, kNetcdfLineDims), 0);
    const int16_t codes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -32767};
    ASSERT_EQ(writeDS(products, "surface_temperature", codes, 0, 0, 0, 4, 3, 0), 0);
    // Succeeds here, unlike on an HDF4 group, which is why the expected product attributes differ
    // between the two formats.
    ASSERT_EQ(SetChrGA(products, "kind", "products"), 0);
    EXPECT_EQ(closeGroupDS(products), 0);

    const dsHandle nav = openGroupDS(h, "navigation_data");
    ASSERT_GT(nav.fid, 0);
    ASSERT_EQ(defineDS(nav, "latitude", nc::kTypes.float32, 2, sizes, kNetcdfLineDims), 0);
    const float lat[12] = {10, 10.5f, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(writeDS(nav, "latitude", lat, 0, 0, 0, 4, 3, 0), 0);
    // A group handle opened again, from a group handle, addresses the same group.
    const dsHandle again = openGroupDS(nav, "navigation_data");
    EXPECT_EQ(again.fid, nav.fid);
    // Neither nav nor its second handle is closed before this. Closing the file is enough for
    // both.
    ASSERT_EQ(endDS(h), 0);
}

// ---- both formats ---------------------------------------------------------------------------

// A call made with the handles of the file and of its product container and a name buffer.
using Probe = std::function<int32_t(dsHandle h, dsHandle products, char *name, int32_t size)>;

// What the layout tests know of a format and of its granule.
struct LayoutFormat {
    const kmtest::Format *format;
    // Writes a fresh granule at the path. The lists below describe exactly what it contains, so
    // both must be changed together.
    void (*writeGranule)(const std::string &path);
    Names groups;           // below the root, in order
    Names rootDatasets;     // what datasetNameDS gives for the file
    Names productDatasets;  // and for the product container
    Names productAttrs;
    // The first attributes of a product created from the table, and how many it has at least.
    Names productAttrsStart;
    // A lower bound, because the table may give a product more attributes than the names listed
    // above. It must not be less than the length of that list, which the test indexes after
    // checking this bound.
    size_t productAttrsAtLeast;
    bool viaProducts;    // a product is selected and shaped through the container's handle
    // HDF4 uses latitude and netCDF surface_temperature. The name must be reachable from the
    // handle that viaProducts selects.
    const char *shaped;  // the dataset whose dimension names are asked
    Names dimNames;
    std::vector<Probe> ownSilentFailures;  // calls that give -1 without a word, beyond the common
};

// Found by GoogleTest when it prints a parameter. Without it the struct would be shown as raw
// bytes.
void PrintTo(const LayoutFormat &f, std::ostream *os) { *os << f.format->name; }

const LayoutFormat kHdf4Layout{
    &kmtest::kHdf4,
    writeHdf4Granule,
    // The SD interface's own Vgroups are not the file's groups.
    {"Geophysical Data", "Navigation Data"},
    {"scan_time", "surface_temperature", "l2_flags", "cloud_fraction", "latitude"},
    {"surface_temperature", "l2_flags", "cloud_fraction"},
    {},
    {"long_name"},
    1,
    false,
    "latitude",
    {"Number of Scan Lines", "Pixels per Scan Line"},
    {
        [](dsHandle h, dsHandle, char *, int32_t) {
            // In HDF4 files asking for a missing dataset's rank or dimension names gives -1 in
            // silence. The netCDF side prints a message and returns the netCDF error code, so its
            // list of such calls is empty.
            int32_t rank = 0;
            return getRankDS(h, "none", &rank);
        },
        [](dsHandle h, dsHandle, char *, int32_t) {
            char dims[3][80];
            return getDimNamesDS(h, "none", dims);
        },
    },
};

const LayoutFormat kNetcdfLayout{
    &kmtest::kNetcdf,
    writeNetcdfGranule,
    {"geophysical_data", "navigation_data"},
    {},
    {"surface_temperature", "l2_flags"},
    {"kind"},
    {"long_name", "scale_factor"},
    3,
    true,
    "surface_temperature",
    {"number_of_lines", "pixels_per_line"},
    {},
};

// Each test gets its own directory and its own granule. The members are initialised in the order
// they are declared, and path needs both the format and the directory, so it has to stay last.
class Layout : public ::testing::TestWithParam<LayoutFormat> {
  protected:
    // If an ASSERT fails while the granule is being written, GoogleTest counts it as a fatal
    // failure of SetUp and does not run the test body.
    void SetUp() override { f.writeGranule(path); }

    const LayoutFormat &f = GetParam();
    TempDir dir;
    std::string path = dir.file("l2" + std::string(f.format->extension));
};

TEST_P(Layout, EnumeratesGroupsDatasetsAndAttributes) {
    const dsHandle h = openDS(path.c_str());
    ASSERT_NE(h.fid, -1);
    // openDS is given no format. It has to find it in the file itself.
    ASSERT_EQ(h.fftype, f.format->fftype);
    EXPECT_EQ(groupsOf(h), f.groups);
    EXPECT_EQ(datasetsOf(h), f.rootDatasets);
    EXPECT_EQ(attrsOf(h), Names{"title"});

    const dsHandle products = openProductsDS(h);  // read-only file: the container exists
    ASSERT_GT(products.fid, 0);
    EXPECT_EQ(groupsOf(products), f.groups);  // groups below the root, from any handle
    EXPECT_EQ(datasetsOf(products), f.productDatasets);
    EXPECT_EQ(attrsOf(products), f.productAttrs);
    // HDF4 datasets are found by name from the file's handle, even those inside a group. netCDF
    // datasets must be looked up in the group that holds them.
    const dsHandle from = f.viaProducts ? products : h;
    dsHandle sst = from;
    sst.sid = selectDS(from, "surface_temperature");
    // Negating fid turns the handle into one for the attributes of the dataset in sid. Left
    // positive, it would not address them for the enumeration that follows.
    sst.fid = -from.fid;
    const Names sstAttrs = attrsOf(sst);
    // Must be fatal: the loop below indexes sstAttrs and would run past its end if the list were
    // too short.
    ASSERT_GE(sstAttrs.size(), f.productAttrsAtLeast);
    for (size_t i = 0; i < f.productAttrsStart.size(); ++i) {
        EXPECT_EQ(sstAttrs[i], f.productAttrsStart[i]) << i;
    }
    endaccessDS(sst);

    int32_t rank = -1;
    EXPECT_EQ(getRankDS(products, "surface_temperature", &rank), 0);
    EXPECT_EQ(rank, 2);
    char dims[3][80];
    // Fills all three names with x, so the empty third one below can only come from the call.
    // getDimNamesDS also clears the entries past the rank, here the third of a dataset with two
    // dimensions.
    std::memset(dims, 'x', sizeof dims);
    EXPECT_EQ(getDimNamesDS(from, f.shaped, dims), 0);
    EXPECT_EQ(dims[0], f.dimNames[0]);
    EXPECT_EQ(dims[1], f.dimNames[1]);
    EXPECT_STREQ(dims[2], "");

    // Past the end: -1, silently; negative indices too.
    std::vector<Probe> probes = {
        [](dsHandle h, dsHandle, char *n, int32_t s) { return groupNameDS(h, 2, n, s); },
        [](dsHandle h, dsHandle, char *n, int32_t s) { return groupNameDS(h, -1, n, s); },
        [&](dsHandle, dsHandle p, char *n, int32_t s) {
            // The size of the expected list is the first index past the end: 3 for HDF4, 2 for
            // netCDF.
            return datasetNameDS(p, static_cast<int32_t>(f.productDatasets.size()), n, s);
        },
        [](dsHandle h, dsHandle, char *n, int32_t s) { return datasetNameDS(h, -1, n, s); },
        [](dsHandle h, dsHandle, char *n, int32_t s) { return attrNameDS(h, 1, n, s); },
        [&](dsHandle, dsHandle p, char *n, int32_t s) {
            // Index 0 already fails for HDF4, whose container has no attributes. For netCDF the
            // first failing index is 1, after "kind".
            return attrNameDS(p, static_cast<int32_t>(f.productAttrs.size()), n, s);
        },
    };
    probes.insert(probes.end(), f.ownSilentFailures.begin(), f.ownSilentFailures.end());
    const auto r = runInChild([&] {
        // One buffer is shared by all probes and printed at the end. A single call that wrote to
        // it, even just a NUL, would change the text.
        char name[KELMORA_MAX_NAME] = "untouched";
        for (const Probe &probe : probes) {
            std::printf("%d ", probe(h, products, name, sizeof name));
        }
        std::printf("%s\n", name);
    });
    // One "-1 " for each probe: six common ones, and two more for HDF4, which makes eight there.
    std::string expected;
    for (size_t i = 0; i < probes.size(); ++i) {
        expected += "-1 ";
    }
    EXPECT_EQ(r.out, expected + "untouched\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(closeGroupDS(products), 0);
    EXPECT_EQ(endDS(h), 0);
}

TEST_P(Layout, ANameThatDoesNotFitIsAFailure) {
    const dsHandle h = openDS(path.c_str());
    const std::string &first = f.groups[0];
    // Both formats name their first group with 16 characters, so 17 bytes fit, while 16 leave no
    // room for the NUL.
    const int32_t fits = static_cast<int32_t>(first.size()) + 1;
    const struct {
        int32_t size;
        int32_t result;
    } cases[] = {{fits, 0}, {fits - 1, -1}, {1, -1}};  // the name and its NUL; one less; none
    for (const auto &c : cases) {
        const auto r = runInChild([&] {
            // The buffer has exactly the announced size and starts without a NUL. The call must
            // therefore terminate it even when it fails, or the printf below would read past the
            // end.
            std::vector<char> name(static_cast<size_t>(c.size), 'x');
            const int32_t rc = groupNameDS(h, 0, name.data(), c.size);
            std::printf("%d [%s]\n", rc, name.data());
        });
        SCOPED_TRACE(c.size);
        // A name too long for the buffer is reported and empties the buffer. An index past the end
        // is silent and leaves the buffer alone, as the test above shows.
        if (c.result == 0) {
            EXPECT_EQ(r.out, "0 [" + first + "]\n");
        } else {
            // The message, then nothing but the NUL in the caller's buffer.
            EXPECT_EQ(r.out.rfind("-E- api_layout.cpp ", 0), 0u) << r.out;
            // Skips the message line, whose line number varies, and compares all that follows it.
            EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "-1 []\n");
        }
    }
    // With no buffer at all there is nowhere to put even the NUL, so the call has to refuse
    // without touching the pointer.
    const auto r = runInChild([&] { std::printf("%d\n", groupNameDS(h, 0, nullptr, 0)); });
    EXPECT_NE(r.out.find("-E- "), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "-1\n");
    endDS(h);
}

// The empty first argument gives the instances no prefix, and the generator supplies the names of
// the parameters.
INSTANTIATE_TEST_SUITE_P(, Layout, ::testing::Values(kHdf4Layout, kNetcdfLayout),
                         kmtest::FormatName());

// ---- HDF4 -----------------------------------------------------------------------------------

TEST(LayoutHdf4, AGranuleWrittenThroughTheLibraryAlone) {
    TempDir dir;
    const std::string path = dir.file("l2.hdf");
    writeHdf4Granule(path);
    EXPECT_EQ(h4::vgroupDatasets(path, "Geophysical Data"),
              (Names{"surface_temperature", "l2_flags", "cloud_fraction"}));
    EXPECT_EQ(h4::vgroupDatasets(path, "Navigation Data"), Names{"latitude"});
    // The list leaves out scan_time, which lies outside the product group, and l2_flags, which is
    // reported through its storage type instead.
    expectProducts(path, "surface_temperature,cloud_fraction", h4::kTypes.int32);

    const dsHandle h = openDS(path.c_str());
    int16_t codes[12] = {};
    const int32_t start[3] = {0, 0, 0}, count[3] = {4, 3, 0};
    // The file's handle is enough to read a dataset that belongs to a group.
    ASSERT_EQ(readDS(h, "surface_temperature", start, nullptr, count, codes), 0);
    // Element 1 is the second pixel of the first line, where the granule stored code 2.
    EXPECT_EQ(codes[1], 2);
    dsHandle lat = h;
    lat.sid = selectDS(h, "latitude");
    lat.fid = -h.fid;
    EXPECT_EQ(attrsOf(lat), Names{});  // defineDS: no attributes
    endaccessDS(lat);
    int32_t type = -1;
    EXPECT_EQ(getTypeDS(h, "latitude", &type), 0);
    EXPECT_EQ(type, h4::kTypes.float32);
    EXPECT_EQ(endDS(h), 0);
}

TEST(LayoutHdf4, DefineDsMakesUnlimitedAndUnnamedDimensions) {
    TempDir dir;
    const std::string path = dir.file("v.hdf");
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    const int32_t growing[3] = {0, 3, 0};  // the first dimension unlimited
    const char dimNames[3][80] = {"records", "", ""};
    ASSERT_EQ(defineDS(h, "series", h4::kTypes.int16, 2, growing, dimNames), 0);
    const int16_t rows[6] = {1, 2, 3, 4, 5, 6};
    // Writes two records of three values. That is what later makes the first dimension 2 long, as
    // it was defined with length 0.
    ASSERT_EQ(writeDS(h, "series", rows, 0, 0, 0, 2, 3, 0), 0);
    const int32_t one[3] = {4, 0, 0};
    // Null dimension names are accepted and leave the naming to the HDF4 library.
    ASSERT_EQ(defineDS(h, "plain", h4::kTypes.uint8, 1, one, nullptr), 0);
    ASSERT_EQ(endDS(h), 0);

    const h4::SdsInfo series = h4::sdsInfo(path, "series");
    EXPECT_TRUE(series.isRecord);
    EXPECT_EQ(series.rank, 2);
    ASSERT_EQ(series.dims.size(), 2u);
    EXPECT_EQ(series.dims[0], 2);  // the records written
    EXPECT_EQ(series.dims[1], 3);
    EXPECT_EQ(series.nattrs, 0);

    const dsHandle back = openDS(path.c_str());
    char read[3][80];
    ASSERT_EQ(getDimNamesDS(back, "series", read), 0);
    EXPECT_STREQ(read[0], "records");
    EXPECT_STREQ(read[1], "fakeDim1");  // the HDF4 library's own name
    ASSERT_EQ(getDimNamesDS(back, "plain", read), 0);
    // The array still held "fakeDim1" here from the call before, so the empty string shows that
    // getDimNamesDS clears the places past a rank of 1.
    EXPECT_STREQ(read[1], "");
    // The -1 entries show which places the call writes. It sets one flag per dimension and leaves
    // the rest, so a rank of 2 gives {1, 0, -1}, unlike the dimension names, where unused places
    // are cleared.
    int32_t unlimited[3] = {-1, -1, -1};
    ASSERT_EQ(getUnlimitedDS(back, "series", unlimited), 0);
    EXPECT_EQ(std::vector<int32_t>(unlimited, unlimited + 3), (std::vector<int32_t>{1, 0, -1}));
    ASSERT_EQ(getUnlimitedDS(back, "plain", unlimited), 0);
    EXPECT_EQ(unlimited[0], 0);
    EXPECT_EQ(getUnlimitedDS(back, "none", unlimited), -1);
    EXPECT_EQ(endDS(back), 0);
}

// A Vgroup that also holds a Vdata and a nested Vgroup, beside SDSs one of which carries a
// dimension scale: the datasets of the file and of the Vgroup are the SDSs alone.
TEST(LayoutHdf4, OtherEntriesAndDimensionScalesAreNoDatasets) {
    TempDir dir;
    const std::string path = dir.file("mixed.hdf");
    // The flags dataset l2_flags is among the SDSs, so it appears in both enumerations and is
    // missing from the product list "a,b".
    h4::writeMixedVgroup(path);
    const dsHandle h = openDS(path.c_str());
    EXPECT_EQ(datasetsOf(h), (Names{"a", "l2_flags", "b"}));
    // The nested Vgroup is inside another one: not a group below the root.
    EXPECT_EQ(groupsOf(h), Names{"Geophysical Data"});
    const dsHandle products = openProductsDS(h);
    EXPECT_EQ(datasetsOf(products), (Names{"a", "l2_flags", "b"}));
    EXPECT_EQ(endDS(h), 0);

    // The product list skips the Vdata and the Vgroup as well.
    expectProducts(path, "a,b", h4::kTypes.int32);
}

TEST(LayoutHdf4, FailuresAreReportedAndReturned) {
    TempDir dir;
    const std::string path = dir.file("l2.hdf");
    writeHdf4Granule(path);
    const std::string fresh = dir.file("fresh.hdf");
    // Runs in a child because the last call ends the process, and because all messages have to be
    // captured in order with the results.
    const auto r = runInChild([&] {
        const dsHandle ro = openDS(path.c_str());
        const dsHandle w = startDS(fresh.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        // The arguments are evaluated before printf writes, so the library's message comes out
        // ahead of the labelled result. The expected texts below rely on this order.
        std::printf("missing group on a read-only file => %d\n", openGroupDS(ro, "nothing").fid);
        std::printf("no group name => %d\n", openGroupDS(w, nullptr).fid);
        std::printf("no open file => %d\n",
                    openGroupDS(dsHandle{123456, -1, FF_HDF4, 0}, "Geophysical Data").fid);
        std::printf("negative length => %d\n", defineDimDS(w, "x", -1));
        // Dimension names and sizes come in arrays of three, so a rank of 4 must be refused before
        // any of them is read. Both are null here.
        std::printf("rank 4 => %d\n", defineDS(w, "v", h4::kTypes.float32, 4, nullptr, nullptr));
        // With rank 0 no sizes or names are needed, which leaves the type as the one thing that
        // can fail.
        std::printf("bad type => %d\n", defineDS(w, "v", 12345, 0, nullptr, nullptr));
        const dsHandle g = openGroupDS(w, "g");
        closeGroupDS(g);
        // The handle was passed by value and still holds the id of the closed group, so the
        // library has to notice by itself that this id is no longer open.
        std::printf("closed twice => %d\n", closeGroupDS(g));
        std::printf("a dataset id, no group => %d\n",
                    closeGroupDS(dsHandle{w.fid, selectDS(ro, "latitude"), FF_HDF4, 0}));
        std::printf("unknown format => ");
        // The label is flushed before the call that ends the process, so it stands ahead of the
        // final message however that message is written out.
        std::fflush(stdout);
        closeGroupDS(dsHandle{w.fid, -1, 7, 0});
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);  // the unknown format ends the process
    // One pattern per call above, in the same order. Line numbers and ids vary and are matched as
    // digits.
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
    // regex_match must cover the whole output, so an additional message anywhere fails the test as
    // surely as a missing one.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern))) << r.out;
}

// ---- netCDF ---------------------------------------------------------------------------------

TEST(LayoutNetcdf, AGranuleWrittenThroughTheLibraryAlone) {
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeNetcdfGranule(path);

    const auto sst = nc::variable(path, "geophysical_data", "surface_temperature");
    ASSERT_TRUE(sst.has_value());
    // The product is stored packed as 16-bit integers, though it was created by name without
    // giving a type.
    EXPECT_EQ(sst->type, nc::kTypes.int16);
    ASSERT_EQ(sst->dims.size(), 2u);
    EXPECT_EQ(sst->dims[0], "number_of_lines");
    ASSERT_EQ(sst->values.size(), 12u);
    EXPECT_EQ(sst->values[0], 1);
    // The values are the stored codes, not scaled ones. The marker is still -32767 after writing.
    EXPECT_EQ(sst->values[11], -32767);
    // The level was given once, to startDS, and reached this dataset through the group handle.
    EXPECT_EQ(sst->level, 5);

    // defineDS: no attributes at all, compressed as the handle says.
    const auto lat = nc::variable(path, "navigation_data", "latitude");
    ASSERT_TRUE(lat.has_value());
    EXPECT_EQ(lat->type, nc::kTypes.float32);
    EXPECT_EQ(lat->natts, 0);
    ASSERT_EQ(lat->dims.size(), 2u);
    EXPECT_EQ(lat->dims[1], "pixels_per_line");
    EXPECT_EQ(lat->deflate, 1);
    EXPECT_EQ(lat->level, 5);
    ASSERT_EQ(lat->values.size(), 12u);
    EXPECT_EQ(lat->values[1], 10.5f);

    const auto kind = nc::textAttr(path, "geophysical_data", "kind");
    ASSERT_TRUE(kind.has_value());
    // Comparing C strings stops at the first NUL, so it does not matter whether the attribute was
    // stored with a terminator.
    EXPECT_STREQ(kind->c_str(), "products");
    EXPECT_EQ(nc::textAttr(path, "", "kind"), std::nullopt);  // the group's only
    // "records" was defined twice with length 0, and the repeat added no second unlimited
    // dimension.
    EXPECT_EQ(nc::unlimitedDims(path), 1);

    expectProducts(path, "surface_temperature", nc::kTypes.int32);
}

TEST(LayoutNetcdf, FailuresAreReportedAndReturned) {
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeNetcdfGranule(path);
    struct Case {
        const char *label;
        std::function<int32_t()> call;
        int32_t result;
        const char *message;  // the text after "-E- <file> <line>: "
    };
    const std::string readOnly = path;
    const std::string fresh = dir.file("fresh.nc");
    const auto r = runInChild([&] {
        const dsHandle w = startDS(fresh.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        const dsHandle ro = openDS(readOnly.c_str());
        // Defines x with length 4 up front. The first case needs it for the clash with length 5,
        // and the bad type case needs an existing dimension so that the type is what fails.
        defineDimDS(w, "x", 4);
        // Used by the bad type case. The missing dimension case passes the granule's line names
        // instead, which this new file does not define.
        const char xDim[3][80] = {"x", "", ""};
        // The table is built inside the child because its calls use handles that are opened there.
        const Case cases[] = {
            {"another length", [&] { return defineDimDS(w, "x", 5); }, nc::kENameInUse,
             "NetCDF: String match to name in use for x"},
            {"negative length", [&] { return defineDimDS(w, "y", -1); }, nc::kEDimSize,
             "NetCDF: Invalid dimension size for y"},
            {"read-only file", [&] { return defineDimDS(ro, "z", 1); }, nc::kEPerm,
             "NetCDF: Write to read only for z"},
            {"missing dimension",
             [&] { return defineDS(w, "v", nc::kTypes.float32, 2, nullptr, kNetcdfLineDims); },
             nc::kEBadDim, "NetCDF: Invalid dimension ID or name for number of lines"},
            {"bad type", [&] { return defineDS(w, "v", 99, 1, nullptr, xDim); }, nc::kEBadType,
             "NetCDF: Not a valid data type or _FillValue type mismatch for v"},
            {"missing group on a read-only file", [&] { return openGroupDS(ro, "nothing").fid; },
             -1, "NetCDF: Write to read only for nothing"},
            {"rank of a missing dataset",
             [&] {
                 // From here on the calls return the netCDF error code itself. openGroupDS above
                 // returns a handle instead, so its failure shows as a fid of -1.
                 int32_t rank = 0;
                 return getRankDS(w, "none", &rank);
             },
             nc::kENotVar, "NetCDF: Variable not found for none"},
            {"dimension names of a missing dataset",
             [&] {
                 char dims[3][80];
                 return getDimNamesDS(w, "none", dims);
             },
             nc::kENotVar, "NetCDF: Variable not found for none"},
            {"chunks of a missing dataset",
             [&] {
                 int32_t chunks[3];
                 return getChunksDS(w, "none", chunks);
             },
             nc::kENotVar, "NetCDF: Variable not found for none"},
            {"unlimited dimensions of a missing dataset",
             [&] {
                 int32_t unlimited[3];
                 return getUnlimitedDS(w, "none", unlimited);
             },
             nc::kENotVar, "NetCDF: Variable not found for none"},
        };
        for (const Case &c : cases) {
            std::printf("%s => %d\n", c.label, c.call());
            // The expectation is printed next to the result, so the parent can check both without
            // having the table.
            std::printf("expected %d: %s\n", c.result, c.message);
        }
    });
    ASSERT_TRUE(r.exited);
    // Each case prints its message, then its result and the expectation.
    std::vector<std::string> lines;
    // Takes complete lines only: b is the start of a line and e its newline. Text after the last
    // newline would be dropped.
    for (size_t b = 0, e; (e = r.out.find('\n', b)) != std::string::npos; b = e + 1) {
        lines.push_back(r.out.substr(b, e - b));
    }
    // Ten cases with three lines each. The check is fatal since the loop below reads lines in
    // threes and a message too few or too many would shift all that follow.
    ASSERT_EQ(lines.size(), 3u * 10) << r.out;
    for (size_t i = 0; i < lines.size(); i += 3) {
        const std::string &message = lines[i], &result = lines[i + 1], &expected = lines[i + 2];
        // Cuts after the first ": ". From "expected -1: NetCDF: Write to read only for nothing" it
        // keeps "NetCDF: Write to read only for nothing".
        const std::string want = expected.substr(expected.find(": ") + 2);
        // "expected " has 9 characters, so the code runs from there to the first colon, which
        // gives "-1" for the same line.
        const std::string code = expected.substr(9, expected.find(':') - 9);
        SCOPED_TRACE(result);
        EXPECT_EQ(message.rfind("-E- nc_layout.cpp ", 0), 0u) << message;
        // In the message the first ": " follows the line number, so the source position is cut off
        // and the library's text remains.
        EXPECT_EQ(message.substr(message.find(": ") + 2), want);
        EXPECT_EQ(result.substr(result.find("=> ") + 3), code);
    }
}

TEST(LayoutNetcdf, DefineDsMakesScalarsAndIntegerVariables) {
    TempDir dir;
    const std::string path = dir.file("v.nc");
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 2);
    ASSERT_EQ(defineDimDS(h, "number_of_lines", 2), 0);
    // Rank 0 makes a scalar, for which neither sizes nor dimension names are read.
    ASSERT_EQ(defineDS(h, "scalar", nc::kTypes.float64, 0, nullptr, nullptr), 0);
    const char one[3][80] = {"number of lines", "", ""};
    // The sizes may be null because a netCDF variable takes its lengths from the dimensions it
    // names, here number_of_lines with 2.
    ASSERT_EQ(defineDS(h, "counts", nc::kTypes.uint32, 1, nullptr, one), 0);
    // _FillValue is set before data are written.
    const uint32_t fill = 7;
    dsHandle counts = h;
    counts.sid = selectDS(h, "counts");
    // setAttr takes the dataset's handle with fid as it is. The negated form is what the tests use
    // to list or find attributes.
    ASSERT_EQ(setAttr(counts, "_FillValue", nc::kTypes.uint32, 1, &fill), 0);
    const uint32_t values[2] = {65535, 3};  // the marker becomes the fill value
    ASSERT_EQ(writeDS(h, "counts", values, 0, 0, 0, 2, 0, 0), 0);
    ASSERT_EQ(endDS(h), 0);

    const auto scalar = nc::variable(path, "", "scalar");
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(scalar->dims.size(), 0u);
    const auto back = nc::variable(path, "", "counts");
    ASSERT_TRUE(back.has_value());
    // 65535 was stored as the fill value 7 and 3 was kept. On HDF4 files the same marker would be
    // stored unchanged, even with a fill value set.
    EXPECT_EQ(back->values, (std::vector<double>{7, 3}));
}

// Unlimited dimensions of a netCDF-4 file: any of a variable's dimensions may be, and one
// defined at the root is unlimited for a variable of a group too.
TEST(LayoutNetcdf, GetUnlimitedDsTellsEachDimension) {
    TempDir dir;
    const std::string path = dir.file("u.nc");
    {
        const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        ASSERT_EQ(defineDimDS(h, "records", 0), 0);
        ASSERT_EQ(defineDimDS(h, "pixels", 3), 0);
        ASSERT_EQ(defineDimDS(h, "samples", 0), 0);
        const char names[3][80] = {"records", "pixels", "samples"};
        ASSERT_EQ(defineDS(h, "three", nc::kTypes.int16, 3, nullptr, names), 0);
        const dsHandle g = openGroupDS(h, "geophysical_data");
        ASSERT_NE(g.fid, -1);
        ASSERT_EQ(defineDimDS(g, "lines", 4), 0);
        const char grouped[3][80] = {"lines", "records", ""};
        // "lines" belongs to the group and "records" to the root. A netCDF-4 group sees the
        // dimensions of its parents, so both names are found.
        ASSERT_EQ(defineDS(g, "inner", nc::kTypes.int16, 2, nullptr, grouped), 0);
        ASSERT_EQ(endDS(h), 0);
    }
    const dsHandle h = openDS(path.c_str());
    int32_t unlimited[3] = {-1, -1, -1};
    ASSERT_EQ(getUnlimitedDS(h, "three", unlimited), 0);
    // The third dimension is unlimited too. In an HDF4 file only the first could be.
    EXPECT_EQ(std::vector<int32_t>(unlimited, unlimited + 3), (std::vector<int32_t>{1, 0, 1}));
    const dsHandle g = openGroupDS(h, "geophysical_data");
    ASSERT_EQ(getUnlimitedDS(g, "inner", unlimited), 0);
    // The dimension order of the variable decides, not that of the definitions: lines is fixed and
    // records unlimited. Two entries are compared because the rank is 2.
    EXPECT_EQ(std::vector<int32_t>(unlimited, unlimited + 2), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(endDS(h), 0);
}

// The chunks of netCDF-4 variables: a deflated one's whole lines (256 at most, no more than a
// fixed dimension holds, 256 for an unlimited one), a contiguous one's zeros.
TEST(LayoutNetcdf, GetChunksDsGivesTheStoragesChunks) {
    TempDir dir;
    struct Case {
        int32_t deflate;
        int32_t lines;  // 0: unlimited
        std::vector<int32_t> expected;
    };
    // With deflate on, 300 lines are cut to 256 per chunk, 40 lines fit in one chunk of 40, and an
    // unlimited dimension gets 256. Without deflate the variable is contiguous and both entries
    // are 0.
    const Case cases[] = {{2, 300, {256, 3}}, {2, 40, {40, 3}}, {2, 0, {256, 3}}, {0, 40, {0, 0}}};
    for (const Case &c : cases) {
        // Every round uses the same path and creates the file anew, so the handle of the round
        // before must be closed by then.
        const std::string path = dir.file("c.nc");
        // Puts both inputs into one number for the failure message: deflate 2 with 300 lines shows
        // as 2300.
        SCOPED_TRACE(c.deflate * 1000 + c.lines);
        {
            const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, c.deflate);
            ASSERT_EQ(defineDimDS(h, "lines", c.lines), 0);
            ASSERT_EQ(defineDimDS(h, "pixels", 3), 0);
            const char names[3][80] = {"lines", "pixels", ""};
            ASSERT_EQ(defineDS(h, "v", nc::kTypes.int16, 2, nullptr, names), 0);
            ASSERT_EQ(endDS(h), 0);
        }
        const dsHandle h = openDS(path.c_str());
        int32_t chunks[3] = {-1, -1, -1};
        ASSERT_EQ(getChunksDS(h, "v", chunks), 0);
        EXPECT_EQ(std::vector<int32_t>(chunks, chunks + 2), c.expected);
        // The third entry keeps its -1, as the call writes one value per dimension and no more.
        EXPECT_EQ(chunks[2], -1);
        EXPECT_EQ(endDS(h), 0);
    }
}

// ---- the storage types of both formats ------------------------------------------------------

TEST(LayoutTypes, NamesAndCodesOfBothFormats) {
    const auto &a = h4::kTypes, &b = nc::kTypes;
    const struct {
        const char *name;
        int32_t hdf4, netcdf;
    } rows[] = {
        {"byte", a.int8, b.int8},        {"ubyte", a.uint8, b.uint8},
        {"short", a.int16, b.int16},     {"ushort", a.uint16, b.uint16},
        {"int", a.int32, b.int32},       {"uint", a.uint32, b.uint32},
        {"float", a.float32, b.float32}, {"double", a.float64, b.float64},
        {"char", a.chr, b.chr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(typeNameDS(FF_HDF4, row.hdf4), row.name);
        EXPECT_STREQ(typeNameDS(FF_NCDF4, row.netcdf), row.name);
        EXPECT_EQ(typeCodeDS(FF_HDF4, row.name), row.hdf4);
        EXPECT_EQ(typeCodeDS(FF_NCDF4, row.name), row.netcdf);
        // An unknown format gives null or -1 here and the process goes on. closeGroupDS, in
        // contrast, ends the process for one.
        EXPECT_EQ(typeNameDS(2, row.netcdf), nullptr);
        EXPECT_EQ(typeCodeDS(-1, row.name), -1);
    }
    // Codes of one format are not those of the other, and unknown codes have no name.
    for (const int32_t code : {nc::kString, nc::kInt64, nc::kUint64, 0, -1}) {
        // Strings and 64-bit integers are valid netCDF-4 types, yet the library has no name for
        // them.
        EXPECT_EQ(typeNameDS(FF_NCDF4, code), nullptr) << code;
    }
    for (const int32_t code : {h4::kUchar8, h4::kInt64, 1, 0}) {
        EXPECT_EQ(typeNameDS(FF_HDF4, code), nullptr) << code;
    }
    for (const char *name : {"Short", "short ", "", "string", "int64"}) {
        // Names must match exactly: another case, a trailing space or an empty string is no match.
        EXPECT_EQ(typeCodeDS(FF_NCDF4, name), -1) << name;
    }
    EXPECT_EQ(typeCodeDS(FF_HDF4, nullptr), -1);
}

// Each storage type's size and missing-value marker, in both formats, and the marker is what
// writeDS replaces: a netCDF variable of each type with a fill value of its own stores that
// fill value where typeMarkerDS's bytes were written.
TEST(LayoutTypes, SizesAndMarkersOfBothFormats) {
    // The type of the argument sets the number of bytes, so every value in the table is written
    // with its exact type. A plain -999 would give four bytes where a short needs two.
    auto bytes = [](auto v) {
        std::vector<unsigned char> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    const struct {
        const char *name;
        int32_t size;
        char kind;
        // Fill and marker must differ within a row, otherwise the last comparison could not tell a
        // replaced value from one stored as it was.
        std::vector<unsigned char> marker, fill;  // the fill value: another value of the type
    } rows[] = {
        {"byte", 1, 'i', bytes(int8_t{-128}), bytes(int8_t{-5})},
        {"char", 1, 'c', bytes(char(0x80)), bytes(char{'x'})},
        {"ubyte", 1, 'u', bytes(uint8_t{255}), bytes(uint8_t{9})},
        {"short", 2, 'i', bytes(int16_t{-32767}), bytes(int16_t{-999})},
        {"ushort", 2, 'u', bytes(uint16_t{65535}), bytes(uint16_t{9})},
        {"int", 4, 'i', bytes(int32_t{-32767}), bytes(int32_t{-999})},
        {"uint", 4, 'u', bytes(uint32_t{65535}), bytes(uint32_t{9})},
        {"float", 4, 'f', bytes(-32767.0f), bytes(-999.0f)},
        {"double", 8, 'f', bytes(-32767.0), bytes(-999.0)},
    };
    TempDir dir;
    const std::string path = dir.file("markers.nc");
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    ASSERT_EQ(defineDimDS(h, "n", 1), 0);
    const char one[3][80] = {"n", "", ""};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (const int32_t ff : {FF_HDF4, FF_NCDF4}) {
            const int32_t code = typeCodeDS(ff, row.name);
            EXPECT_EQ(typeSizeDS(ff, code), row.size);
            EXPECT_EQ(typeKindDS(ff, code), row.kind);
            // Nine bytes are one more than the largest element, a double. Each type therefore has
            // a guard byte right behind it that must still be 0xee after the call.
            std::vector<unsigned char> marker(9, 0xee);
            ASSERT_EQ(typeMarkerDS(ff, code, marker.data()), 0);
            EXPECT_EQ(std::vector<unsigned char>(marker.begin(), marker.begin() + row.size),
                      row.marker);
            EXPECT_EQ(marker[static_cast<size_t>(row.size)], 0xee) << "nothing past the element";
        }
        const int32_t code = typeCodeDS(FF_NCDF4, row.name);
        // The types double as variable names, so all nine variables live in one file. Each has one
        // element through the shared dimension.
        ASSERT_EQ(defineDS(h, row.name, code, 1, nullptr, one), 0);
        dsHandle v = h;
        v.sid = selectDS(h, row.name);
        // A netCDF fill value must have the type of its variable and has to be set before data are
        // written.
        ASSERT_EQ(setAttr(v, "_FillValue", code, 1, row.fill.data()), 0);
        std::vector<unsigned char> marker(8);
        // Writes exactly what typeMarkerDS gave, so a marker that writeDS does not recognise would
        // be stored as it is and fail the comparison.
        ASSERT_EQ(typeMarkerDS(FF_NCDF4, code, marker.data()), 0);
        ASSERT_EQ(writeDS(h, row.name, marker.data(), 0, 0, 0, 1, 0, 0), 0);
        std::vector<unsigned char> back(8);
        const int32_t start[3] = {0, 0, 0}, count[3] = {1, 0, 0};
        ASSERT_EQ(readDS(h, row.name, start, nullptr, count, back.data()), 0);
        // For "short" the bytes of -32767 go in and those of -999 come back. Just the first
        // row.size bytes count, as the buffer is sized for the largest type.
        EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + row.size), row.fill);
    }
    ASSERT_EQ(endDS(h), 0);
    for (const int32_t code : {nc::kString, nc::kInt64, 0, -1}) {
        unsigned char m[8];
        EXPECT_EQ(typeSizeDS(FF_NCDF4, code), -1) << code;
        // A kind is a character, so an unknown code gives 0 here where the size and the marker
        // give -1.
        EXPECT_EQ(typeKindDS(FF_NCDF4, code), 0) << code;
        EXPECT_EQ(typeMarkerDS(FF_NCDF4, code, m), -1) << code;
    }
    EXPECT_EQ(typeSizeDS(2, nc::kTypes.int16), -1);
    // The type is a known one, so the null buffer alone causes the failure.
    EXPECT_EQ(typeMarkerDS(FF_NCDF4, nc::kTypes.int16, nullptr), -1);
}

// datasetAttrsDS addresses a dataset's attributes as negating fid by hand does, in both
// formats.
TEST(LayoutAttrs, DatasetAttrsDsAddressesTheDatasetsAttributes) {
    TempDir dir;
    for (const int32_t ff : {FF_HDF4, FF_NCDF4}) {
        const std::string path = dir.file(ff == FF_HDF4 ? "a.hdf" : "a.nc");
        const dsHandle h = startDS(path.c_str(), ff, ACCESS_CREATE, 0);
        const int32_t sizes[3] = {4, 0, 0};
        const char one[3][80] = {"n", "", ""};
        // netCDF variables need their dimensions defined beforehand. HDF4 takes the length from
        // sizes and the name from the dataset's own list.
        if (ff == FF_NCDF4) {
            ASSERT_EQ(defineDimDS(h, "n", 4), 0);
        }
        ASSERT_EQ(defineDS(h, "v", typeCodeDS(ff, "short"), 1, sizes, one), 0);
        dsHandle v = h;
        v.sid = selectDS(h, "v");
        ASSERT_EQ(setAttr(v, "units", typeCodeDS(ff, "char"), 1, "K"), 0);
        // Gives the file an attribute that the dataset lacks. Finding "units" but not "title" then
        // proves whose attributes the handle addresses.
        ASSERT_EQ(SetChrGA(h, "title", "t"), 0);
        const dsHandle attrs = datasetAttrsDS(h, v.sid);
        dsHandle byHand = v;
        byHand.fid = -h.fid;
        EXPECT_EQ(attrs.fid, byHand.fid) << ff;
        EXPECT_EQ(attrs.sid, v.sid) << ff;
        // Applied to a handle that is already negated, the function must not negate again, which
        // would turn it back into the file's handle.
        EXPECT_EQ(datasetAttrsDS(attrs, v.sid).fid, attrs.fid) << "already a dataset's";
        EXPECT_GE(findAttr(attrs, "units"), 0) << ff;
        EXPECT_LT(findAttr(attrs, "title"), 0) << ff;
        // The string belongs to the caller and is released with free below.
        char *units = readAttrStr(attrs, "units");
        ASSERT_NE(units, nullptr);
        EXPECT_STREQ(units, "K");
        std::free(units);
        // The handle has a positive fid here, while other tests pass the negated one. endaccessDS
        // is used with both forms, before the file is closed.
        endaccessDS(v);
        ASSERT_EQ(endDS(h), 0);
    }
}

}  // namespace
