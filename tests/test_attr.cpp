// Attribute lookup, reading and writing, on HDF4 and netCDF-4 files: the cases of both formats
// over a table of what each format keeps and answers, then the cases of one format alone.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "failing_allocation.h"
#include "fixtures.h"
#include "formats.h"
#include "harness.h"
#include "kelmora.h"

namespace {

namespace h4 = kmtest::h4;
namespace nc = kmtest::nc;
using kmtest::runInChild;
using kmtest::StoredAttr;
using kmtest::TempDir;

std::optional<std::string> text(char *s) {
    if (s == nullptr) {
        return std::nullopt;
    }
    std::string copy = s;
    std::free(s);
    return copy;
}

template <class T>
std::vector<unsigned char> bytesOf(const T &value, size_t size = sizeof(T)) {
    const auto *p = reinterpret_cast<const unsigned char *>(&value);
    return {p, p + size};
}

// A handle that addresses no file, as the library must take it: its fid, what findAttr
// gives for "title", the text readAttrStr gives and the status of readAttr and infoAttr.
struct Addressing {
    const char *label;
    int32_t fid;
    bool otherSid;  // sid names no dataset (else the dataset "v")
    int32_t position;
    std::optional<std::string> title;
    int32_t status;
};

// An attribute readAttrStr reads, of the file or of the dataset, and the text it gives.
struct TextRow {
    const char *label;
    bool onDataset;
    const char *name;
    std::optional<std::string> expected;
};

// An attribute as infoAttr describes it.
struct InfoRow {
    bool onDataset;
    const char *name;
    int32_t type, count;
};

// An allocation of readAttrStr made to fail: the attribute read and the allocation's size.
struct AllocationRow {
    const char *name;
    size_t bytes;
};

// What the attribute tests know of a format.
struct AttrFormat {
    const kmtest::Format *format;
    // The read-only attribute file (see formats.h) and its long text's length.
    void (*writeFile)(const std::string &path, size_t longText);
    size_t longText;
    void (*writeMany)(const std::string &path, int n);
    // The dataset id of dataset name of an open file, and its release.
    int32_t (*select)(int32_t fid, const char *name);
    void (*release)(int32_t sid);
    // A new rank-1 dataset of a file being written: its id.
    int32_t (*define)(int32_t fid, const char *name, int32_t type, int32_t length);
    int32_t scalePosition;  // findAttr of the dataset's "scale"
    std::vector<Addressing> otherFids;
    std::vector<TextRow> ownTexts;
    std::vector<InfoRow> ownInfos;
    std::vector<AllocationRow> ownAllocations;
    // SetI8GA: the value and the type it is stored as.
    uint8_t i8;
    int32_t i8Type;
    // setAttr: the sid that names the file, and the fid given with a dataset's sid.
    int32_t (*fileSid)(int32_t fid);
    int32_t (*datasetFid)(int32_t fid);
    // The message of a write that fails with status on attribute name ("" when there is none).
    std::string (*writeFailure)(int32_t status, const std::string &name);
    int32_t readOnlyWrite;  // the status of a write to a file opened read-only
    // Writes that fail in this format alone: name, call with a writable handle, status.
    std::vector<std::tuple<const char *, std::function<int32_t(dsHandle)>, int32_t>> ownFailures;
};

void PrintTo(const AttrFormat &f, std::ostream *os) { *os << f.format->name; }

const int32_t kOne = 1;

const AttrFormat kHdf4Attrs{
    &kmtest::kHdf4,
    h4::writeAttrFile,
    7777,
    h4::writeManyAttrs,
    h4::selectSds,
    [](int32_t sds) { h4::endAccess(sds); },
    h4::createSds,
    1,
    {{"fid 0 addresses the dataset too", 0, false, 0, "var title", 0}},
    {{"unsigned characters", false, "bytes", std::nullopt}},
    {{false, "bytes", h4::kUchar8, 1}},
    {},
    200,  // beyond a signed byte: the type is unsigned
    h4::kTypes.uint8,
    [](int32_t fid) { return fid; },
    [](int32_t) { return -99; },  // the SD interface takes the object from sid alone
    [](int32_t, const std::string &) { return std::string(); },
    // The SD interface takes such writes and drops them: the library knows the file's access
    // and refuses them itself.
    h4::kFail,
    {},
};

const AttrFormat kNetcdfAttrs{
    &kmtest::kNetcdf,
    nc::writeAttrFile,
    77777,
    nc::writeManyAttrs,
    nc::varid,
    [](int32_t) {},
    [](int32_t fid, const char *name, int32_t type, int32_t length) {
        return nc::defineVariable(fid, name, type, "x", length);
    },
    2,
    {
        // fid 0 is dataset addressing of ncid 0, which no open file has.
        {"fid 0", 0, false, -1, std::nullopt, nc::kEBadId},
        {"most negative fid", INT32_MIN, false, -1, std::nullopt, nc::kEBadId},
    },
    {
        {"empty text gives a new empty string", false, "empty", ""},
        {"three strings give the first", false, "three", "first"},
        {"three strings of a variable", true, "three", "a"},
        {"no strings", false, "none", std::nullopt},
        {"a null first string", false, "nullFirst", std::nullopt},
        {"an empty first string", false, "emptyFirst", ""},
    },
    {
        {false, "empty", nc::kTypes.chr, 0},
        {false, "three", nc::kString, 3},
        {false, "none", nc::kString, 0},
    },
    {{"three", 3 * sizeof(char *)}},  // the array of string pointers
    100,
    nc::kTypes.int8,
    [](int32_t) { return nc::kGlobal; },
    [](int32_t fid) { return fid; },
    [](int32_t status, const std::string &name) {
        return "-E- [^/ ]+ [0-9]+: " + nc::statusText(status) + " for " + name + "\n";
    },
    nc::kEPerm,
    {
        // setAttr takes fid as it stands: a fid negated for reading names no file.
        {"negated",
         [](dsHandle w) {
             return setAttr({-w.fid, nc::kGlobal, FF_NCDF4, 0}, "negated", nc::kTypes.int32, 1,
                            &kOne);
         },
         nc::kEBadId},
        {"negativeCount",
         [](dsHandle w) {
             return setAttr({w.fid, nc::kGlobal, FF_NCDF4, 0}, "negativeCount", nc::kTypes.int32,
                            -1, &kOne);
         },
         nc::kEInval},
    },
};

class AttrFiles : public ::testing::TestWithParam<AttrFormat> {
  protected:
    const AttrFormat &f = GetParam();
    const kmtest::TypeCodes &types = f.format->types;
    TempDir dir;
    // A file name of the format in the test's directory.
    std::string named(const char *stem) const {
        return dir.file(stem + std::string(f.format->extension));
    }
};

// A read-only file with attributes of both the file and its dataset "v" (formats.h).  The
// file attribute "title" and the dataset's "title" differ, so a reader shows whose it read.
class AttrReaders : public AttrFiles {
  protected:
    void SetUp() override {
        f.writeFile(path, f.longText);
        h = openDS(path.c_str());
        ASSERT_GT(h.fid, 0);
        ASSERT_EQ(h.fftype, f.format->fftype);
        sid = f.select(h.fid, "v");
        ASSERT_NE(sid, -1);
        file = {h.fid, sid, h.fftype, 0};
        dataset = {-h.fid, sid, h.fftype, 0};
    }
    void TearDown() override {
        f.release(sid);
        endDS(h);
    }

    std::string path = named("attrs");
    dsHandle h{};
    int32_t sid = -1;
    dsHandle file{};     // the file's attributes (sid names the dataset, and is ignored)
    dsHandle dataset{};  // the dataset's attributes
};

TEST_P(AttrReaders, TheSignOfFidSelectsFileOrDataset) {
    std::vector<Addressing> cases = {
        {"file", h.fid, false, 0, "hello", 0},
        {"file, whatever sid holds", h.fid, true, 0, "hello", 0},
        {"dataset", -h.fid, false, 0, "var title", 0},
    };
    cases.insert(cases.end(), f.otherFids.begin(), f.otherFids.end());
    for (const Addressing &c : cases) {
        SCOPED_TRACE(c.label);
        const dsHandle owner{c.fid, c.otherSid ? 12345 : sid, h.fftype, 0};
        EXPECT_EQ(findAttr(owner, "title"), c.position);
        EXPECT_EQ(text(readAttrStr(owner, "title")), c.title);
        char buffer[16] = {};
        EXPECT_EQ(readAttr(owner, "title", buffer), c.status);
        int32_t type = -1, count = -1;
        EXPECT_EQ(infoAttr(owner, "title", &type, &count), c.status);
        if (c.status == 0) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), *c.title);
            EXPECT_STREQ(buffer, c.title->c_str());
            EXPECT_EQ(type, types.chr);
            EXPECT_EQ(count, static_cast<int32_t>(c.title->size()));
        }
    }
    // An attribute only the dataset has is absent from the file, and the reverse.
    EXPECT_EQ(findAttr(file, "scale"), -1);
    EXPECT_EQ(findAttr(dataset, "scale"), f.scalePosition);
    EXPECT_EQ(findAttr(dataset, "numbers"), -1);
}

TEST_P(AttrReaders, AnAbsentAttributeInEveryReader) {
    for (const dsHandle &owner : {file, dataset}) {
        SCOPED_TRACE(owner.fid > 0 ? "file" : "dataset");
        EXPECT_EQ(findAttr(owner, "nothing"), -1);
        EXPECT_EQ(readAttrStr(owner, "nothing"), nullptr);
        char buffer[8] = "intact";
        EXPECT_EQ(readAttr(owner, "nothing", buffer), f.format->absentAttr);
        EXPECT_STREQ(buffer, "intact");
        int32_t type = -1, count = -1;
        EXPECT_EQ(infoAttr(owner, "nothing", &type, &count), f.format->absentAttr);
    }
}

TEST_P(AttrFiles, IndicesAbove255ComeBackWhole) {
    const std::string path = named("many");
    f.writeMany(path, 300);
    const dsHandle h = openDS(path.c_str());
    const int32_t sid = f.select(h.fid, "v");
    for (const dsHandle &owner : {h, dsHandle{-h.fid, sid, h.fftype, 0}}) {
        SCOPED_TRACE(owner.fid > 0 ? "file" : "dataset");
        EXPECT_EQ(findAttr(owner, "a255"), 255);
        EXPECT_EQ(findAttr(owner, "a256"), 256);
        EXPECT_EQ(findAttr(owner, "a299"), 299);
    }
    f.release(sid);
    endDS(h);
}

TEST_P(AttrReaders, ReadAttrStrOnEachKindOfAttribute) {
    std::vector<TextRow> cases = {
        {"text of the file", false, "title", "hello"},
        {"text of the dataset", true, "title", "var title"},
        {"a long text", false, "long", std::string(f.longText, 'a')},
        {"numbers", false, "numbers", std::nullopt},
        {"a float of the dataset", true, "scale", std::nullopt},
    };
    cases.insert(cases.end(), f.ownTexts.begin(), f.ownTexts.end());
    for (const TextRow &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text(readAttrStr(c.onDataset ? dataset : file, c.name)), c.expected);
    }
}

TEST_P(AttrReaders, ReadAttrWritesExactlyTheStoredBytes) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(readAttr(file, "title", buffer), 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "hello###");
    int32_t numbers[3] = {0, 0, -1};
    ASSERT_EQ(readAttr(file, "numbers", numbers), 0);
    EXPECT_EQ(numbers[0], 7);
    EXPECT_EQ(numbers[1], 8);
    EXPECT_EQ(numbers[2], -1);
}

TEST_P(AttrReaders, InfoAttrGivesTheStoredTypeAndCount) {
    std::vector<InfoRow> cases = {
        {false, "title", types.chr, 5},
        {false, "numbers", types.int32, 2},
        {true, "scale", types.float32, 1},
        {true, "title", types.chr, 9},
    };
    cases.insert(cases.end(), f.ownInfos.begin(), f.ownInfos.end());
    for (const InfoRow &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t type = -1, count = -1;
        ASSERT_EQ(infoAttr(c.onDataset ? dataset : file, c.name, &type, &count), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.count);
    }
}

TEST_P(AttrReaders, ATextBufferThatCannotBeAllocatedEndsTheProcess) {
#if KM_FAILING_ALLOCATION
    std::vector<AllocationRow> cases = {{"long", f.longText + 1}};  // the text and its terminator
    cases.insert(cases.end(), f.ownAllocations.begin(), f.ownAllocations.end());
    for (const AllocationRow &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t type = 0, count = 0;
        ASSERT_EQ(infoAttr(file, c.name, &type, &count), 0);  // metadata now cached
        const auto r = runInChild([&] {
            failBytes = c.bytes;
            readAttrStr(file, c.name);
            std::printf("went on\n");
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex(std::string("-E- [^/ ]+ [0-9]+ Could not allocate memory for "
                                          "reading attribute ") +
                              c.name + "\n")))
            << r.out;
    }
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocator";
#endif
}

// ---------------------------------------------------------------------- writing --------

class AttrWriters : public AttrFiles {};

TEST_P(AttrWriters, EachSetterStoresOneValueOfItsType) {
    struct Case {
        const char *name;
        std::function<int32_t(dsHandle)> set;
        int32_t type, count;
        std::vector<unsigned char> bytes;
    };
    const int16_t i16 = -12345;
    const int32_t i32 = -2000000000;
    const float f32 = 0.1f;
    const double f64 = 0.1;  // not a float: every digit counts
    const uint8_t i8 = f.i8;
    const Case cases[] = {
        {"chr", [](dsHandle h) { return SetChrGA(h, "chr", "abc"); }, types.chr, 4,
         bytesOf("abc", 4)},
        {"chrEmpty", [](dsHandle h) { return SetChrGA(h, "chrEmpty", ""); }, types.chr, 1,
         bytesOf("", 1)},
        {"i8", [&](dsHandle h) { return SetI8GA(h, "i8", i8); }, f.i8Type, 1, bytesOf(i8)},
        {"i16", [](dsHandle h) { return SetI16GA(h, "i16", -12345); }, types.int16, 1,
         bytesOf(i16)},
        {"i32", [](dsHandle h) { return SetI32GA(h, "i32", -2000000000); }, types.int32, 1,
         bytesOf(i32)},
        {"f32", [](dsHandle h) { return SetF32GA(h, "f32", 0.1f); }, types.float32, 1,
         bytesOf(f32)},
        {"f64", [](dsHandle h) { return SetF64GA(h, "f64", 0.1); }, types.float64, 1, bytesOf(f64)},
    };
    const std::string path = named("set");
    const dsHandle h = startDS(path.c_str(), f.format->fftype, ACCESS_CREATE, 0);
    ASSERT_GT(h.fid, 0);
    for (const Case &c : cases) {
        EXPECT_EQ(c.set(h), 0) << c.name;
    }
    ASSERT_EQ(endDS(h), 0);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.format->storedAttr(path, nullptr, c.name),
                  (StoredAttr{c.type, c.count, c.bytes}));
    }

    // The text comes back through the readers as it was written.
    const dsHandle r = openDS(path.c_str());
    EXPECT_EQ(text(readAttrStr(r, "chr")), "abc");
    EXPECT_EQ(text(readAttrStr(r, "chrEmpty")), "");
    int32_t type = -1, count = -1;
    EXPECT_EQ(infoAttr(r, "chr", &type, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(infoAttr(r, "i8", &type, &count), 0);
    EXPECT_EQ(type, f.i8Type);
    endDS(r);
}

TEST_P(AttrWriters, SetAttrWritesOnTheFileOrOnTheDatasetSidNames) {
    const std::string path = named("set");
    const dsHandle h = startDS(path.c_str(), f.format->fftype, ACCESS_CREATE, 0);
    const int32_t v = f.define(h.fid, "v", types.float32, 2);
    ASSERT_NE(v, -1);
    const int32_t ints[] = {1, -2, 3};
    const double range[] = {-1.5, 2.25};
    const dsHandle ofFile{h.fid, f.fileSid(h.fid), h.fftype, 0};
    const dsHandle ofDataset{f.datasetFid(h.fid), v, h.fftype, 0};
    EXPECT_EQ(setAttr(ofFile, "ints", types.int32, 3, ints), 0);
    EXPECT_EQ(setAttr(ofDataset, "range", types.float64, 2, range), 0);
    EXPECT_EQ(setAttr(ofDataset, "label", types.chr, 3, "abc"), 0);
    f.release(v);
    ASSERT_EQ(endDS(h), 0);

    const auto stored = f.format->storedAttr;
    EXPECT_EQ(stored(path, nullptr, "ints"), (StoredAttr{types.int32, 3, bytesOf(ints)}));
    EXPECT_EQ(stored(path, "v", "range"), (StoredAttr{types.float64, 2, bytesOf(range)}));
    EXPECT_EQ(stored(path, "v", "label"), (StoredAttr{types.chr, 3, bytesOf("abc", 3)}));
    EXPECT_EQ(stored(path, nullptr, "range"), std::nullopt);
    EXPECT_EQ(stored(path, "v", "ints"), std::nullopt);
}

TEST_P(AttrWriters, AFailedWriteIsReturnedAndTheProcessGoesOn) {
    const std::string path = named("ro");
    endDS(startDS(path.c_str(), f.format->fftype, ACCESS_CREATE, 0));
    const dsHandle ro = openDS(path.c_str());
    ASSERT_GT(ro.fid, 0);
    const dsHandle writable = startDS(named("rw").c_str(), f.format->fftype, ACCESS_CREATE, 0);
    const int32_t expected = f.readOnlyWrite;
    struct Case {
        const char *name;  // the attribute written
        std::function<int32_t()> write;
        int32_t status;
    };
    std::vector<Case> cases = {
        {"chr", [&] { return SetChrGA(ro, "chr", "abc"); }, expected},
        {"f64", [&] { return SetF64GA(ro, "f64", 1.0); }, expected},
        {"f32", [&] { return SetF32GA(ro, "f32", 1.0f); }, expected},
        {"i16", [&] { return SetI16GA(ro, "i16", 1); }, expected},
        {"i8", [&] { return SetI8GA(ro, "i8", 1); }, expected},
        {"i32", [&] { return SetI32GA(ro, "i32", 1); }, expected},
        {"any",
         [&] {
             return setAttr({ro.fid, f.fileSid(ro.fid), ro.fftype, 0}, "any", types.int32, 1,
                            &kOne);
         },
         expected},
    };
    for (const auto &[name, write, status] : f.ownFailures) {
        cases.push_back({name, [&, w = write] { return w(writable); }, status});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runInChild([&] { std::printf("status %d\n", c.write()); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(
            std::regex_match(r.out, std::regex(f.writeFailure(c.status, c.name) + "status " +
                                               std::to_string(c.status) + "\n")))
            << r.out;
        EXPECT_EQ(r.err, "");
    }
    endDS(ro);
    endDS(writable);
}

INSTANTIATE_TEST_SUITE_P(, AttrFiles, ::testing::Values(kHdf4Attrs, kNetcdfAttrs),
                         kmtest::FormatName());
INSTANTIATE_TEST_SUITE_P(, AttrWriters, ::testing::Values(kHdf4Attrs, kNetcdfAttrs),
                         kmtest::FormatName());
INSTANTIATE_TEST_SUITE_P(, AttrReaders, ::testing::Values(kHdf4Attrs, kNetcdfAttrs),
                         kmtest::FormatName());

// ------------------------------------------------------------ one format's own cases --------

TEST(Hdf4Writers, ANameTooLongForTheFormatIsRefusedWithoutHarm) {
    TempDir dir;
    const std::string path = dir.file("long.hdf");
    const std::string longName(h4::kMaxName + 1, 'n');
    const std::string longest(h4::kMaxName, 'n');
    const auto r = runInChild([&] {
        const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        std::printf("%d", SetI32GA(h, "first", 1));
        // The SD interface itself fails on such a name once the object has an attribute.
        std::printf(" %d", SetI32GA(h, longName.c_str(), 2));
        std::printf(" %d", setAttr({h.fid, h.fid, FF_HDF4, 0}, longName.c_str(), h4::kTypes.int32,
                                   1, &kOne));
        std::printf(" %d", SetI32GA(h, longest.c_str(), 3));
        std::printf(" %d\n", endDS(h));
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, "0 -1 -1 0 0\n");
    const dsHandle h = openDS(path.c_str());
    int32_t first = 0;
    EXPECT_EQ(readAttr(h, "first", &first), 0);
    EXPECT_EQ(first, 1);
    endDS(h);
}

TEST(AttrDispatch, AnUnknownFormatCodeEndsTheProcess) {
    const dsHandle h{65536, 0, 7, 0};
    int32_t type = 0, count = 0;
    char buffer[8];
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"findAttr", [&] { findAttr(h, "a"); }},
        {"readAttr", [&] { readAttr(h, "a", buffer); }},
        {"readAttrStr", [&] { readAttrStr(h, "a"); }},
        {"infoAttr", [&] { infoAttr(h, "a", &type, &count); }},
        {"setAttr", [&] { setAttr(h, "a", nc::kTypes.int32, 1, &type); }},
        {"SetChrGA", [&] { SetChrGA(h, "a", "x"); }},
        {"SetF64GA", [&] { SetF64GA(h, "a", 1.0); }},
        {"SetF32GA", [&] { SetF32GA(h, "a", 1.0f); }},
        {"SetI16GA", [&] { SetI16GA(h, "a", 1); }},
        {"SetI8GA", [&] { SetI8GA(h, "a", 1); }},
        {"SetI32GA", [&] { SetI32GA(h, "a", 1); }},
    };
    for (const Case &c : cases) {
        const auto r = runInChild(c.call);
        kmtest::expectFftypeFailure(r, c.name);
    }
}

}  // namespace
