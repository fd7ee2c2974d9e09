// netCDF files against inputs outside the library's contract: variables of rank above 3,
// slabs that do not fit their variable, and a file system that runs out of room.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;

#define NCOK(call) ASSERT_EQ((call), NC_NOERR) << #call

dsHandle ncHandle(int ncid) { return dsHandle{ncid, -1, FF_NCDF4, 0}; }

std::string literal(const std::string &text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// "-E- <file> <line>: <nc_strerror(status)> for <name>\n", as a regular expression.
std::string report(int status, const std::string &name) {
    return "-E- [^/ ]+ [0-9]+: " + literal(nc_strerror(status)) + " for " + literal(name) + "\n";
}

// Exactly three positions of storage of their own, so that a read or write of a fourth is
// caught by the address sanitizer.
struct Triple {
    std::unique_ptr<int32_t[]> v;
    explicit Triple(int32_t a, int32_t b, int32_t c) : v(new int32_t[3]{a, b, c}) {}
    int32_t *get() const { return v.get(); }
};

// A file holding "v5", a short variable of rank 5 (2 x 2 x 2 x 2 x 2), with a "_FillValue"
// or without.
std::string rankFiveFile(const TempDir &dir, bool withFill) {
    const std::string path = dir.file(withFill ? "fill5.nc" : "plain5.nc");
    int ncid = -1, dimids[5], varid = -1;
    EXPECT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), NC_NOERR);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(nc_def_dim(ncid, ("d" + std::to_string(i)).c_str(), 2, &dimids[i]), NC_NOERR);
    }
    EXPECT_EQ(nc_def_var(ncid, "v5", NC_SHORT, 5, dimids, &varid), NC_NOERR);
    if (withFill) {
        const short fill = -999;
        EXPECT_EQ(nc_put_att_short(ncid, varid, "_FillValue", NC_SHORT, 1, &fill), NC_NOERR);
    }
    EXPECT_EQ(nc_close(ncid), NC_NOERR);
    return path;
}

TEST(RankAboveThreeNetcdf, ReadsAndShapeQueriesAreRefusedAsInvalidArguments) {
    TempDir dir;
    const std::string path = rankFiveFile(dir, false);
    const ChildResult r = runInChild([&] {
        const dsHandle h = openDS(path.c_str());
        const Triple start(0, 0, 0), count(1, 1, 1), dims(-7, -7, -7);
        std::unique_ptr<short[]> data(new short[1]{42});
        const int32_t read = readDS(h, "v5", start.get(), nullptr, count.get(), data.get());
        std::printf("read %d %d\n", read, data[0]);
        const int32_t shape = getDimsDS(h, "v5", dims.get());
        std::printf("dims %d %d %d %d\n", shape, dims.get()[0], dims.get()[1], dims.get()[2]);
        int32_t type = 0;
        const int32_t typed = getTypeDS(h, "v5", &type);  // unaffected
        std::printf("type %d %d\n", typed, type);
        endDS(h);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(report(NC_EINVAL, "v5") + "read " + std::to_string(NC_EINVAL) + " 42\n" +
                          report(NC_EINVAL, "v5") + "dims " + std::to_string(NC_EINVAL) +
                          " -7 -7 -7\ntype 0 3\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(RankAboveThreeNetcdf, AWriteIsTheWriteFailureWithOrWithoutFillValue) {
    TempDir dir;
    for (const bool withFill : {false, true}) {
        const std::string path = rankFiveFile(dir, withFill);
        const ChildResult r = runInChild([&] {
            int ncid = -1;
            if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
                std::exit(99);
            }
            std::unique_ptr<short[]> data(new short[1]{-32767});
            writeDS(ncHandle(ncid), "v5", data.get(), 0, 0, 0, 1, 1, 1);
            std::printf("returned\n");
        });
        EXPECT_TRUE(r.exited) << withFill;
        EXPECT_EQ(r.status, 1) << withFill;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(report(NC_EINVAL, "v5")))) << r.out;
        EXPECT_EQ(r.err, "") << withFill;
    }
}

// ------------------------------------------------- writes through "_FillValue" staging ----

// A file holding "fill" and "plain", short variables over (y = 4, x = 5), the first with
// "_FillValue" -999, and "grow", over (an unlimited dimension, x), with the same fill value.
std::string slabFile(const TempDir &dir) {
    const std::string path = dir.file("slab.nc");
    int ncid = -1, y = -1, x = -1, u = -1, varid = -1;
    EXPECT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), NC_NOERR);
    EXPECT_EQ(nc_def_dim(ncid, "y", 4, &y), NC_NOERR);
    EXPECT_EQ(nc_def_dim(ncid, "x", 5, &x), NC_NOERR);
    EXPECT_EQ(nc_def_dim(ncid, "u", NC_UNLIMITED, &u), NC_NOERR);
    const short fill = -999;
    const int yx[2] = {y, x}, ux[2] = {u, x};
    EXPECT_EQ(nc_def_var(ncid, "fill", NC_SHORT, 2, yx, &varid), NC_NOERR);
    EXPECT_EQ(nc_put_att_short(ncid, varid, "_FillValue", NC_SHORT, 1, &fill), NC_NOERR);
    EXPECT_EQ(nc_def_var(ncid, "plain", NC_SHORT, 2, yx, &varid), NC_NOERR);
    EXPECT_EQ(nc_def_var(ncid, "grow", NC_SHORT, 2, ux, &varid), NC_NOERR);
    EXPECT_EQ(nc_put_att_short(ncid, varid, "_FillValue", NC_SHORT, 1, &fill), NC_NOERR);
    EXPECT_EQ(nc_close(ncid), NC_NOERR);
    return path;
}

std::vector<short> readAll(const std::string &path, const char *name, size_t n) {
    int ncid = -1, varid = -1;
    std::vector<short> values(n, 0);
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR);
    EXPECT_EQ(nc_get_var_short(ncid, varid, values.data()), NC_NOERR);
    nc_close(ncid);
    return values;
}

TEST(WriteStagingNetcdf, OnlyThePositionsWithinTheRankAreCounted) {
    TempDir dir;
    const std::string path = slabFile(dir);
    const ChildResult r = runInChild([&] {
        int ncid = -1;
        if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
            std::exit(99);
        }
        const dsHandle h = ncHandle(ncid);
        // 20 values in storage of exactly that size: a count beyond the rank is ignored.
        std::unique_ptr<short[]> values(new short[20]);
        for (short i = 0; i < 20; ++i) {
            values[static_cast<size_t>(i)] = i % 7 == 0 ? -32767 : i;
        }
        std::printf("%d\n", writeDS(h, "fill", values.get(), 0, 0, 0, 4, 5, 3));
        // A zero count within the rank writes nothing and reads nothing.
        std::printf("%d\n", writeDS(h, "fill", nullptr, 1, 0, 0, 0, 5, 0));
        std::printf("%d\n", writeDS(h, "fill", nullptr, 1, 2, 0, 2, 0, 0));
        nc_close(ncid);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n0\n0\n");
    EXPECT_EQ(r.err, "");
    std::vector<short> expected(20);
    for (short i = 0; i < 20; ++i) {
        expected[static_cast<size_t>(i)] = i % 7 == 0 ? -999 : i;
    }
    EXPECT_EQ(readAll(path, "fill", 20), expected);
}

TEST(WriteStagingNetcdf, ASlabThatDoesNotFitFailsAsItDoesWithoutFillValue) {
    struct Case {
        const char *what;
        int32_t start[3], count[3];
        int status;
    };
    constexpr int32_t kMax = INT32_MAX;
    const Case cases[] = {
        {"a count far beyond the dimension", {0, 0, 0}, {kMax, 5, 0}, NC_EEDGE},
        {"one row too many", {1, 0, 0}, {4, 5, 0}, NC_EEDGE},
        {"the second dimension", {0, 3, 0}, {1, 3, 0}, NC_EEDGE},
        {"a start past the end", {5, 0, 0}, {1, 1, 0}, NC_EINVALCOORDS},
        {"a start at the end", {0, 5, 0}, {1, 1, 0}, NC_EINVALCOORDS},
        {"the first dimension first", {0, 6, 0}, {5, 1, 0}, NC_EEDGE},
    };
    TempDir dir;
    const std::string path = slabFile(dir);
    for (const Case &c : cases) {
        std::string outputs[2];
        for (const bool withFill : {false, true}) {
            const ChildResult r = runInChild([&] {
                int ncid = -1;
                if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
                    std::exit(99);
                }
                std::unique_ptr<short[]> values(new short[4]{1, 2, 3, 4});
                writeDS(ncHandle(ncid), withFill ? "fill" : "plain", values.get(), c.start[0],
                        c.start[1], c.start[2], c.count[0], c.count[1], c.count[2]);
                std::printf("returned\n");
            });
            EXPECT_TRUE(r.exited) << c.what;
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, "") << c.what;
            outputs[withFill] = std::regex_replace(r.out, std::regex("for (fill|plain)"), "for v");
        }
        EXPECT_TRUE(std::regex_match(outputs[0], std::regex(report(c.status, "v"))))
            << c.what << ": " << outputs[0];
        EXPECT_EQ(outputs[1], outputs[0]) << c.what;
    }
}

TEST(WriteStagingNetcdf, AnUnlimitedDimensionOfAnEnclosingGroupGrowsToo) {
    TempDir dir;
    const std::string path = dir.file("group.nc");
    int ncid = -1, grp = -1, u = -1, varid = -1;
    NCOK(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid));
    NCOK(nc_def_dim(ncid, "u", NC_UNLIMITED, &u));
    NCOK(nc_def_grp(ncid, "g", &grp));
    NCOK(nc_def_var(grp, "v", NC_SHORT, 1, &u, &varid));
    const short fill = -999;
    NCOK(nc_put_att_short(grp, varid, "_FillValue", NC_SHORT, 1, &fill));
    NCOK(nc_close(ncid));
    const ChildResult r = runInChild([&] {
        int file = -1, group = -1;
        if (nc_open(path.c_str(), NC_WRITE, &file) != NC_NOERR ||
            nc_inq_ncid(file, "g", &group) != NC_NOERR) {
            std::exit(99);
        }
        const short values[3] = {1, -32767, 3};
        std::printf("%d\n", writeDS(ncHandle(group), "v", values, 2, 0, 0, 3, 0, 0));
        nc_close(file);
    });
    EXPECT_EQ(r.out, "0\n");
    NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid));
    NCOK(nc_inq_ncid(ncid, "g", &grp));
    short back[5] = {};
    NCOK(nc_get_var_short(grp, varid, back));
    EXPECT_EQ(std::vector<short>(back, back + 5), (std::vector<short>{-999, -999, 1, -999, 3}));
    NCOK(nc_close(ncid));
}

TEST(WriteStagingNetcdf, AnUnlimitedDimensionGrowsToTakeTheSlab) {
    TempDir dir;
    const std::string path = slabFile(dir);
    const ChildResult r = runInChild([&] {
        int ncid = -1;
        if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
            std::exit(99);
        }
        const short values[10] = {1, -32767, 3, 4, 5, 6, 7, 8, 9, -32767};
        std::printf("%d\n", writeDS(ncHandle(ncid), "grow", values, 2, 0, 0, 2, 5, 0));
        nc_close(ncid);
    });
    EXPECT_EQ(r.out, "0\n");
    const std::vector<short> all = readAll(path, "grow", 20);
    EXPECT_EQ(std::vector<short>(all.begin() + 10, all.end()),
              (std::vector<short>{1, -999, 3, 4, 5, 6, 7, 8, 9, -999}));
}

// ------------------------------------------------------------------- a full file system ----

// Runs body in a child whose files may not grow beyond limit bytes (the write that would
// make one larger fails with EFBIG, as on a full disk).
ChildResult withRoomFor(rlim_t limit, const std::function<void()> &body) {
    return runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit room{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &room) != 0) {
            std::exit(99);
        }
        body();
    });
}

// A netCDF-4 file with "v", floats over (1000, 1000), to be filled with 4 MB of values that
// do not compress.
int bigFile(const std::string &path, int32_t deflate, dsHandle &h) {
    h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, deflate);
    int d[2] = {-1, -1}, varid = -1;
    nc_def_dim(h.fid, "y", 1000, &d[0]);
    nc_def_dim(h.fid, "x", 1000, &d[1]);
    nc_def_var(h.fid, "v", NC_FLOAT, 2, d, &varid);
    if (deflate > 0) {
        nc_def_var_deflate(h.fid, varid, 0, 1, deflate);
    }
    return nc_enddef(h.fid);
}

std::vector<float> noise() {
    std::vector<float> v(1000 * 1000);
    uint32_t x = 12345;
    for (float &f : v) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x);
    }
    return v;
}

TEST(FullDiskNetcdf, AFailedWriteEndsTheProcessWithStatusOne) {
    TempDir dir;
    const std::string path = dir.file("full.nc");
    const std::vector<float> values = noise();
    const ChildResult r = withRoomFor(200000, [&] {
        dsHandle h{};
        if (bigFile(path, 0, h) != NC_NOERR) {
            std::exit(98);
        }
        writeDS(h, "v", values.data(), 0, 0, 0, 1000, 1000, 0);
        std::printf("returned\n");
    });
    // Not a crash in the HDF5 library's exit handler, which meets the file still open.
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(report(NC_EHDFERR, "v")))) << r.out;
}

TEST(FullDiskNetcdf, AFailedCloseIsReportedNamingTheFile) {
    TempDir dir;
    const std::string path = dir.file("deflated.nc");
    const std::vector<float> values = noise();
    const ChildResult r = withRoomFor(200000, [&] {
        // netCDF's own path (the chunk engine stores chunks itself, and reports a chunk it
        // cannot store as a failed write)
        kelmoraSetThreads(0);
        dsHandle h{};
        if (bigFile(path, 5, h) != NC_NOERR) {
            std::exit(98);
        }
        // Compressed chunks are kept in the cache: the failure comes at the close.
        std::printf("write %d\n", writeDS(h, "v", values.data(), 0, 0, 0, 1000, 1000, 0));
        std::printf("end %d\n", endDS(h));
        std::fflush(stdout);
        // The HDF5 library still holds the file it could not close, and its exit handler
        // would crash on it: this child ends without exit handlers.
        std::_Exit(0);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("write 0\n" + report(NC_EHDFERR, path) + "end " +
                                                   std::to_string(NC_EHDFERR) + "\n")))
        << r.out;
}

}  // namespace
