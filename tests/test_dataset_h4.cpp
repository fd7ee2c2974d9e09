// Dataset lookup and shape queries on HDF4 files.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;

// Runs the library's name lookup, shape, type and count queries on a small HDF4 file. The fixture
// writes that file with plain HDF4 calls, so the expected values do not come from the library
// being tested, then reopens it read-only and hands it to the tests through h().
constexpr int32_t kUntouched = -7;

// grid(4 x 6) int16, line(3) float32, cube(2 x 3 x 5) uint8; one file attribute.
class DatasetHdf4 : public ::testing::Test {
  protected:
    void SetUp() override {
        const int32 fid = SDstart(path.c_str(), DFACC_CREATE);
        ASSERT_NE(fid, FAIL);
        create(fid, "grid", DFNT_INT16, {4, 6});
        create(fid, "line", DFNT_FLOAT32, {3});
        create(fid, "cube", DFNT_UINT8, {2, 3, 5});
        ASSERT_EQ(SDsetattr(fid, "title", DFNT_CHAR8, 1, "a"), SUCCEED);
        // Closing ends the creating session, so the tests query what was stored in the file.
        ASSERT_EQ(SDend(fid), SUCCEED);
        fid_ = SDstart(path.c_str(), DFACC_READ);
        ASSERT_NE(fid_, FAIL);
    }
    void TearDown() override { SDend(fid_); }

    // A fatal failure in here returns from this helper alone and SetUp carries on, but GoogleTest
    // then skips the test body. The lengths are taken by value because SDcreate wants a non-const
    // pointer.
    static void create(int32 fid, const char *name, int32 type, std::vector<int32> dims) {
        const int32 sds = SDcreate(fid, name, type, static_cast<int32>(dims.size()), dims.data());
        ASSERT_NE(sds, FAIL);
        ASSERT_EQ(SDendaccess(sds), SUCCEED);
    }

    // The second field is the dataset identifier, -1 while none is selected.
    dsHandle h() const { return dsHandle{fid_, -1, FF_HDF4, 0}; }

    TempDir dir;
    // Must stay declared after dir, whose file() initialises it.
    const std::string path = dir.file("d.hdf");
    int32 fid_ = FAIL;
};

TEST_F(DatasetHdf4, SelectGivesTheSelectedDatasetAndCheckSucceedsRepeatedly) {
    const int32_t sid = selectDS(h(), "line");
    ASSERT_NE(sid, FAIL);
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    // Asking HDF4 itself for the name shows that the identifier belongs to "line"; a check against
    // FAIL alone would accept any dataset.
    EXPECT_EQ(SDgetinfo(sid, name, &rank, dims, &type, &nattrs), SUCCEED);
    EXPECT_STREQ(name, "line");
    EXPECT_EQ(endaccessDS(dsHandle{fid_, sid, FF_HDF4, 0}), SUCCEED);

    // The second round shows that the first left the lookup usable.
    for (int call = 0; call < 2; ++call) {
        const int32_t id = checkDS(h(), "grid");
        EXPECT_NE(id, FAIL) << call;
    }
}

TEST_F(DatasetHdf4, AbsentNamesAndFailuresReturnTheirStatusSilently) {
    // a fid negated for the attribute readers is no file identifier here
    const dsHandle bad{-fid_, -1, FF_HDF4, 0};
    // The child's output is captured, so a message printed by one of these calls would break the
    // exact comparisons below.
    const ChildResult r = runInChild([&] {
        int32_t dims[3] = {kUntouched, kUntouched, kUntouched}, type = kUntouched;
        int32_t n = kUntouched, a = kUntouched;
        std::printf("%d %d\n", selectDS(h(), "nosuch"), checkDS(h(), "nosuch"));
        std::printf("%d %d %d\n", getDimsDS(h(), "nosuch", dims), dims[0], dims[1]);
        std::printf("%d %d\n", getTypeDS(h(), "nosuch", &type), type);
        std::printf("%d\n", fileInfo(bad, &n, &a));
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-1 -1\n-1 -7 -7\n-1 -7\n-1\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(DatasetHdf4, QueriesGiveTheShapeAndTypeOfTheDataset) {
    struct Case {
        const char *name;
        int32_t dims[4];  // the last entry is never written
        int32_t type;
    };
    const Case cases[] = {
        {"grid", {4, 6, kUntouched, kUntouched}, DFNT_INT16},
        {"line", {3, kUntouched, kUntouched, kUntouched}, DFNT_FLOAT32},
        {"cube", {2, 3, 5, kUntouched}, DFNT_UINT8},
    };
    for (const Case &c : cases) {
        // Refilled for each case so that nothing carries over: for "line" dims[0] becomes 3 and
        // the other three must still be -7.
        int32_t dims[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        int32_t type = kUntouched;
        EXPECT_EQ(getDimsDS(h(), c.name, dims), SUCCEED) << c.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dims[i], c.dims[i]) << c.name << " " << i;
        }
        EXPECT_EQ(getTypeDS(h(), c.name, &type), SUCCEED) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    // No count can be -1, so the checks below cannot pass on the starting values.
    int32_t nDatasets = -1, nAttrs = -1;
    EXPECT_EQ(fileInfo(h(), &nDatasets, &nAttrs), SUCCEED);
    EXPECT_EQ(nDatasets, 3);
    EXPECT_EQ(nAttrs, 1);
}

}  // namespace
