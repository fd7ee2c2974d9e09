// The file handle on HDF4 files.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <regex>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

TEST(FileHdf4, AnyNonZeroAccessCreatesAndDeflateIsKept) {
    TempDir dir;
    const std::string path = dir.file("a.hdf");
    // The path does not exist yet, so a valid fid means that access code 5 led to a new file.
    const dsHandle h = startDS(path.c_str(), FF_HDF4, 5, 4);
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(h.sid, -1);
    EXPECT_EQ(h.fftype, FF_HDF4);
    EXPECT_EQ(h.deflate, 4);
    EXPECT_EQ(endDS(h), SUCCEED);
    // Asked after endDS, so the answer is about the finished file on disk and not about the open
    // handle.
    EXPECT_EQ(Hishdf(path.c_str()), 1);
}

TEST(FileHdf4, OpenDetectsHdf4) {
    TempDir dir;
    const std::string path = dir.file("a.hdf");
    endDS(startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0));
    const dsHandle h = openDS(path.c_str());
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(h.fftype, FF_HDF4);
    EXPECT_EQ(h.deflate, 0);
    int32 ndatasets = -1, nattrs = -1;
    // SDfileinfo succeeds on a live SD interface id, which shows that fid can be passed straight
    // to the library.
    EXPECT_EQ(SDfileinfo(h.fid, &ndatasets, &nattrs), SUCCEED);
    EXPECT_EQ(endDS(h), SUCCEED);
}

TEST(FileHdf4, FailedStartPrintsOnStandardErrorAndGoesOn) {
    TempDir dir;
    const std::string missing = dir.file("missing.hdf");
    const auto r = runInChild([&] {
        const dsHandle h = startDS(missing.c_str(), FF_HDF4, ACCESS_READ, 0);
        // Reached when startDS returns after its failure; the parent finds the -1 in the captured
        // output.
        std::printf("%d\n", h.fid);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-1\n");
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("-E- [^/ ]+ line [0-9]+: SDstart failure, " + missing + " \\.\n")))
        << r.err;
}

TEST(FileHdf4, EndaccessReleasesTheSelectedDataset) {
    TempDir dir;
    dsHandle h = startDS(dir.file("a.hdf").c_str(), FF_HDF4, ACCESS_CREATE, 0);
    int32 dims[1] = {4};
    const int32 sds = SDcreate(h.fid, "v", DFNT_INT16, 1, dims);
    ASSERT_NE(sds, FAIL);
    // startDS leaves sid at -1, so the dataset id is put into the handle by hand for endaccessDS
    // to release.
    h.sid = sds;
    EXPECT_EQ(endaccessDS(h), SUCCEED);
    h.sid = FAIL;
    EXPECT_EQ(endaccessDS(h), FAIL);  // the library's status comes back
    EXPECT_EQ(endDS(h), SUCCEED);
}

}  // namespace
