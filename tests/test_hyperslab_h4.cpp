// Hyperslab reading and writing on HDF4 files: the helper's status, no messages, no markers.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;

using Bytes = std::vector<unsigned char>;

// Copies the elements as they lie in memory, so the result can be compared byte for byte with a
// buffer filled by SDreaddata. The callers name T because it sets the element width:
// bytesOf<int16>({5, 1}) gives 4 bytes, while a deduced int would give 8.
template <class T>
Bytes bytesOf(std::initializer_list<T> values) {
    Bytes b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.begin(), b.size());
    return b;
}

// Creates SDS name of number type over dims, with a fill value set when fill is not empty.
void createSds(int32 fid, const char *name, int32 type, std::vector<int32> dims,
               const Bytes &fill = {}) {
    const int32 sds = SDcreate(fid, name, type, static_cast<int32>(dims.size()), dims.data());
    // A failed ASSERT returns from this helper alone. The test records the failure but goes on
    // after the call.
    ASSERT_NE(sds, FAIL);
    if (!fill.empty()) {
        ASSERT_EQ(SDsetfillvalue(sds, const_cast<unsigned char *>(fill.data())), SUCCEED);
    }
    ASSERT_EQ(SDendaccess(sds), SUCCEED);
}

// The whole of SDS name, as raw bytes, read with the SD interface itself.
Bytes readAll(const std::string &path, const char *name) {
    // Opens the file anew, so whoever wrote it must have closed it first. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    const int32 fid = SDstart(path.c_str(), DFACC_READ);
    const int32 sds = SDselect(fid, SDnametoindex(fid, name));
    char sdsName[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    EXPECT_EQ(SDgetinfo(sds, sdsName, &rank, dims, &type, &nattrs), SUCCEED);
    int32 n = 1, start[H4_MAX_VAR_DIMS] = {};
    for (int32 i = 0; i < rank; ++i) {
        // For an unlimited first dimension dims[0] is the number of records present, so the
        // product covers what was written: one record of four gives 1 * 4 = 4 elements.
        n *= dims[i];
    }
    Bytes values(static_cast<size_t>(n * DFKNTsize(type)));
    // The null stride reads neighbouring elements, and dims serves as the edge lengths, which
    // makes the slab the whole dataset.
    EXPECT_EQ(SDreaddata(sds, start, nullptr, dims, values.data()), SUCCEED);
    SDendaccess(sds);
    SDend(fid);
    return values;
}

TEST(WriteHdf4, MarkersAreWrittenAsTheyAreAndNothingIsPrinted) {
    struct Case {
        const char *name;
        int32 type;
        Bytes fill, values;  // the fill value is set, and still nothing is replaced
    };
    // Marker values stand beside ordinary ones. Were markers replaced in the int8 row, {-128,
    // -127, 5, -128} would come back as {7, -127, 5, 7}.
    const Case cases[] = {
        {"int8", DFNT_INT8, bytesOf<int8>({7}), bytesOf<int8>({-128, -127, 5, -128})},
        {"uint8", DFNT_UINT8, bytesOf<uint8>({0}), bytesOf<uint8>({255, 254, 255, 1})},
        {"int16", DFNT_INT16, bytesOf<int16>({-999}), bytesOf<int16>({5, -32767, -32768, 1})},
        {"uint32", DFNT_UINT32, bytesOf<uint32>({1}), bytesOf<uint32>({65535, 2, 3, 4})},
        {"float32", DFNT_FLOAT32, bytesOf<float32>({-1}),
         bytesOf<float32>({-32767.0f, 1, 2, -32767.0f})},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("w.hdf");
        const int32 fid = SDstart(path.c_str(), DFACC_CREATE);
        ASSERT_NE(fid, FAIL);
        createSds(fid, "v", c.type, {2, 2}, c.fill);
        ASSERT_EQ(SDend(fid), SUCCEED);

        const ChildResult r = runInChild([&] {
            const int32 rw = SDstart(path.c_str(), DFACC_RDWR);
            // writeDS gets a copy, so the comparison below also catches a write that alters the
            // caller's buffer.
            Bytes mine = c.values;
            const int32_t status =
                writeDS(dsHandle{rw, -1, FF_HDF4, 0}, "v", mine.data(), 0, 0, 0, 2, 2, 0);
            SDend(rw);
            // The verdict leaves the child as its exit status: 0 if the call succeeded and left
            // the buffer alone, 3 otherwise.
            std::exit(status == 0 && mine == c.values ? 0 : 3);
        });
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(readAll(path, "v"), c.values) << c.name;
    }
}

// A count of 0 writes nothing and succeeds, also on an unlimited first dimension (which
// HDF4 itself would grow record by record).
TEST(WriteHdf4, AZeroCountWritesNothing) {
    TempDir dir;
    const std::string path = dir.file("zero.hdf");
    dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    createSds(h.fid, "rows", DFNT_INT16, {SD_UNLIMITED, 4});
    createSds(h.fid, "fixed", DFNT_INT16, {3, 4});
    const short values[4] = {1, 2, 3, 4};
    // Gives "rows" one real record first, so the zero-count calls meet a dataset that already has
    // data.
    EXPECT_EQ(writeDS(h, "rows", values, 0, 0, 0, 1, 4, 0), 0);
    for (const char *name : {"rows", "fixed"}) {
        // Starts at record 1, just past the one written. If the call grew the dataset, the read at
        // the end would return eight values instead of four.
        EXPECT_EQ(writeDS(h, name, values, 1, 0, 0, 0, 4, 0), 0) << name;
        // Here the zero is in the second dimension, inside the rank, and makes the whole slab
        // empty.
        EXPECT_EQ(writeDS(h, name, values, 0, 0, 0, 1, 0, 0), 0) << name;
    }
    ASSERT_EQ(endDS(h), 0);
    EXPECT_EQ(readAll(path, "rows"), bytesOf<short>({1, 2, 3, 4})) << "one record, as written";
}

TEST(ReadHdf4, ReadsTheSlabAndNeverReadsTheFourthArgument) {
    TempDir dir;
    const std::string path = dir.file("r.hdf");
    int32 fid = SDstart(path.c_str(), DFACC_CREATE);
    createSds(fid, "grid", DFNT_INT16, {3, 4});
    createSds(fid, "line", DFNT_FLOAT32, {5});
    SDend(fid);
    fid = SDstart(path.c_str(), DFACC_RDWR);
    const dsHandle h{fid, -1, FF_HDF4, 0};
    std::vector<int16> grid(12);
    for (size_t i = 0; i < grid.size(); ++i) {
        // Element (r, c) holds 100 + 4 * r + c, so each value tells its own position.
        grid[i] = static_cast<int16>(100 + i);
    }
    ASSERT_EQ(writeDS(h, "grid", grid.data(), 0, 0, 0, 3, 4, 0), SUCCEED);
    const float32 line[5] = {0.5f, -32767.0f, 2, 3, 4};
    // The zero counts past the rank of 1 are ignored and do not make an empty write: the values
    // are read back below.
    ASSERT_EQ(writeDS(h, "line", line, 0, 0, 0, 5, 0, 0), SUCCEED);

    const int32_t start[3] = {1, 1, 0}, count[3] = {2, 3, 0};
    // None of these would do as a stride, so a readDS that looked at the argument would not return
    // the expected slab.
    const int32_t garbage[3] = {-5, 1 << 30, -1};
    for (const int32_t *ignored : {static_cast<const int32_t *>(nullptr), garbage}) {
        int16 slab[6] = {};
        ASSERT_EQ(readDS(h, "grid", start, ignored, count, slab), SUCCEED);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 3; ++c) {
                // The slab is packed by its own width of 3, the grid by 4. slab[0] is grid[5] =
                // 105 and slab[5] is grid[11] = 111.
                EXPECT_EQ(slab[r * 3 + c], grid[static_cast<size_t>((1 + r) * 4 + 1 + c)]);
            }
        }
    }
    float32 part[2] = {};
    const int32_t lineStart[3] = {1, 0, 0}, lineCount[3] = {2, 0, 0};
    ASSERT_EQ(readDS(h, "line", lineStart, nullptr, lineCount, part), SUCCEED);
    // The float marker comes back as stored, since reading replaces nothing either.
    EXPECT_EQ(part[0], -32767.0f);
    EXPECT_EQ(part[1], 2.0f);
    SDend(fid);
}

TEST(HyperslabHdf4, HelperFailuresComeBackSilentlyAndTheProcessGoesOn) {
    TempDir dir;
    const std::string path = dir.file("f.hdf");
    const int32 fid = SDstart(path.c_str(), DFACC_CREATE);
    createSds(fid, "v", DFNT_INT16, {3});
    SDend(fid);
    struct Case {
        const char *name;
        int32 access;
        std::function<int32_t(dsHandle)> call;
    };
    // The dataset has 3 elements, so a start of 9 lies outside it whatever the count.
    const int32_t start[3] = {0, 0, 0}, count[3] = {3, 0, 0}, beyond[3] = {9, 0, 0};
    int16 data[3] = {1, 2, 3};
    const Case cases[] = {
        {"readDS of a missing name", DFACC_READ,
         [&](dsHandle h) { return readDS(h, "nosuch", start, nullptr, count, data); }},
        {"readDS beyond the dataset", DFACC_READ,
         [&](dsHandle h) { return readDS(h, "v", beyond, nullptr, count, data); }},
        {"writeDS of a missing name", DFACC_RDWR,
         [&](dsHandle h) { return writeDS(h, "nosuch", data, 0, 0, 0, 3, 0, 0); }},
        {"writeDS beyond the dataset", DFACC_RDWR,
         [&](dsHandle h) { return writeDS(h, "v", data, 9, 0, 0, 3, 0, 0); }},
    };
    for (const Case &c : cases) {
        const ChildResult r = runInChild([&] {
            const int32 id = SDstart(path.c_str(), c.access);
            // The line is printed after the call returns, so finding it alone in the output shows
            // both that the helper was silent and that the process survived the failure.
            std::printf("returned %d\n", c.call(dsHandle{id, -1, FF_HDF4, 0}));
            SDend(id);
        });
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "returned -1\n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

}  // namespace
