// Dataset lookup and shape queries on netCDF-4 files.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;

// Runs the lookup, shape, type and count queries on a netCDF-4 file, then on an identifier that is
// not open and on format codes the library does not know. The fixture builds the file with plain
// netCDF calls, reopens it read-only and offers one handle for the root group and one for the
// group "sub". Calls whose printing or exit matters run in a child process; its captured output is
// compared exactly, or by a regular expression that leaves the reported file name and line number
// open.
#define NCOK(call) ASSERT_EQ((call), NC_NOERR) << #call

constexpr int32_t kUntouched = -7;
constexpr size_t kHuge = size_t{1} << 31;  // one more than the largest 32-bit length

// A file of a few shapes:
//   grid(x = 100, y = 200) short, scalar int, series(t, unlimited, 7 written) float,
//   wide(x, huge = 2^31) byte (chunked, nothing written), two global attributes, and the
//   group "sub" with inner(y) double and one attribute.
class DatasetNetcdf : public ::testing::Test {
  protected:
    void SetUp() override {
        int ncid = -1, x = -1, y = -1, t = -1, huge = -1, v = -1, sub = -1;
        NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
        NCOK(nc_def_dim(ncid, "x", 100, &x));
        NCOK(nc_def_dim(ncid, "y", 200, &y));
        NCOK(nc_def_dim(ncid, "t", NC_UNLIMITED, &t));
        NCOK(nc_def_dim(ncid, "huge", kHuge, &huge));
        const int grid[2] = {x, y}, wide[2] = {x, huge};
        // The order of definition fixes the varids that the lookup test expects: grid 0, scalar 1,
        // series 2, wide 3. Ids count separately in each group, so inner in "sub" is 0 again. A
        // new variable belongs after these.
        NCOK(nc_def_var(ncid, "grid", NC_SHORT, 2, grid, &v));
        NCOK(nc_def_var(ncid, "scalar", NC_INT, 0, nullptr, &v));
        NCOK(nc_def_var(ncid, "series", NC_FLOAT, 1, &t, &v));
        const float seven[7] = {};
        const size_t start = 0, count = 7;
        // Has to come before v is reused for "wide". Writing 7 values makes the current length of
        // the unlimited dimension t 7, which the shape test expects. No nc_enddef is needed, since
        // netCDF-4 files switch between define and data mode by themselves.
        NCOK(nc_put_vara_float(ncid, v, &start, &count, seven));
        NCOK(nc_def_var(ncid, "wide", NC_BYTE, 2, wide, &v));
        // With chunked storage only chunks that are written take space, so a variable of 100 x
        // 2^31 = 214748364800 bytes stays cheap as long as nothing is put into it.
        const size_t chunks[2] = {1, 4096};
        NCOK(nc_def_var_chunking(ncid, v, NC_CHUNKED, chunks));
        NCOK(nc_put_att_text(ncid, NC_GLOBAL, "title", 1, "a"));
        NCOK(nc_put_att_text(ncid, NC_GLOBAL, "history", 1, "b"));
        NCOK(nc_def_grp(ncid, "sub", &sub));
        // The dimension y belongs to the root group; netCDF-4 lets a subgroup use the dimensions
        // of its parents.
        NCOK(nc_def_var(sub, "inner", NC_DOUBLE, 1, &y, &v));
        NCOK(nc_put_att_text(sub, NC_GLOBAL, "note", 1, "c"));
        NCOK(nc_close(ncid));
        NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid_));
        NCOK(nc_inq_ncid(ncid_, "sub", &sub_));
    }
    // Closing the root id closes the whole file, so sub_ needs no close of its own and is invalid
    // from here on.
    void TearDown() override { nc_close(ncid_); }

    dsHandle root() const { return dsHandle{ncid_, -1, FF_NCDF4, 0}; }
    dsHandle sub() const { return dsHandle{sub_, -1, FF_NCDF4, 0}; }

    TempDir dir;
    const std::string path = dir.file("d.nc");
    int ncid_ = -1, sub_ = -1;
};

TEST_F(DatasetNetcdf, SelectAndCheckGiveTheVaridOrMinusOneAndPrintNothing) {
    struct Case {
        bool inSub;
        const char *name;
        int expected;  // varid, or -1
    };
    const Case cases[] = {
        {false, "grid", 0},
        {false, "series", 2},
        {false, "wide", 3},
        {false, "nosuch", -1},
        {false, "", -1},
        {false, "inner", -1},  // names are looked up in the group fid names
                               // only
        {true, "inner", 0},
        {true, "grid", -1},
    };
    for (const Case &c : cases) {
        const dsHandle h = c.inSub ? sub() : root();
        // Both lookups run in the child so that anything they print is caught. For "series" the
        // whole output has to be "2 2" and a line break, for an absent name "-1 -1".
        const ChildResult r =
            runInChild([&] { std::printf("%d %d\n", selectDS(h, c.name), checkDS(h, c.name)); });
        const std::string what = std::string(c.inSub ? "sub/" : "") + c.name;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, std::to_string(c.expected) + " " + std::to_string(c.expected) + "\n")
            << what;
        EXPECT_EQ(r.err, "") << what;
    }
}

TEST_F(DatasetNetcdf, GetDimsWritesOneLengthPerDimension) {
    struct Case {
        const char *name;
        int32_t status;
        // One entry more than the highest rank used here, so the last one must keep kUntouched in
        // every case.
        int32_t dims[3];
        const char *message;  // the netCDF text, for a failure
    };
    const Case cases[] = {
        {"grid", NC_NOERR, {100, 200, kUntouched}, nullptr},
        {"scalar", NC_NOERR, {kUntouched, kUntouched, kUntouched}, nullptr},
        {"series", NC_NOERR, {7, kUntouched, kUntouched}, nullptr},  // the current length
        {"nosuch", NC_ENOTVAR, {kUntouched, kUntouched, kUntouched}, "NetCDF: Variable not found"},
        // 2^31 does not fit: refused rather than wrapped to -2^31
        {"wide",
         NC_ERANGE,
         {100, kUntouched, kUntouched},
         "NetCDF: Numeric conversion not representable"},
    };
    for (const Case &c : cases) {
        const ChildResult r = runInChild([&] {
            int32_t dims[3] = {kUntouched, kUntouched, kUntouched};
            // Calling in a statement of its own ensures that dims is read after the call, because
            // C++ does not fix the order in which function arguments are evaluated.
            const int32_t status = getDimsDS(root(), c.name, dims);
            std::printf("%d %d %d %d\n", status, dims[0], dims[1], dims[2]);
        });
        // For "wide" this is NC_ERANGE followed by 100 -7 -7: the length of x is already stored
        // when the second dimension is refused.
        const std::string last = std::to_string(c.status) + " " + std::to_string(c.dims[0]) + " " +
                                 std::to_string(c.dims[1]) + " " + std::to_string(c.dims[2]) + "\n";
        // The call prints its message before the child prints the result, hence message + last.
        // The pattern [^/ ]+ accepts a file name without directories, and [0-9]+ any line number,
        // so edits to the library's sources do not break the test.
        const std::string message =
            c.message ? std::string("-E- [^/ ]+ [0-9]+: ") + c.message + " for " + c.name + "\n"
                      : "";
        EXPECT_EQ(r.status, 0) << c.name;
        // regex_match has to cover the entire output, so a successful query that printed any extra
        // text would fail here.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(message + last))) << c.name << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(DatasetNetcdf, GetTypeGivesTheStoredType) {
    struct Case {
        bool inSub;
        const char *name;
        int32_t status, type;
    };
    const Case cases[] = {
        {false, "grid", NC_NOERR, NC_SHORT},       {false, "scalar", NC_NOERR, NC_INT},
        {false, "wide", NC_NOERR, NC_BYTE},        {true, "inner", NC_NOERR, NC_DOUBLE},
        {false, "nosuch", NC_ENOTVAR, kUntouched},
    };
    for (const Case &c : cases) {
        // The "nosuch" case prints a message, which the child captures together with the status
        // and the type. That type must still be -7, since a failed query may not write it.
        const ChildResult r = runInChild([&] {
            int32_t type = kUntouched;
            const int32_t status = getTypeDS(c.inSub ? sub() : root(), c.name, &type);
            std::printf("%d %d\n", status, type);
        });
        const std::string last = std::to_string(c.status) + " " + std::to_string(c.type) + "\n";
        const std::string message =
            c.status == NC_NOERR
                ? ""
                : std::string("-E- [^/ ]+ [0-9]+: NetCDF: Variable not found for ") + c.name + "\n";
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(message + last))) << c.name << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(DatasetNetcdf, FileInfoCountsTheVariablesAndAttributesOfTheGroup) {
    int32_t nDatasets = -1, nAttrs = -1;
    EXPECT_EQ(fileInfo(root(), &nDatasets, &nAttrs), NC_NOERR);
    EXPECT_EQ(nDatasets, 4);  // inner, in the subgroup, is not counted
    EXPECT_EQ(nAttrs, 2);
    // Reuses the variables that hold 4 and 2 from the root group, so finding 1 and 1 shows that
    // this call wrote both.
    EXPECT_EQ(fileInfo(sub(), &nDatasets, &nAttrs), NC_NOERR);
    EXPECT_EQ(nDatasets, 1);
    EXPECT_EQ(nAttrs, 1);
}

TEST(DatasetNetcdfFailures, FailedQueriesOnABadIdReportAndReturnTheStatus) {
    // No file is opened in this test, and netCDF answers an id it does not know with NC_EBADID.
    const dsHandle closed{123456, -1, FF_NCDF4, 0};
    const ChildResult r = runInChild([&] {
        int32_t n = kUntouched, a = kUntouched, dims[1] = {kUntouched}, type = kUntouched;
        std::printf("%d %d %d\n", fileInfo(closed, &n, &a), n, a);
        std::printf("%d %d\n", getDimsDS(closed, "v", dims), dims[0]);
        std::printf("%d %d\n", getTypeDS(closed, "v", &type), type);
        std::printf("%d %d\n", selectDS(closed, "v"), checkDS(closed, "v"));
    });
    EXPECT_EQ(r.status, 0);
    const std::string bad = std::to_string(NC_EBADID), u = std::to_string(kUntouched);
    // The three queries each report the error before their result line. The message for fileInfo
    // has no "for v", as that call takes no dataset name. The two lookups add no message: a bad id
    // gives the same silent -1 as an absent name.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("-E- [^/ ]+ [0-9]+: NetCDF: Not a valid ID\n" + bad + " " + u + " " + u +
                          "\n" + "-E- [^/ ]+ [0-9]+: NetCDF: Not a valid ID for v\n" + bad + " " +
                          u + "\n" + "-E- [^/ ]+ [0-9]+: NetCDF: Not a valid ID for v\n" + bad +
                          " " + u + "\n-1 -1\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(DatasetDispatch, SelectShowsTheUnknownCodeAndTheOthersDoNot) {
    int32_t a = 0, b = 0, dims[3] = {};
    struct Case {
        const char *name;
        // std::function gives the lambdas with and without captures one common type, so they fit
        // in the same table.
        std::function<void()> call;
        const char *expected;  // after "-E- <file> <line> "
    };
    const Case cases[] = {
        {"selectDS 3",
         [] {
             selectDS(dsHandle{1, -1, 3, 0}, "v");
         },
         "fftype 3 not defined\n"},
        {"selectDS -1",
         [] {
             selectDS(dsHandle{1, -1, -1, 0}, "v");
         },
         "fftype -1 not defined\n"},
        {"checkDS",
         [] {
             checkDS(dsHandle{1, -1, 3, 0}, "v");
         },
         "fftype not defined\n"},
        {"fileInfo",
         [&] {
             fileInfo(dsHandle{1, -1, 3, 0}, &a, &b);
         },
         "fftype not defined\n"},
        {"getDimsDS",
         [&] {
             getDimsDS(dsHandle{1, -1, 3, 0}, "v", dims);
         },
         "fftype not defined\n"},
        {"getTypeDS",
         [&] {
             getTypeDS(dsHandle{1, -1, 3, 0}, "v", &a);
         },
         "fftype not defined\n"},
    };
    for (const Case &c : cases) {
        // Each call ends its process, so every case needs a child of its own. A call that returned
        // would leave status 0, as in the tests above, instead of the 1 expected here.
        const ChildResult r = runInChild(c.call);
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        // Unlike the messages for failed queries, these have no colon after the line number. Only
        // selectDS includes the code, and the cases 3 and -1 show that it is printed with its
        // sign.
        EXPECT_TRUE(
            std::regex_match(r.out, std::regex(std::string("-E- [^/ ]+ [0-9]+ ") + c.expected)))
            << c.name << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

}  // namespace
