// HDF4 additions for exact conversions: kelmoraSetHDF4Deflate (datasets created afterwards
// chunked and deflated, read back by the HDF4 library), writeRawDS (writeDS itself on HDF4),
// and nested groups (openSubgroupDS, subgroupNameDS) in both formats.
#include <gtest/gtest.h>
#include <mfhdf.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::TempDir;

// Creates the granule: a 2-D short dataset in a group (createDS-free: defineDS), and one at
// the root, optionally compressed; lines written one at a time.
void writeGranule(const std::string &path, int32_t deflate, bool compress) {
    // The level only travels in the handle here; datasets stay uncompressed until
    // kelmoraSetHDF4Deflate switches deflation on, so a granule made with level 5 and compress
    // false is a plain one.
    dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, deflate);
    ASSERT_NE(h.fid, -1);
    if (compress) {
        ASSERT_EQ(kelmoraSetHDF4Deflate(h, 1), 0);
    }
    const dsHandle g = openGroupDS(h, "Geophysical Data");
    ASSERT_NE(g.fid, -1);
    const int32_t sizes[3] = {300, 200, 0};
    const char names[3][80] = {"lines", "pixels", ""};
    const int32_t type = typeCodeDS(FF_HDF4, "short");
    ASSERT_EQ(defineDS(g, "v", type, 2, sizes, names), 0);
    ASSERT_EQ(defineDS(h, "w", type, 2, sizes, names), 0);
    const int32_t scalar[3] = {0, 0, 0};
    ASSERT_EQ(defineDS(h, "s", typeCodeDS(FF_HDF4, "double"), 0, scalar, names), 0);
    std::vector<short> line(200);
    for (int32_t l = 0; l < 300; ++l) {
        for (int32_t x = 0; x < 200; ++x) line[x] = static_cast<short>((l * 7 + x) % 50);
        // One line goes out through each write function, so that compressed storage is exercised
        // by writeRawDS in the group and by writeDS at the root.
        ASSERT_EQ(writeRawDS(g, "v", line.data(), l, 0, 0, 1, 200, 0), 0);
        ASSERT_EQ(writeDS(h, "w", line.data(), l, 0, 0, 1, 200, 0), 0);
    }
    const double s = 2.5;
    ASSERT_EQ(writeRawDS(h, "s", &s, 0, 0, 0, 0, 0, 0), 0);
    closeGroupDS(g);
    ASSERT_EQ(endDS(h), 0);
}

// Asks the HDF4 library itself rather than the library under test. SDnametoindex searches the
// file's datasets by name whatever Vgroup holds them, so "v" is found as directly as the root's
// "w".
comp_coder_t compressionOf(const std::string &path, const char *name) {
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    const int32 sds = SDselect(sd, SDnametoindex(sd, name));
    comp_coder_t coder = COMP_CODE_INVALID;
    comp_info info{};
    // A failed query is reported as COMP_CODE_INVALID, so it cannot pass for COMP_CODE_NONE in a
    // test that expects no compression.
    if (SDgetcomptype(sds, &coder) == FAIL) coder = COMP_CODE_INVALID;
    (void)info;
    SDendaccess(sds);
    SDend(sd);
    return coder;
}

// Reads the whole 300 by 200 array of shorts in one call, so the named dataset must have that
// shape and type; the null stride means every element.
std::vector<short> valuesOf(const std::string &path, const char *name) {
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    const int32 sds = SDselect(sd, SDnametoindex(sd, name));
    std::vector<short> v(300 * 200);
    int32 start[2] = {0, 0}, count[2] = {300, 200};
    EXPECT_NE(SDreaddata(sds, start, nullptr, count, v.data()), FAIL);
    SDendaccess(sds);
    SDend(sd);
    return v;
}

TEST(Hdf4Deflate, DatasetsCreatedAfterTheCallAreDeflatedAndReadBack) {
    TempDir dir;
    const std::string plain = dir.file("plain.hdf"), packed = dir.file("packed.hdf");
    // Both granules carry level 5 and the same data; the switch alone sets them apart.
    writeGranule(plain, 5, false);
    writeGranule(packed, 5, true);
    EXPECT_EQ(compressionOf(plain, "v"), COMP_CODE_NONE);
    EXPECT_EQ(compressionOf(packed, "v"), COMP_CODE_DEFLATE);
    EXPECT_EQ(compressionOf(packed, "w"), COMP_CODE_DEFLATE);
    EXPECT_EQ(valuesOf(plain, "v"), valuesOf(packed, "v"));
    EXPECT_EQ(valuesOf(plain, "w"), valuesOf(packed, "w"));
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(plain.c_str(), &a), 0);
    ASSERT_EQ(stat(packed.c_str(), &b), 0);
    // The two short datasets alone take 2 * 300 * 200 * 2 = 240000 bytes uncompressed, and the
    // deflated file must come to less than a quarter of the plain one.
    EXPECT_LT(b.st_size * 4, a.st_size);
    // The chunks as getChunksDS tells them: whole lines, no more than the dataset holds.
    for (const auto &[path, expected] :
         {std::pair{plain, std::vector<int32_t>{0, 0}}, {packed, {300, 200}}}) {
        const dsHandle h = openDS(path.c_str());
        // The -1 entries show what getChunksDS writes: two values for rank 2, zeros when the
        // dataset is not chunked, and the third entry left alone.
        int32_t chunks[3] = {-1, -1, -1};
        EXPECT_EQ(getChunksDS(h, "w", chunks), 0) << path;
        EXPECT_EQ(std::vector<int32_t>(chunks, chunks + 2), expected) << path;
        EXPECT_EQ(chunks[2], -1) << "beyond the rank";
        EXPECT_EQ(getChunksDS(h, "none", chunks), -1);
        EXPECT_EQ(endDS(h), 0);
    }
}

TEST(Hdf4Deflate, OffByDefaultAndAtLevelZero) {
    TempDir dir;
    const std::string zero = dir.file("zero.hdf");
    // Switching on at level 0 is accepted, since writeGranule asserts a 0 return, yet it leaves
    // the data uncompressed.
    writeGranule(zero, 0, true);
    EXPECT_EQ(compressionOf(zero, "v"), COMP_CODE_NONE);
}

TEST(Hdf4Deflate, CreateDsProductsAreDeflatedToo) {
    TempDir dir;
    const std::string path = dir.file("p.hdf");
    dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 4);
    ASSERT_EQ(kelmoraSetHDF4Deflate(h, 1), 0);
    const int32_t sizes[3] = {40, 30, 0};
    const char names[3][80] = {"number_of_lines", "pixels_per_line", ""};
    // This handle comes from openProductsDS after the switch, and the dataset created through it
    // is still deflated: the setting reaches beyond the one handle it was made with.
    const dsHandle g = openProductsDS(h);
    ASSERT_EQ(createDS(g, 0, "surface_temperature", sizes, names), 0);
    closeGroupDS(g);
    ASSERT_EQ(endDS(h), 0);
    EXPECT_EQ(compressionOf(path, "surface_temperature"), COMP_CODE_DEFLATE);
}

TEST(Hdf4Deflate, RefusedForAReadOnlyFileOrALevelBeyondNine) {
    TempDir dir;
    const std::string path = dir.file("r.hdf");
    writeGranule(path, 1, false);
    const kmtest::ChildResult r = kmtest::runInChild([&] {
        kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
        dsHandle h = openDS(path.c_str());
        std::printf("%d ", kelmoraSetHDF4Deflate(h, 1));
        endDS(h);
        dsHandle w = startDS(dir.file("w.hdf").c_str(), FF_HDF4, ACCESS_CREATE, 12);
        // Level 12 sits in the handle from startDS; switching on refuses it as above 9, while
        // switching off returns 0 even with that level.
        std::printf("%d ", kelmoraSetHDF4Deflate(w, 1));
        std::printf("%d", kelmoraSetHDF4Deflate(w, 0));
        endDS(w);
    });
    EXPECT_EQ(r.out, "-1 -1 0");
}

// HDF4 chunks no SDS with an unlimited dimension: such a dataset is created, written line by
// line and read back uncompressed.
TEST(Hdf4Deflate, AnUnlimitedDatasetIsStoredUncompressed) {
    TempDir dir;
    const std::string path = dir.file("u.hdf");
    dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 5);
    ASSERT_EQ(kelmoraSetHDF4Deflate(h, 1), 0);
    // A first size of 0 with rank 2 makes the lines dimension unlimited; its length then grows
    // with each line written, up to 300.
    const int32_t sizes[3] = {0, 200, 0};
    const char names[3][80] = {"lines", "pixels", ""};
    ASSERT_EQ(defineDS(h, "v", typeCodeDS(FF_HDF4, "short"), 2, sizes, names), 0);
    std::vector<short> line(200);
    for (int32_t l = 0; l < 300; ++l) {
        for (int32_t x = 0; x < 200; ++x) line[x] = static_cast<short>((l * 7 + x) % 50);
        ASSERT_EQ(writeRawDS(h, "v", line.data(), l, 0, 0, 1, 200, 0), 0);
    }
    ASSERT_EQ(endDS(h), 0);
    EXPECT_EQ(compressionOf(path, "v"), COMP_CODE_NONE);
    const std::vector<short> back = valuesOf(path, "v");
    // The last element, at index 59999, checks the last line written: 299 * 7 + 199 = 2292, and
    // 2292 % 50 = 42.
    EXPECT_EQ(back[299 * 200 + 199], static_cast<short>((299 * 7 + 199) % 50));
}

// A file the library created, ended with SDend behind its back, and another file the program
// creates itself under the same identifier: the first file's record (its deflate setting, its
// Vgroups) does not carry over to the second.
TEST(Hdf4Deflate, AFileTheProgramOpensUnderAStaleIdentifierKeepsNoneOfTheOldRecord) {
    TempDir dir;
    const std::string first = dir.file("first.hdf"), second = dir.file("second.hdf");
    dsHandle h = startDS(first.c_str(), FF_HDF4, ACCESS_CREATE, 5);
    ASSERT_NE(h.fid, -1);
    ASSERT_EQ(kelmoraSetHDF4Deflate(h, 1), 0);
    const dsHandle g = openGroupDS(h, "Geophysical Data");
    ASSERT_NE(g.fid, -1);
    // Kept to show below that HDF4 hands the number out again, without which the test would prove
    // nothing.
    const int32_t firstId = h.fid;
    ASSERT_EQ(SDend(h.fid), SUCCEED);  // not through endDS: the library is not told

    const int32 sd = SDstart(second.c_str(), DFACC_CREATE);
    ASSERT_EQ(sd, firstId) << "the test needs HDF4 to give the identifier again";
    // Built by hand, as a program would for a file it started itself. It carries level 5, so a
    // leftover deflate switch from the first file would compress "v" and show up in the last
    // check.
    const dsHandle own = {sd, -1, FF_HDF4, 5};
    const int32_t sizes[3] = {300, 200, 0};
    const char names[3][80] = {"lines", "pixels", ""};
    ASSERT_EQ(defineDS(own, "v", typeCodeDS(FF_HDF4, "short"), 2, sizes, names), 0);
    ASSERT_EQ(SDend(sd), SUCCEED);
    EXPECT_EQ(compressionOf(second, "v"), COMP_CODE_NONE);
}

// On HDF4 writeRawDS is writeDS: markers stored as they are, the same refusals.
TEST(WriteRawHdf4, StoresAsWriteDsAndFailsAsItFails) {
    TempDir dir;
    const std::string path = dir.file("w.hdf");
    writeGranule(path, 0, false);
    {
        dsHandle h = startDS(dir.file("m.hdf").c_str(), FF_HDF4, ACCESS_CREATE, 0);
        const int32_t sizes[3] = {3, 0, 0};
        const char names[3][80] = {"n", "", ""};
        ASSERT_EQ(defineDS(h, "m", typeCodeDS(FF_HDF4, "short"), 1, sizes, names), 0);
        // The fill value 0 also occurs among the data, next to -32767 and -32768; all three must
        // come back unchanged, so no marker may be turned into another on the way in.
        const short fill = 0;
        // A copy takes the selection, so h keeps no dataset selected and is passed on to
        // writeRawDS as it was.
        dsHandle a = h;
        a.sid = selectDS(h, "m");
        setAttr(a, "_FillValue", typeCodeDS(FF_HDF4, "short"), 1, &fill);
        endaccessDS(a);
        const short values[3] = {-32767, 0, -32768};
        ASSERT_EQ(writeRawDS(h, "m", values, 0, 0, 0, 3, 0, 0), 0);
        ASSERT_EQ(endDS(h), 0);
        // Read back through HDF4 directly, so a conversion in the library's own reading cannot
        // hide one made in writing.
        const int32 sd = SDstart(dir.file("m.hdf").c_str(), DFACC_READ);
        const int32 sds = SDselect(sd, SDnametoindex(sd, "m"));
        short back[3] = {};
        int32 start[1] = {0}, count[1] = {3};
        ASSERT_NE(SDreaddata(sds, start, nullptr, count, back), FAIL);
        EXPECT_EQ(std::vector<short>(back, back + 3), std::vector<short>(values, values + 3));
        SDendaccess(sds);
        SDend(sd);
    }
    short line[200] = {};
    dsHandle ro = openDS(path.c_str());
    dsHandle rw = startDS(dir.file("x.hdf").c_str(), FF_HDF4, ACCESS_CREATE, 0);
    struct Case {
        const char *name;
        dsHandle h;
        const char *ds;
        int32_t start;
    };
    const Case cases[] = {{"read-only file", ro, "w", 0},
                          {"missing dataset", rw, "nosuch", 0},
                          {"beyond the dimensions", ro, "w", 300}};
    for (const Case &c : cases) {
        // The status is printed inside the capture, so the return value and the messages of the
        // two functions are compared together.
        const kmtest::Captured cooked = kmtest::captureStreams(
            [&] { std::printf("%d", writeDS(c.h, c.ds, line, c.start, 0, 0, 1, 200, 0)); });
        const kmtest::Captured raw = kmtest::captureStreams(
            [&] { std::printf("%d", writeRawDS(c.h, c.ds, line, c.start, 0, 0, 1, 200, 0)); });
        EXPECT_EQ(cooked.out, "-1") << c.name;
        EXPECT_EQ(raw.out, cooked.out) << c.name;
        EXPECT_EQ(raw.err, cooked.err) << c.name;
    }
    endDS(ro);
    endDS(rw);
}

// Nested groups, written and listed through the library alone, in both formats.
TEST(NestedGroups, AreCreatedListedAndOpenedInBothFormats) {
    for (const int32_t format : {FF_HDF4, FF_NCDF4}) {
        SCOPED_TRACE(format);
        TempDir dir;
        const std::string path = dir.file(format == FF_HDF4 ? "n.hdf" : "n.nc");
        {
            dsHandle h = startDS(path.c_str(), format, ACCESS_CREATE, 0);
            ASSERT_NE(h.fid, -1);
            defineDimDS(h, "n", 3);
            // Builds top with children sub and other, and deep inside sub; the dataset x sits at
            // the third level.
            const dsHandle top = openGroupDS(h, "top");
            const dsHandle sub = openSubgroupDS(top, "sub");
            ASSERT_NE(sub.fid, -1);
            const dsHandle deep = openSubgroupDS(sub, "deep");
            ASSERT_NE(deep.fid, -1);
            const dsHandle other = openSubgroupDS(top, "other");
            ASSERT_NE(other.fid, -1);
            const int32_t sizes[3] = {3, 0, 0};
            const char names[3][80] = {"n", "", ""};
            ASSERT_EQ(defineDS(deep, "x", typeCodeDS(format, "int"), 1, sizes, names), 0);
            const int32_t values[3] = {1, -32767, 3};
            ASSERT_EQ(writeRawDS(deep, "x", values, 0, 0, 0, 3, 0, 0), 0);
            // Opened again: the same group, not a second one.
            const dsHandle again = openSubgroupDS(top, "sub");
            ASSERT_NE(again.fid, -1);
            // Every handle is closed, the second one for sub included, with top after its
            // subgroups and all before endDS.
            for (const dsHandle &g : {again, other, deep, sub, top}) closeGroupDS(g);
            ASSERT_EQ(endDS(h), 0);
        }
        dsHandle h = openDS(path.c_str());
        char name[KELMORA_MAX_NAME];
        std::vector<std::string> topNames;
        for (int32_t i = 0; groupNameDS(h, i, name, sizeof name) == 0; ++i)
            topNames.push_back(name);
        EXPECT_EQ(topNames, std::vector<std::string>{"top"});
        const dsHandle top = openGroupDS(h, "top");
        std::vector<std::string> children;
        for (int32_t i = 0; subgroupNameDS(top, i, name, sizeof name) == 0; ++i) {
            children.push_back(name);
        }
        // Creation order, not alphabetical; sub appears once although it was opened twice, and
        // deep is absent because only direct children are listed.
        EXPECT_EQ(children, (std::vector<std::string>{"sub", "other"}));
        const dsHandle sub = openSubgroupDS(top, "sub");
        ASSERT_NE(sub.fid, -1);
        EXPECT_EQ(subgroupNameDS(sub, 0, name, sizeof name), 0);
        EXPECT_STREQ(name, "deep");
        EXPECT_EQ(subgroupNameDS(sub, 1, name, sizeof name), -1);
        const dsHandle deep = openSubgroupDS(sub, "deep");
        EXPECT_EQ(datasetNameDS(deep, 0, name, sizeof name), 0);
        EXPECT_STREQ(name, "x");
        int32_t back[3] = {};
        const int32_t start[3] = {0, 0, 0}, count[3] = {3, 0, 0};
        EXPECT_EQ(readDS(deep, "x", start, nullptr, count, back), 0);
        EXPECT_EQ(back[1], -32767);
        // A file handle lists the top groups, as groupNameDS does.
        EXPECT_EQ(subgroupNameDS(h, 0, name, sizeof name), 0);
        EXPECT_STREQ(name, "top");
        kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
        EXPECT_EQ(openSubgroupDS(sub, "absent").fid, -1);  // read-only: not created
        // The mode is not tied to a handle, so it is put back before the next format and the tests
        // that follow.
        kelmoraSetErrorMode(KELMORA_ERRORS_EXIT);
        endDS(h);
    }
}

}  // namespace
