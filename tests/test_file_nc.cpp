// The file handle on netCDF-4 files, and the dispatch rule.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <regex>

#include "fixtures.h"
#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

TEST(FileNetcdf, CreateKeepsFormatAndDeflateAndGivesSidMinusOne) {
    TempDir dir;
    const dsHandle h = startDS(dir.file("a.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 7);
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(h.sid, -1);
    EXPECT_EQ(h.fftype, FF_NCDF4);
    EXPECT_EQ(h.deflate, 7);
    EXPECT_EQ(endDS(h), NC_NOERR);

    // The file is reopened with the library itself after endDS, so the format is taken from what
    // was stored and not from the fields of the handle.
    int format = 0, ncid = 0;
    ASSERT_EQ(nc_open(dir.file("a.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_inq_format(ncid, &format), NC_NOERR);
    EXPECT_EQ(format, NC_FORMAT_NETCDF4);
    nc_close(ncid);
}

TEST(FileNetcdf, CreateReplacesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.file("a.nc");
    dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    int dimid = 0;
    // The dimension marks the first file: if the second startDS opened that file instead of
    // replacing it, nc_inq_ndims would give 1 and not 0.
    ASSERT_EQ(nc_def_dim(h.fid, "x", 3, &dimid), NC_NOERR);
    endDS(h);
    h = startDS(path.c_str(), FF_NCDF4, 9, 0);  // any non-zero access creates
    ASSERT_NE(h.fid, -1);
    int ndims = -1;
    ASSERT_EQ(nc_inq_ndims(h.fid, &ndims), NC_NOERR);
    EXPECT_EQ(ndims, 0);
    endDS(h);
}

TEST(FileNetcdf, OpenDetectsNetcdfAndOpensReadOnly) {
    TempDir dir;
    const std::string path = dir.file("a.nc");
    endDS(startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 3));
    const dsHandle h = openDS(path.c_str());
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(h.fftype, FF_NCDF4);
    // The file was created with level 3, yet openDS reports 0: the level is not recovered from the
    // file.
    EXPECT_EQ(h.deflate, 0);
    EXPECT_EQ(h.sid, -1);
    int dimid = 0;
    // nc_redef is refused with NC_EPERM on a file opened without write access, so this status
    // shows the open mode.
    EXPECT_EQ(nc_redef(h.fid), NC_EPERM);
    EXPECT_NE(nc_def_dim(h.fid, "x", 3, &dimid), NC_NOERR);
    EXPECT_EQ(endDS(h), NC_NOERR);
}

TEST(FileNetcdf, FailuresGiveFidMinusOneWithTheirMessages) {
    TempDir dir;
    const std::string missing = dir.file("missing.nc");
    const std::string unwritable = dir.file("no/such/dir/a.nc");
    const auto r = runInChild([&] {
        const dsHandle opened = openDS(missing.c_str());
        const dsHandle read = startDS(missing.c_str(), FF_NCDF4, ACCESS_READ, 0);
        const dsHandle created = startDS(unwritable.c_str(), FF_NCDF4, ACCESS_CREATE, 2);
        // One line carries all three results: both failed opens give fid -1, the failed openDS
        // still gives fftype 1, and the failed create keeps its deflate level of 2.
        std::printf("%d %d %d %d %d\n", opened.fid, opened.fftype, read.fid, created.fid,
                    created.deflate);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-1 1 -1 -1 2\n");  // opening fails silently
    // regex_match has to cover the whole text, so this also shows that the two failed opens added
    // nothing to standard error.
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("-E- [^/ ]+ line [0-9]+: Could not create NCDF4 file, " +
                                           unwritable + " \\.\n")))
        << r.err;
}

TEST(FileNetcdf, EndaccessDoesNothingForNetcdf) {
    // Neither id was obtained from a library, so the 0 expected below does not depend on an open
    // file or a selected dataset.
    const dsHandle h{12345, 678, FF_NCDF4, 0};
    EXPECT_EQ(endaccessDS(h), 0);
    EXPECT_EQ(endaccessDS(dsHandle{1, 2, 7, 0}), 0);  // nor for any other code
}

TEST(FileNetcdf, EndOfAClosedFileReturnsTheLibraryStatus) {
    TempDir dir;
    const dsHandle h = startDS(dir.file("a.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    ASSERT_EQ(endDS(h), NC_NOERR);
    // h still holds the number of the closed file, so the library no longer knows it and its
    // NC_EBADID comes back through endDS.
    EXPECT_EQ(endDS(h), NC_EBADID);
}

TEST(Dispatch, UnknownFormatCodeEndsTheProcess) {
    TempDir dir;
    const std::string path = dir.file("a.nc");
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"startDS", [&] { startDS(path.c_str(), 2, ACCESS_CREATE, 0); }},
        {"startDS negative", [&] { startDS(path.c_str(), -1, ACCESS_READ, 0); }},
        {"endDS",
         [] {
             endDS(dsHandle{1, -1, 3, 0});
         }},
    };
    for (const Case &c : cases) {
        // Each call is expected to end its process, so it runs in a child; in the test process it
        // would stop the remaining cases too.
        const auto r = runInChild(c.call);
        kmtest::expectFftypeFailure(r, c.name);
        EXPECT_EQ(r.err, "") << c.name;
    }
}

}  // namespace
