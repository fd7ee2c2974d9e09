// The netCDF helper and general utility stand-ins.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <regex>

#include "gen_util.h"
#include "harness.h"
#include "nc_helper.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

// Both calls run in a child process because check_err may exit, which would otherwise end the test
// program; the line "went on" shows that control came back.
TEST(CheckErr, ZeroReturnsAndAnythingElseEndsTheProcess) {
    const auto ok = runInChild([] {
        check_err(NC_NOERR, 10, "here.c");
        std::printf("went on\n");
    });
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "went on\n");
    EXPECT_EQ(ok.err, "");

    const auto r = runInChild([] {
        check_err(NC_ENOTATT, 42, "wrapper.cpp");
        std::printf("went on\n");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message carries the caller's file name and line number, then the library's own text for
    // the code, so the third argument is printed before the second.
    EXPECT_EQ(r.err, std::string("-E- wrapper.cpp 42: ") + nc_strerror(NC_ENOTATT) + "\n");
}

struct Chunked {
    int storage;
    std::vector<size_t> chunks;
    int shuffle, deflate, level;
};

// Defines dims (0 = unlimited) and one short variable over them, then nc_init_compress.
Chunked compress(const std::vector<size_t> &dims, const std::vector<size_t> &given, int level) {
    TempDir dir;
    int ncid = 0;
    EXPECT_EQ(nc_create(dir.file("c.nc").c_str(), NC_NETCDF4, &ncid), NC_NOERR);
    std::vector<int> dimids(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) {
        const std::string name = "d" + std::to_string(i);
        EXPECT_EQ(nc_def_dim(ncid, name.c_str(), dims[i] == 0 ? NC_UNLIMITED : dims[i], &dimids[i]),
                  NC_NOERR);
    }
    int varid = 0;
    EXPECT_EQ(nc_def_var(ncid, "v", NC_SHORT, static_cast<int>(dims.size()), dimids.data(), &varid),
              NC_NOERR);
    // An empty list becomes a null pointer, so the {5000} case also covers a caller that passes no
    // lengths.
    EXPECT_EQ(nc_init_compress(ncid, varid, dimids.data(), static_cast<int>(dims.size()),
                               given.empty() ? nullptr : given.data(), level),
              NC_NOERR);
    Chunked c{};
    // nc_inq_var_chunking writes one length per dimension through a bare pointer, so the vector
    // must have its full size before the call.
    c.chunks.resize(dims.size());
    EXPECT_EQ(nc_inq_var_chunking(ncid, varid, &c.storage, c.chunks.data()), NC_NOERR);
    EXPECT_EQ(nc_inq_var_deflate(ncid, varid, &c.shuffle, &c.deflate, &c.level), NC_NOERR);
    nc_close(ncid);
    return c;
}

TEST(InitCompress, ChosenChunksAreWholeLinesAndAFewHundredOfThem) {
    struct Case {
        std::vector<size_t> dims, given, expected;
    };
    // A given length of 0 leaves the choice to the helper: 256 along the first dimension, or the
    // whole dimension when it is shorter, and the full length of the others. So 2048 x 1536 gives
    // 256 x 1536, while 100 x 1536 gives 100 x 1536.
    const Case cases[] = {
        {{2048, 1536}, {0, 0}, {256, 1536}},
        {{100, 1536}, {0, 0}, {100, 1536}},  // never longer than the dimension
        {{0, 1354}, {0, 0}, {256, 1354}},    // unlimited lines
        {{2000, 50, 3}, {0, 0, 0}, {256, 50, 3}},
        {{5000}, {}, {256}},                  // no lengths given at all
        {{2048, 1536}, {16, 0}, {16, 1536}},  // given lengths are kept
    };
    for (const Case &c : cases) {
        const Chunked got = compress(c.dims, c.given, 5);
        EXPECT_EQ(got.storage, NC_CHUNKED);
        EXPECT_EQ(got.chunks, c.expected);
        EXPECT_EQ(got.shuffle, 1);
        EXPECT_EQ(got.deflate, 1);
        EXPECT_EQ(got.level, 5);
    }
}

TEST(Filesize, SizeOrMinusOne) {
    TempDir dir;
    kmtest::writeFile(dir.file("f"), "12345");
    EXPECT_EQ(filesize(dir.file("f").c_str()), 5);
    kmtest::writeFile(dir.file("empty"), "");
    EXPECT_EQ(filesize(dir.file("empty").c_str()), 0);
    EXPECT_EQ(filesize(dir.file("missing").c_str()), -1);
}

}  // namespace
