// Error-return mode, HDF4 side: the failures that end the process in the described mode
// return instead, silently, with their failure value and the described message; the library
// goes on working, and nothing of the failed call stays open.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "error_mode.h"
#include "failing_allocation.h"
#include "fixtures.h"
#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::expectReturnsInstead;
using kmtest::FailureCase;
using kmtest::Outcome;
using kmtest::outcome;
using kmtest::ReturnMode;
using kmtest::TempDir;

size_t openFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// The library at work after a failure: a product created, written, closed, reopened and read
// back, in error-return mode, every call leaving no failure behind.
void expectLibraryWorks() {
    SCOPED_TRACE("the library afterwards");
    ReturnMode mode;
    TempDir dir;
    const std::string path = dir.file("after.hdf");
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    ASSERT_NE(h.fid, -1);
    const productInfo info = kmtest::record("short", 2);
    const int32_t sizes[3] = {2, 2, 0};
    EXPECT_EQ(createDS2(h, "p", &info, sizes, kmtest::Slots("lines", "pixels", "").get()), 0);
    const short codes[4] = {1, 2, 3, 4};
    EXPECT_EQ(writeDS(h, "p", codes, 0, 0, 0, 2, 2, 0), 0);
    EXPECT_EQ(endDS(h), 0);
    const dsHandle r = openDS(path.c_str());
    EXPECT_EQ(r.fftype, FF_HDF4);
    short back[4] = {};
    const int32_t start[3] = {0, 0, 0}, count[3] = {2, 2, 0};
    EXPECT_EQ(readDS(r, "p", start, nullptr, count, back), 0);
    EXPECT_EQ(std::vector<short>(back, back + 4), (std::vector<short>{1, 2, 3, 4}));
    EXPECT_EQ(endDS(r), 0);
    EXPECT_STREQ(kelmoraLastError(), "");
    EXPECT_TRUE(kmtest::handled.empty());
}

// A Level-2 file whose Vgroup "Geophysical Data" holds dataset "a" and then a reference to
// no dataset at all.
void writeStrayEntry(const std::string &path) {
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    ASSERT_NE(sd, FAIL);
    int32 dims[1] = {2};
    const int32 sds = SDcreate(sd, "a", DFNT_FLOAT32, 1, dims);
    ASSERT_NE(sds, FAIL);
    const int32 ref = SDidtoref(sds);
    SDendaccess(sds);
    ASSERT_EQ(SDend(sd), SUCCEED);
    const int32 fid = Hopen(path.c_str(), DFACC_WRITE, 0);
    ASSERT_NE(fid, FAIL);
    ASSERT_NE(Vstart(fid), FAIL);
    const int32 vg = Vattach(fid, -1, "w");
    ASSERT_NE(vg, FAIL);
    EXPECT_NE(Vsetname(vg, "Geophysical Data"), FAIL);
    EXPECT_NE(Vaddtagref(vg, DFTAG_NDG, ref), FAIL);
    EXPECT_NE(Vaddtagref(vg, DFTAG_NDG, 999), FAIL);
    Vdetach(vg);
    Vend(fid);
    EXPECT_EQ(Hclose(fid), SUCCEED);
}

TEST(ErrorModeCasesHdf4, ProductList) {
    TempDir dir;
    const std::string signature = dir.file("sig.hdf");
    kmtest::writeFile(signature, "\x0e\x03\x13\x01");
    // A dataset group whose dimension record is missing: Hopen opens it, SDstart refuses it.
    const std::string ndg = dir.file("ndg.hdf");
    {
        const int32 fid = Hopen(ndg.c_str(), DFACC_CREATE, 0);
        ASSERT_NE(fid, FAIL);
        const uint8 record[4] = {DFTAG_SDD >> 8, DFTAG_SDD & 0xff, 0, 1};
        ASSERT_NE(Hputelement(fid, DFTAG_NDG, 1, record, sizeof record), FAIL);
        ASSERT_EQ(Hclose(fid), SUCCEED);
    }
    const std::string stray = dir.file("stray.hdf");
    writeStrayEntry(stray);
    auto listing = [](std::string path) {
        return [path] {
            char *list = reinterpret_cast<char *>(1);  // must come back NULL
            int32_t flagsType = -5;
            const Outcome o = outcome(getProdlist(path.c_str(), &list, &flagsType));
            return Outcome{o.value + (list == nullptr ? " NULL" : " set"), o.lastError,
                           o.lastStatus};
        };
    };
    // A refused SDstart keeps the file open inside the HDF4 library ("There are still active
    // AIDs"), where nothing of the public interface can close it: one descriptor per call.
    const struct {
        FailureCase c;
        size_t keptByHdf4;
    } cases[] = {
        {{"signature only", listing(signature), "-1 NULL"}, 0},
        {{"refused by the SD interface", listing(ndg), "-1 NULL"}, 1},
        {{"an entry that names no dataset", listing(stray), "-1 NULL"}, 0},
    };
    for (const auto &[c, keptByHdf4] : cases) {
        const size_t filesBefore = openFiles();
        expectReturnsInstead(c);
        EXPECT_EQ(openFiles(), filesBefore + keptByHdf4) << c.name << ": a file left open";
    }
    expectLibraryWorks();
}

TEST(ErrorModeCasesHdf4, ProductDrivenCreation) {
    TempDir dir;
    const std::string path = dir.file("c.hdf");
    const int32_t sizes[3] = {2, 2, 0};
    const kmtest::Slots slots("lines", "pixels", "");
    auto creating = [&](productInfo info, const int32_t *dimSizes) {
        return [&, info, dimSizes] {
            const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
            const Outcome o = outcome(createDS2(h, "n", &info, dimSizes, slots.get()));
            endDS(h);
            return o;
        };
    };
    for (const FailureCase &c : std::vector<FailureCase>{
             {"an invalid type", creating(kmtest::record("Short", 2), sizes), "-1"},
             {"no dimension lengths", creating(kmtest::record("short", 2), nullptr), "-1"},
         }) {
        expectReturnsInstead(c);
    }
    expectLibraryWorks();
}

TEST(ErrorModeCasesHdf4, AFailedTextAllocation) {
#if KM_FAILING_ALLOCATION
    TempDir dir;
    const std::string path = dir.file("t.hdf");
    const char text[] = "a text of a known length";
    {
        const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        ASSERT_EQ(SetChrGA(h, "long", text), 0);
        ASSERT_EQ(endDS(h), 0);
    }
    expectReturnsInstead({"readAttrStr",
                          [&] {
                              const dsHandle h = openDS(path.c_str());
                              failBytes = sizeof text + 1;  // the text, its NUL and a terminator
                              const Outcome o = outcome(readAttrStr(h, "long"));
                              failBytes = 0;
                              endDS(h);
                              return o;
                          },
                          "NULL"});
    expectLibraryWorks();
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocator";
#endif
}

}  // namespace
