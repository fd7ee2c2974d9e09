// The Level-2 layout in netCDF-4 files: dimensions, groups and attribute-less variables
// written through the library, and the enumeration of groups, variables and attributes.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

// ASSERT_EQ returns from the enclosing function when it fails, so NCOK can only stand in a
// function returning void; the text of the failing call goes into the message.
#define NCOK(call) ASSERT_EQ((call), NC_NOERR) << #call

// The names carry spaces where the dimensions are defined with underscores: defining a variable
// with "number of lines" must find "number_of_lines". The empty third entry belongs to the unused
// third dimension of the rank-2 variables.
const char kLineDims[3][80] = {"number of lines", "pixels per line", ""};

// Every name an enumeration call gives for indices 0, 1, ... until it answers -1.
template <class Call>
std::vector<std::string> names(Call call) {
    std::vector<std::string> all;
    char name[KELMORA_MAX_NAME];
    // Any nonzero answer ends the loop, so a name too long for the buffer would shorten the list
    // just as the end of the enumeration does. Callers compare the whole list and so notice
    // either.
    for (int32_t i = 0; call(i, name, static_cast<int32_t>(sizeof name)) == 0; ++i) {
        all.emplace_back(name);
    }
    return all;
}

// A granule written through the library alone: dimensions, the product container with two
// products (one packed, the flags), a navigation group with float latitude, attributes on the
// file and on a group.
void writeGranule(const std::string &path) {
    // The last argument, 5, is the compression level. It travels in the handle, so the group
    // handles opened from h carry it and the variables of both groups are expected to have it.
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 5);
    // The fatal assertions leave only this helper, not the test that called it; they also require
    // the helper to return void.
    ASSERT_NE(h.fid, -1);
    ASSERT_EQ(defineDimDS(h, "number_of_lines", 4), 0);
    ASSERT_EQ(defineDimDS(h, "pixels_per_line", 3), 0);
    ASSERT_EQ(defineDimDS(h, "number_of_lines", 4), 0);  // the same again is no failure
    ASSERT_EQ(defineDimDS(h, "records", 0), 0);          // unlimited
    ASSERT_EQ(defineDimDS(h, "records", 0), 0);
    ASSERT_EQ(SetChrGA(h, "title", "granule"), 0);

    // In a file open for writing this call makes the product group. Its handle has a file id of
    // its own, which is why it is closed separately from h below.
    const dsHandle products = openProductsDS(h);
    ASSERT_GT(products.fid, 0);
    EXPECT_NE(products.fid, h.fid);
    EXPECT_EQ(products.sid, -1);
    EXPECT_EQ(products.fftype, FF_NCDF4);
    EXPECT_EQ(products.deflate, 5);
    // Four lines by three pixels, with 0 for the unused third dimension. The 12 elements of the
    // arrays below are these 4 * 3, the pixel index running fastest.
    const int32_t sizes[3] = {4, 3, 0};
    ASSERT_EQ(createDS(products, 0, "surface_temperature", sizes, kLineDims), 0);
    ASSERT_EQ(createDS(products, 0, "l2_flags", sizes, kLineDims), 0);
    const int16_t codes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -32767};
    // The three starts come first, then the three counts; both triples end in 0 for the dimension
    // a rank-2 variable does not have.
    ASSERT_EQ(writeDS(products, "surface_temperature", codes, 0, 0, 0, 4, 3, 0), 0);
    ASSERT_EQ(SetChrGA(products, "kind", "products"), 0);
    EXPECT_EQ(closeGroupDS(products), 0);

    const dsHandle nav = openGroupDS(h, "navigation_data");
    ASSERT_GT(nav.fid, 0);
    ASSERT_EQ(defineDS(nav, "latitude", NC_FLOAT, 2, sizes, kLineDims), 0);
    const float lat[12] = {10, 10.5f, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(writeDS(nav, "latitude", lat, 0, 0, 0, 4, 3, 0), 0);
    // A group handle opened again, from a group handle, addresses the same group.
    const dsHandle again = openGroupDS(nav, "navigation_data");
    EXPECT_EQ(again.fid, nav.fid);
    // nav is left open here, and again holds the same id; ending the file's own handle finishes
    // the granule, which the tests then open anew by its path.
    ASSERT_EQ(endDS(h), 0);
}

TEST(LayoutNetcdf, AGranuleWrittenThroughTheLibraryAlone) {
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeGranule(path);

    int ncid = -1, grp = -1, nav = -1, varid = -1, ndims = 0, dimids[NC_MAX_VAR_DIMS];
    // Reading back with plain netCDF calls keeps an error that the library makes both in writing
    // and in reading from going unnoticed.
    NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid));
    NCOK(nc_inq_ncid(ncid, "geophysical_data", &grp));
    NCOK(nc_inq_ncid(ncid, "navigation_data", &nav));
    NCOK(nc_inq_varid(grp, "surface_temperature", &varid));
    nc_type type = NC_NAT;
    NCOK(nc_inq_var(grp, varid, nullptr, &type, &ndims, dimids, nullptr));
    EXPECT_EQ(type, NC_SHORT);
    ASSERT_EQ(ndims, 2);
    char dimName[NC_MAX_NAME + 1];
    // The dimensions were defined on the file's root, yet their ids can be asked for through the
    // group, because netCDF-4 makes a parent's dimensions visible in its child groups.
    NCOK(nc_inq_dimname(grp, dimids[0], dimName));
    EXPECT_STREQ(dimName, "number_of_lines");
    int16_t codes[12] = {};
    NCOK(nc_get_var_short(grp, varid, codes));
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(codes[11], -32767);
    int shuffle = 0, deflate = 0, level = 0;
    NCOK(nc_inq_var_deflate(grp, varid, &shuffle, &deflate, &level));
    EXPECT_EQ(level, 5);

    // defineDS: no attributes at all, compressed as the handle says.
    NCOK(nc_inq_varid(nav, "latitude", &varid));
    // Starting at -1 makes the expected 0 an answer of the call and not the initial value.
    int natts = -1;
    NCOK(nc_inq_var(nav, varid, nullptr, &type, &ndims, dimids, &natts));
    EXPECT_EQ(type, NC_FLOAT);
    EXPECT_EQ(natts, 0);
    NCOK(nc_inq_dimname(nav, dimids[1], dimName));
    EXPECT_STREQ(dimName, "pixels_per_line");
    NCOK(nc_inq_var_deflate(nav, varid, &shuffle, &deflate, &level));
    EXPECT_EQ(deflate, 1);
    EXPECT_EQ(level, 5);
    float lat[12] = {};
    NCOK(nc_get_var_float(nav, varid, lat));
    EXPECT_EQ(lat[1], 10.5f);

    size_t length = 0;
    // nc_get_att_text adds no terminating NUL. The zeroed array supplies it: "products" takes 8 of
    // the 16 bytes.
    char text[16] = {};
    NCOK(nc_get_att_text(grp, NC_GLOBAL, "kind", text));
    EXPECT_STREQ(text, "products");
    EXPECT_EQ(nc_inq_attlen(ncid, NC_GLOBAL, "kind", &length), NC_ENOTATT);  // the group's only
    // One int has room for one id, and nc_inq_unlimdims writes an id for each unlimited dimension.
    // "records", defined twice in writeGranule, must still count once.
    int unlimited = -1, nUnlimited = 0;
    NCOK(nc_inq_unlimdims(ncid, &nUnlimited, &unlimited));
    EXPECT_EQ(nUnlimited, 1);
    NCOK(nc_close(ncid));

    // The flags dataset is left out of the list and reported through its type instead. The caller
    // owns the list and releases it with free.
    char *list = nullptr;
    int32_t flagsType = -1;
    EXPECT_EQ(getProdlist(path.c_str(), &list, &flagsType), 0);
    EXPECT_STREQ(list, "surface_temperature");
    EXPECT_EQ(flagsType, NC_INT);
    std::free(list);
}

TEST(LayoutNetcdf, EnumeratesGroupsDatasetsAndAttributes) {
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeGranule(path);
    const dsHandle h = openDS(path.c_str());
    ASSERT_NE(h.fid, -1);
    // Each of these lambdas binds a handle and leaves index, buffer and size open, the three
    // arguments that names() passes.
    const auto groupsOf = [](dsHandle x) {
        return names([&](int32_t i, char *n, int32_t s) { return groupNameDS(x, i, n, s); });
    };
    const auto datasetsOf = [](dsHandle x) {
        return names([&](int32_t i, char *n, int32_t s) { return datasetNameDS(x, i, n, s); });
    };
    const auto attrsOf = [](dsHandle x) {
        return names([&](int32_t i, char *n, int32_t s) { return attrNameDS(x, i, n, s); });
    };
    const std::vector<std::string> groups = {"geophysical_data", "navigation_data"};
    EXPECT_EQ(groupsOf(h), groups);
    EXPECT_EQ(datasetsOf(h), std::vector<std::string>{});
    EXPECT_EQ(attrsOf(h), std::vector<std::string>{"title"});

    const dsHandle products = openProductsDS(h);  // read-only file: the group exists
    ASSERT_GT(products.fid, 0);
    EXPECT_EQ(groupsOf(products), groups);  // groups below the root, from any handle
    EXPECT_EQ(datasetsOf(products), (std::vector<std::string>{"surface_temperature", "l2_flags"}));
    EXPECT_EQ(attrsOf(products), std::vector<std::string>{"kind"});
    dsHandle sst = products;
    // The copy holds the variable's id in sid and the group's id negated in fid. With it
    // attrNameDS lists the attributes of the variable, beginning with long_name, and not the
    // group's "kind".
    sst.sid = selectDS(products, "surface_temperature");
    sst.fid = -products.fid;
    const std::vector<std::string> sstAttrs = attrsOf(sst);
    // A fatal check, since the next lines index into the vector.
    ASSERT_GE(sstAttrs.size(), 3u);
    EXPECT_EQ(sstAttrs[0], "long_name");
    EXPECT_EQ(sstAttrs[1], "scale_factor");

    int32_t rank = -1;
    EXPECT_EQ(getRankDS(products, "surface_temperature", &rank), 0);
    EXPECT_EQ(rank, 2);
    char dims[3][80];
    // Without a NUL anywhere in the array beforehand, the empty dims[2] can only come from the
    // call, which must therefore fill the entry beyond the rank as well.
    std::memset(dims, 'x', sizeof dims);
    EXPECT_EQ(getDimNamesDS(products, "surface_temperature", dims), 0);
    EXPECT_STREQ(dims[0], "number_of_lines");
    EXPECT_STREQ(dims[1], "pixels_per_line");
    EXPECT_STREQ(dims[2], "");

    // Past the end: -1, silently; negative indices too.
    const auto r = runInChild([&] {
        char name[KELMORA_MAX_NAME] = "untouched";
        // The indices are the first ones past the end: two groups, two datasets, one attribute.
        // All four calls finish before printf reads name, so the text printed shows whether any of
        // them touched the buffer.
        std::printf("%d %d %d %d %s\n", groupNameDS(h, 2, name, sizeof name),
                    datasetNameDS(products, 2, name, sizeof name),
                    attrNameDS(products, 1, name, sizeof name),
                    groupNameDS(h, -1, name, sizeof name), name);
    });
    EXPECT_EQ(r.out, "-1 -1 -1 -1 untouched\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(closeGroupDS(products), 0);
    EXPECT_EQ(endDS(h), 0);
}

TEST(LayoutNetcdf, ANameThatDoesNotFitIsAFailure) {
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeGranule(path);
    const dsHandle h = openDS(path.c_str());
    const struct {
        int32_t size;
        int32_t result;
    } cases[] = {{17, 0}, {16, -1}, {1, -1}};  // "geophysical_data" is 16 characters
    for (const auto &c : cases) {
        const auto r = runInChild([&] {
            // The 'x' filling shows what the call wrote: "[]" appears only if the first byte
            // became NUL. Size 17 is the 16 characters and the NUL, size 16 is one short, and size
            // 1 holds the NUL alone.
            std::vector<char> name(static_cast<size_t>(c.size), 'x');
            const int32_t rc = groupNameDS(h, 0, name.data(), c.size);
            std::printf("%d [%s]\n", rc, name.data());
        });
        SCOPED_TRACE(c.size);
        if (c.result == 0) {
            EXPECT_EQ(r.out, "0 [geophysical_data]\n");
        } else {
            // The message, then nothing but the NUL in the caller's buffer.
            EXPECT_EQ(r.out.rfind("-E- api_layout.cpp ", 0), 0u) << r.out;
            // Everything after the first newline is the child's own line, the first line being the
            // library's message.
            EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "-1 []\n");
        }
    }
    // A null buffer of size 0 has no room even for the NUL; the call must still report the failure
    // and answer -1.
    const auto r = runInChild([&] { std::printf("%d\n", groupNameDS(h, 0, nullptr, 0)); });
    EXPECT_NE(r.out.find("-E- "), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "-1\n");
    endDS(h);
}

TEST(LayoutNetcdf, FailuresAreReportedAndReturned) {
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeGranule(path);
    struct Case {
        const char *label;
        // The calls are only stored here and run later in table order, on handles captured by
        // reference, so those handles must outlive the loop.
        std::function<int32_t()> call;
        int32_t result;
        const char *message;  // the text after "-E- <file> <line>: "
    };
    const std::string readOnly = path;
    const std::string fresh = dir.file("fresh.nc");
    // The handles are opened inside the child too, so that the files and the messages belong to
    // one process whose output is collected.
    const auto r = runInChild([&] {
        const dsHandle w = startDS(fresh.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        const dsHandle ro = openDS(readOnly.c_str());
        // The first case depends on this: "x" exists with length 4, so asking for length 5
        // conflicts where a repeated 4 would be accepted.
        defineDimDS(w, "x", 4);
        const char xDim[3][80] = {"x", "", ""};
        const Case cases[] = {
            {"another length", [&] { return defineDimDS(w, "x", 5); }, NC_ENAMEINUSE,
             "NetCDF: String match to name in use for x"},
            {"negative length", [&] { return defineDimDS(w, "y", -1); }, NC_EDIMSIZE,
             "NetCDF: Invalid dimension size for y"},
            {"read-only file", [&] { return defineDimDS(ro, "z", 1); }, NC_EPERM,
             "NetCDF: Write to read only for z"},
            {"missing dimension", [&] { return defineDS(w, "v", NC_FLOAT, 2, nullptr, kLineDims); },
             NC_EBADDIM, "NetCDF: Invalid dimension ID or name for number of lines"},
            {"bad type", [&] { return defineDS(w, "v", 99, 1, nullptr, xDim); }, NC_EBADTYPE,
             "NetCDF: Not a valid data type or _FillValue type mismatch for v"},
            {"missing group on a read-only file", [&] { return openGroupDS(ro, "nothing").fid; },
             -1, "NetCDF: Write to read only for nothing"},
            {"rank of a missing dataset",
             [&] {
                 int32_t rank = 0;
                 return getRankDS(w, "none", &rank);
             },
             NC_ENOTVAR, "NetCDF: Variable not found for none"},
            {"dimension names of a missing dataset",
             [&] {
                 char dims[3][80];
                 return getDimNamesDS(w, "none", dims);
             },
             NC_ENOTVAR, "NetCDF: Variable not found for none"},
        };
        for (const Case &c : cases) {
            // c.call() is evaluated before printf writes anything, so the library's message comes
            // out ahead of this line. The parsing below relies on that order.
            std::printf("%s => %d\n", c.label, c.call());
            std::printf("expected %d: %s\n", c.result, c.message);
        }
    });
    ASSERT_TRUE(r.exited);
    // Each case prints its message, then its result and the expectation.
    std::vector<std::string> lines;
    // Splits at newlines; a last piece without one would be dropped.
    for (size_t b = 0, e; (e = r.out.find('\n', b)) != std::string::npos; b = e + 1) {
        lines.push_back(r.out.substr(b, e - b));
    }
    // Eight cases of three lines each, 24 in all. A case added to the table needs this number
    // raised, and a call that prints no message or two breaks the grouping by three.
    ASSERT_EQ(lines.size(), 3u * 8) << r.out;
    for (size_t i = 0; i < lines.size(); i += 3) {
        const std::string &message = lines[i], &result = lines[i + 1], &expected = lines[i + 2];
        // Cuts at the first ": " only, because the message text has colons of its own: "expected
        // -1: NetCDF: Write to read only" gives "NetCDF: Write to read only".
        const std::string want = expected.substr(expected.find(": ") + 2);
        // "expected " is 9 characters long, so the code runs from there to the first colon: in
        // "expected -1: ..." the colon is at 11 and the 2 characters between are "-1".
        const std::string code = expected.substr(9, expected.find(':') - 9);
        SCOPED_TRACE(result);
        EXPECT_EQ(message.rfind("-E- nc_layout.cpp ", 0), 0u) << message;
        EXPECT_EQ(message.substr(message.find(": ") + 2), want);
        EXPECT_EQ(result.substr(result.find("=> ") + 3), code);
    }
}

TEST(LayoutNetcdf, DefineDsMakesScalarsAndIntegerVariables) {
    TempDir dir;
    const std::string path = dir.file("v.nc");
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 2);
    ASSERT_EQ(defineDimDS(h, "number_of_lines", 2), 0);
    // Rank 0 needs neither sizes nor dimension names, so both pointers may be null.
    ASSERT_EQ(defineDS(h, "scalar", NC_DOUBLE, 0, nullptr, nullptr), 0);
    const char one[3][80] = {"number of lines", "", ""};
    ASSERT_EQ(defineDS(h, "counts", NC_UINT, 1, nullptr, one), 0);
    // _FillValue is set before data are written.
    const uint32_t fill = 7;
    // A copy of the file handle with the variable's id in sid directs setAttr to the variable; h
    // itself keeps addressing the file.
    dsHandle counts = h;
    counts.sid = selectDS(h, "counts");
    ASSERT_EQ(setAttr(counts, "_FillValue", NC_UINT, 1, &fill), 0);
    const uint32_t values[2] = {65535, 3};  // the marker becomes the fill value
    ASSERT_EQ(writeDS(h, "counts", values, 0, 0, 0, 2, 0, 0), 0);
    ASSERT_EQ(endDS(h), 0);

    int ncid = -1, varid = -1, ndims = -1;
    NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid));
    NCOK(nc_inq_varid(ncid, "scalar", &varid));
    NCOK(nc_inq_varndims(ncid, varid, &ndims));
    EXPECT_EQ(ndims, 0);
    NCOK(nc_inq_varid(ncid, "counts", &varid));
    uint32_t back[2] = {};
    NCOK(nc_get_var_uint(ncid, varid, back));
    // The plain netCDF read returns the stored number: 65535 was replaced by 7 during writing,
    // while the ordinary value 3 passes through.
    EXPECT_EQ(back[0], 7u);
    EXPECT_EQ(back[1], 3u);
    NCOK(nc_close(ncid));
}

TEST(LayoutTypes, NamesAndCodesOfBothFormats) {
    const struct {
        const char *name;
        int32_t hdf4, netcdf;
    } rows[] = {
        {"byte", 20, NC_BYTE},     {"ubyte", 21, NC_UBYTE},  {"short", 22, NC_SHORT},
        {"ushort", 23, NC_USHORT}, {"int", 24, NC_INT},      {"uint", 25, NC_UINT},
        {"float", 5, NC_FLOAT},    {"double", 6, NC_DOUBLE}, {"char", 4, NC_CHAR},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(typeNameDS(FF_HDF4, row.hdf4), row.name);
        EXPECT_STREQ(typeNameDS(FF_NCDF4, row.netcdf), row.name);
        EXPECT_EQ(typeCodeDS(FF_HDF4, row.name), row.hdf4);
        EXPECT_EQ(typeCodeDS(FF_NCDF4, row.name), row.netcdf);
        // Formats 2 and -1 are neither of the two known ones: the name lookup answers null and the
        // code lookup -1, even for a type that is valid elsewhere.
        EXPECT_EQ(typeNameDS(2, row.netcdf), nullptr);
        EXPECT_EQ(typeCodeDS(-1, row.name), -1);
    }
    // Codes of one format are not those of the other, and unknown codes have no name.
    for (const int32_t code : {NC_STRING, NC_INT64, NC_UINT64, 0, -1}) {
        EXPECT_EQ(typeNameDS(FF_NCDF4, code), nullptr) << code;
    }
    for (const int32_t code : {3 /* DFNT_UCHAR8 */, 26 /* DFNT_INT64 */, 1, 0}) {
        EXPECT_EQ(typeNameDS(FF_HDF4, code), nullptr) << code;
    }
    // Names match exactly: another case, a trailing space or an empty string is refused, and so
    // are "string" and "int64", names outside the nine of the table.
    for (const char *name : {"Short", "short ", "", "string", "int64"}) {
        EXPECT_EQ(typeCodeDS(FF_NCDF4, name), -1) << name;
    }
    EXPECT_EQ(typeCodeDS(FF_HDF4, nullptr), -1);
}

}  // namespace
