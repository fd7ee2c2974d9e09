// The file handle on HDF4 and netCDF-4 files (creating, opening, ending, a dataset's release)
// over a table of both formats, the failures of each format's start, and the dispatch rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include "fixtures.h"
#include "formats.h"
#include "harness.h"
#include "kelmora.h"

namespace {

namespace h4 = kmtest::h4;
namespace nc = kmtest::nc;
using kmtest::runInChild;
using kmtest::TempDir;

// What the file-handle tests know of a format.
struct FileFormat {
    const kmtest::Format *format;
    // Whether path is a file of the format, as its library sees it.
    bool (*isOfFormat)(const std::string &path);
    // The checks that fid is a file of the format's library opened for reading.
    void (*expectOpenedForReading)(int32_t fid);
};

// GoogleTest finds this overload by argument-dependent lookup and prints the format's name for a
// parameter instead of its raw bytes.
void PrintTo(const FileFormat &f, std::ostream *os) { *os << f.format->name; }

const FileFormat kHdf4Files{
    &kmtest::kHdf4,
    h4::isHdf,
    [](int32_t fid) { EXPECT_TRUE(h4::answersFileInfo(fid)); },
};

const FileFormat kNetcdfFiles{
    &kmtest::kNetcdf,
    [](const std::string &path) { return nc::fileFormat(path) == nc::kFormatNetcdf4; },
    [](int32_t fid) {
        // A file opened read-only cannot be put back in define mode, so redef must answer with the
        // permission error and a new dimension must be refused.
        EXPECT_EQ(nc::redef(fid), nc::kEPerm);
        EXPECT_NE(nc::defineDim(fid, "x", 3), nc::kNoErr);
    },
};

// Each test runs once per format, on a fresh temporary directory. The members initialise in
// declaration order, and path uses both f and dir, so it must stay last.
class Files : public ::testing::TestWithParam<FileFormat> {
  protected:
    const FileFormat &f = GetParam();
    TempDir dir;
    std::string path = dir.file("a" + std::string(f.format->extension));
};

TEST_P(Files, AnyNonZeroAccessCreatesAFileOfTheFormatAndDeflateIsKept) {
    // Both rounds use the same path, so the second, with access 5, creates over the file the first
    // one left.
    const struct { int32_t access, deflate; } cases[] = {{ACCESS_CREATE, 7}, {5, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.access);
        const dsHandle h = startDS(path.c_str(), f.format->fftype, c.access, c.deflate);
        ASSERT_NE(h.fid, -1);
        EXPECT_EQ(h.sid, -1);
        EXPECT_EQ(h.fftype, f.format->fftype);
        EXPECT_EQ(h.deflate, c.deflate);
        EXPECT_EQ(endDS(h), 0);
        EXPECT_TRUE(f.isOfFormat(path));
    }
}

TEST_P(Files, OpenDetectsTheFormatAndOpensForReading) {
    // Level 3 at creation makes the later check telling: the reopened handle must carry 0, not the
    // level the file was made with.
    endDS(startDS(path.c_str(), f.format->fftype, ACCESS_CREATE, 3));
    const dsHandle h = openDS(path.c_str());
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(h.fftype, f.format->fftype);
    EXPECT_EQ(h.deflate, 0);
    EXPECT_EQ(h.sid, -1);
    f.expectOpenedForReading(h.fid);
    EXPECT_EQ(endDS(h), 0);
}

INSTANTIATE_TEST_SUITE_P(, Files, ::testing::Values(kHdf4Files, kNetcdfFiles),
                         kmtest::FormatName());

// ------------------------------------------------------------ one format's own cases --------

TEST(FileHdf4, FailedStartPrintsOnStandardErrorAndGoesOn) {
    TempDir dir;
    const std::string missing = dir.file("missing.hdf");
    // Run in a child so that its standard streams and exit status can be checked; reaching the
    // printf with status 0 shows the failed start did not end the process.
    const auto r = runInChild([&] {
        const dsHandle h = startDS(missing.c_str(), FF_HDF4, ACCESS_READ, 0);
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
    const int32_t sds = h4::createSds(h.fid, "v", h4::kTypes.int16, 4);
    ASSERT_NE(sds, h4::kFail);
    // The dataset comes straight from the HDF4 side, so its identifier is put into the handle by
    // hand; endaccessDS releases what sid names.
    h.sid = sds;
    EXPECT_EQ(endaccessDS(h), 0);
    h.sid = h4::kFail;
    EXPECT_EQ(endaccessDS(h), h4::kFail);  // the library's status comes back
    EXPECT_EQ(endDS(h), 0);
}

TEST(FileNetcdf, CreateReplacesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.file("a.nc");
    dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    // Marks the first file: had the second start opened it instead of replacing it, dimCount would
    // give 1, not 0.
    ASSERT_EQ(nc::defineDim(h.fid, "x", 3), nc::kNoErr);
    endDS(h);
    h = startDS(path.c_str(), FF_NCDF4, 9, 0);  // any non-zero access creates
    ASSERT_NE(h.fid, -1);
    EXPECT_EQ(nc::dimCount(h.fid), 0);
    endDS(h);
}

TEST(FileNetcdf, FailuresGiveFidMinusOneWithTheirMessages) {
    TempDir dir;
    const std::string missing = dir.file("missing.nc");
    const std::string unwritable = dir.file("no/such/dir/a.nc");
    const auto r = runInChild([&] {
        const dsHandle opened = openDS(missing.c_str());
        const dsHandle read = startDS(missing.c_str(), FF_NCDF4, ACCESS_READ, 0);
        const dsHandle created = startDS(unwritable.c_str(), FF_NCDF4, ACCESS_CREATE, 2);
        std::printf("%d %d %d %d %d\n", opened.fid, opened.fftype, read.fid, created.fid,
                    created.deflate);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // The 1 is the format code an unsuccessful openDS leaves in its handle; the final 2 shows that
    // deflate survives a failed creation.
    EXPECT_EQ(r.out, "-1 1 -1 -1 2\n");  // opening fails silently
    // regex_match needs the whole of standard error to fit, so the failed creation wrote exactly
    // one message and the two reads wrote none.
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("-E- [^/ ]+ line [0-9]+: Could not create NCDF4 file, " +
                                           unwritable + " \\.\n")))
        << r.err;
}

TEST(FileNetcdf, EndaccessDoesNothingForNetcdf) {
    const dsHandle h{12345, 678, FF_NCDF4, 0};
    EXPECT_EQ(endaccessDS(h), 0);
    EXPECT_EQ(endaccessDS(dsHandle{1, 2, 7, 0}), 0);  // nor for any other code
}

TEST(FileNetcdf, EndOfAClosedFileReturnsTheLibraryStatus) {
    TempDir dir;
    const dsHandle h = startDS(dir.file("a.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    ASSERT_EQ(endDS(h), nc::kNoErr);
    // The first end closes the identifier, so the second hands the library one it no longer knows,
    // and its bad-identifier status comes back unchanged.
    EXPECT_EQ(endDS(h), nc::kEBadId);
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
        // Each call gets its own child, since the expected failure ends the process that makes it.
        const auto r = runInChild(c.call);
        kmtest::expectFftypeFailure(r, c.name);
        EXPECT_EQ(r.err, "") << c.name;
    }
}

}  // namespace
