// HDF4 files against inputs outside the library's contract: datasets of rank above 3, names
// the SD interface mishandles, writes to read-only files and a file system that runs out of
// room.
#include <gtest/gtest.h>
#include <mfhdf.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::record;
using kmtest::runInChild;
using kmtest::Slots;
using kmtest::TempDir;

// A new HDF4 file with "v5", 16-bit integers of rank 5 (2 x 2 x 2 x 2 x 2), and "v2", 16-bit
// integers over 4 x 5.
std::string datasetsFile(const TempDir &dir) {
    const std::string path = dir.file("d.hdf");
    const int32 fid = SDstart(path.c_str(), DFACC_CREATE);
    int32 five[5] = {2, 2, 2, 2, 2}, two[2] = {4, 5};
    // SDcreate leaves the new dataset open, so its id goes straight to SDendaccess; each has to be
    // released before SDend closes the file.
    EXPECT_EQ(SDendaccess(SDcreate(fid, "v5", DFNT_INT16, 5, five)), SUCCEED);
    EXPECT_EQ(SDendaccess(SDcreate(fid, "v2", DFNT_INT16, 2, two)), SUCCEED);
    EXPECT_EQ(SDend(fid), SUCCEED);
    return path;
}

// Opens the file afresh, so it also shows that the file can still be read. The count starts at -1,
// which no test expects, in case fileInfo fills in nothing.
int32_t datasetCount(const std::string &path) {
    const dsHandle h = openDS(path.c_str());
    int32_t n = -1, attrs = -1;
    fileInfo(h, &n, &attrs);
    endDS(h);
    return n;
}

// All three calls must return -1 for the rank 5 dataset without touching the caller's arrays: dims
// keeps its -7 values and data its 42.
TEST(RankAboveThreeHdf4, EveryCallIsRefusedWithinThreePositions) {
    TempDir dir;
    const std::string path = datasetsFile(dir);
    const ChildResult r = runInChild([&] {
        int32 fid = SDstart(path.c_str(), DFACC_WRITE);
        const dsHandle h{fid, -1, FF_HDF4, 0};
        // Exactly three positions of storage of their own, so that a fourth is caught by the
        // address sanitizer.
        std::unique_ptr<int32_t[]> dims(new int32_t[3]{-7, -7, -7});
        std::unique_ptr<int32_t[]> start(new int32_t[3]{0, 0, 0});
        std::unique_ptr<int32_t[]> count(new int32_t[3]{1, 1, 1});
        // One value is enough, as the requested block is 1 x 1 x 1.
        std::unique_ptr<short[]> data(new short[1]{42});
        const int32_t shape = getDimsDS(h, "v5", dims.get());
        std::printf("dims %d %d %d %d\n", shape, dims[0], dims[1], dims[2]);
        const int32_t read = readDS(h, "v5", start.get(), nullptr, count.get(), data.get());
        std::printf("read %d %d\n", read, data[0]);
        std::printf("write %d\n", writeDS(h, "v5", data.get(), 0, 0, 0, 1, 1, 1));
        std::printf("end %d\n", endDS(h));  // a refused write is no failed write
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dims -1 -7 -7 -7\nread -1 42\nwrite -1\nend 0\n");
    EXPECT_EQ(r.err, "");
}

// -------------------------------------------------------------------------------- names ----

TEST(NamesHdf4, AnEmptyAttributeNameIsRefusedAndTheFileKeepsItsDatasets) {
    TempDir dir;
    const std::string path = datasetsFile(dir);
    const ChildResult r = runInChild([&] {
        const int32 fid = SDstart(path.c_str(), DFACC_WRITE);
        // "v2" is selected so that setAttr has a dataset to write on; it is released again before
        // the file is closed.
        const dsHandle h{fid, selectDS(dsHandle{fid, -1, FF_HDF4, 0}, "v2"), FF_HDF4, 0};
        const int32_t one = 1;
        // C++ does not fix the order in which these arguments are evaluated, so no call here may
        // rely on another having run first.
        std::printf("%d %d %d\n", SetI32GA(h, "", 1), SetChrGA(h, "", "text"),
                    setAttr(h, "", DFNT_INT32, 1, &one));
        endaccessDS(h);
        std::printf("end %d\n", endDS(h));
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "-1 -1 -1\nend 0\n");
    EXPECT_EQ(datasetCount(path), 2);
}

TEST(NamesHdf4, DatasetNamesUpTo255CharactersAndNoSecondOfAName) {
    struct Case {
        size_t length;
        int32_t created;
    };
    // 255 characters is the longest name accepted; 256 is the first one refused, and 257 shows
    // that the refusal is not limited to that one length.
    const Case cases[] = {{255, 0}, {256, FAIL}, {257, FAIL}};
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("n.hdf");
        const std::string name(c.length, 'n');
        const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        const productInfo info = record("short", 2);
        // Only the first two sizes count for a dataset of rank 2; the third is a filler.
        const int32_t sizes[3] = {2, 3, 0};
        EXPECT_EQ(createDS2(h, name.c_str(), &info, sizes, Slots("a", "b", "").get()), c.created)
            << c.length;
        EXPECT_EQ(endDS(h), 0) << c.length;
        // Every later reader of the file opens it (in a child: a bad name crashed it).
        const ChildResult r = runInChild([&] {
            const dsHandle back = openDS(path.c_str());
            // Prints 1 when the name is found and 0 when it is not, so a refused dataset must also
            // be absent from the file.
            std::printf("%d\n", checkDS(back, name.c_str()) != FAIL);
            endDS(back);
        });
        EXPECT_TRUE(r.exited) << c.length << ": signal " << r.signal;
        EXPECT_EQ(r.out, c.created == 0 ? "1\n" : "0\n") << c.length;
    }

    TempDir dir;
    const std::string path = dir.file("twice.hdf");
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    const productInfo shorts = record("short", 2), floats = record("float", 1);
    const int32_t sizes[3] = {2, 3, 0};
    EXPECT_EQ(createDS2(h, "a", &shorts, sizes, Slots("a", "b", "").get()), 0);
    // The second attempt uses another type on purpose: if it had replaced the first dataset, the
    // type read below would no longer be DFNT_INT16.
    EXPECT_EQ(createDS2(h, "a", &floats, sizes, Slots("a", "b", "").get()), FAIL);
    int32_t type = 0;
    EXPECT_EQ(getTypeDS(h, "a", &type), 0);
    EXPECT_EQ(type, DFNT_INT16);
    EXPECT_EQ(endDS(h), 0);
    EXPECT_EQ(datasetCount(path), 1);
}

TEST(NamesHdf4, AZeroLengthBeyondTheFirstDimensionIsRefusedAndTheFileStaysSound) {
    TempDir dir;
    const std::string path = dir.file("z.hdf");
    const ChildResult r = runInChild([&] {
        const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        const productInfo info = record("ushort", 2);
        // A length of 0 is allowed only in first place, where HDF4 takes it as an unlimited
        // dimension. So {0, 3} is created, while {3, 0} and {-1, 2} are refused.
        const int32_t zero[3] = {3, 0, 0}, negative[3] = {-1, 2, 0}, unlimited[3] = {0, 3, 0};
        std::printf("%d %d %d", createDS2(h, "x", &info, zero, Slots("a", "b", "").get()),
                    createDS2(h, "y", &info, negative, Slots("a", "b", "").get()),
                    createDS2(h, "u", &info, unlimited, Slots("a", "b", "").get()));
        // The next dataset: SDend crashed on the file after the refused one.
        const int32_t sizes[3] = {2, 3, 0};
        std::printf(" %d", createDS2(h, "next", &info, sizes, Slots("c", "d", "").get()));
        std::printf(" end %d\n", endDS(h));
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, "-1 -1 0 0 end 0\n");
    // The two datasets are "u" and "next"; the refused "x" and "y" must leave no trace.
    EXPECT_EQ(datasetCount(path), 2);
}

// -------------------------------------------------------------------- read-only files ----

TEST(ReadOnlyHdf4, WritesThroughAHandleFromOpenDsAreRefused) {
    TempDir dir;
    const std::string path = datasetsFile(dir);
    const ChildResult r = runInChild([&] {
        dsHandle h = openDS(path.c_str());
        // Selecting a dataset works on a read-only file, so the refusals below come from the
        // writes themselves.
        h.sid = selectDS(h, "v2");
        const int32_t one = 1;
        const productInfo info = record("short", 2);
        const int32_t sizes[3] = {2, 3, 0};
        const short values[20] = {};
        std::printf("%d %d %d %d\n", setAttr(h, "a", DFNT_INT32, 1, &one),
                    createDS2(h, "new", &info, sizes, Slots("a", "b", "").get()),
                    writeDS(h, "v2", values, 0, 0, 0, 4, 5, 0), SetI32GA(h, "g", 1));
        endaccessDS(h);
        std::printf("end %d\n", endDS(h));
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "-1 -1 -1 -1\nend 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(datasetCount(path), 2);
    // The same file opened for writing takes them.
    const int32 fid = SDstart(path.c_str(), DFACC_WRITE);
    const dsHandle w{fid, -1, FF_HDF4, 0};
    // Repeats a call that was refused above, on the same file and with the same name, so the way
    // of opening is what made the difference.
    EXPECT_EQ(SetI32GA(w, "g", 1), 0);
    EXPECT_EQ(endDS(w), 0);
}

// ---------------------------------------------------------------- a full file system ----

TEST(FullDiskHdf4, EndReportsTheFileOnWhichAWriteFailed) {
    TempDir dir;
    const std::string path = dir.file("full.hdf");
    std::vector<float> values(1000 * 1000, 1.5f);
    const ChildResult r = runInChild([&] {
        // Going past the file size limit raises SIGXFSZ, which by default kills the process. With
        // the signal ignored the write fails with an error instead, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        int32 dims[2] = {1000, 1000};
        SDendaccess(SDcreate(h.fid, "v", DFNT_FLOAT32, 2, dims));
        // With rank 1 only the first entry of dims is used, so "small" has 1000 values and the
        // request for 1001 below is one too many.
        SDendaccess(SDcreate(h.fid, "small", DFNT_FLOAT32, 1, dims));
        // "v" needs 1000 x 1000 x 4 = 4,000,000 bytes, twenty times the limit, so its write cannot
        // fit. The limit is set in the child and leaves the test process alone.
        const rlimit room{200000, 200000};  // the disk fills at 200 kB
        if (setrlimit(RLIMIT_FSIZE, &room) != 0) {
            // Leaves before anything is printed, so the comparison of the output fails and the
            // test cannot pass without the limit.
            std::exit(99);
        }
        // Refused before the HDF4 library sees them: these leave the file sound.
        std::printf("refused %d %d\n", writeDS(h, "absent", values.data(), 0, 0, 0, 1, 0, 0),
                    writeDS(h, "small", values.data(), 0, 0, 0, 1001, 0, 0));
        std::printf("write %d\n", writeDS(h, "v", values.data(), 0, 0, 0, 1000, 1000, 0));
        // The failed write has to be remembered up to this point, because the result of endDS is
        // what tells the caller that the file is incomplete.
        std::printf("end %d\n", endDS(h));
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "refused -1 -1\nwrite -1\nend -1\n");
    EXPECT_EQ(r.err, "");
}

TEST(FullDiskHdf4, ARefusedWriteLeavesEndAsItWas) {
    TempDir dir;
    const std::string path = datasetsFile(dir);
    const int32 fid = SDstart(path.c_str(), DFACC_WRITE);
    const dsHandle h{fid, -1, FF_HDF4, 0};
    // Large enough for the 5 x 5 request, although that one is refused; the valid write uses only
    // the first 20 values.
    const short values[25] = {};
    EXPECT_EQ(writeDS(h, "v2", values, 0, 0, 0, 5, 5, 0), FAIL);  // beyond the 4 rows
    EXPECT_EQ(writeDS(h, "v2", values, 0, 0, 0, 4, 5, 0), 0);
    // A refused request does not count as a failed write, so after the valid one the file must
    // close with 0.
    EXPECT_EQ(endDS(h), 0);
    EXPECT_EQ(datasetCount(path), 2);
}

}  // namespace
