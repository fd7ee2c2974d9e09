// Attribute lookup, reading and writing on HDF4 files.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "failing_allocation.h"
#include "harness.h"
#include "hdf4_helper.h"
#include "kelmora.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

// Takes ownership of a string returned by readAttrStr and frees it. NULL becomes nullopt, so a
// refused or absent attribute stays distinct from an empty text, which gives "".
std::optional<std::string> text(char *s) {
    if (s == nullptr) {
        return std::nullopt;
    }
    std::string copy = s;
    std::free(s);
    return copy;
}

// A read-only file with attributes of both the file and its dataset "v".  The file
// attribute "title" and the dataset's "title" differ, so a reader shows whose it read.
class Hdf4Attrs : public ::testing::Test {
  protected:
    // Length of the "long" attribute. The allocation test makes the next request of exactly 7778
    // bytes fail, so the size should be one that no earlier allocation on that path asks for.
    static constexpr int32 kLongText = 7777;

    // Writes the file through the SD interface alone, closes it, and reopens it with openDS, so
    // the readers are tested against stored data that the library's own setters did not produce.
    void SetUp() override {
        const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
        ASSERT_NE(sd, FAIL);
        int32 dims[1] = {3};
        const int32 v = SDcreate(sd, "v", DFNT_INT16, 1, dims);
        ASSERT_NE(v, FAIL);
        const int32 numbers[] = {7, 8};
        const float scale = 0.5f;
        const std::string longText(kLongText, 'a');
        // The count of 5 leaves the terminator out of the file; a reader that returns a C string
        // has to add it.
        ASSERT_EQ(SDsetattr(sd, "title", DFNT_CHAR8, 5, "hello"), SUCCEED);
        ASSERT_EQ(SDsetattr(sd, "numbers", DFNT_INT32, 2, numbers), SUCCEED);
        // One value: the SD interface keeps only the first of several unsigned characters.
        ASSERT_EQ(SDsetattr(sd, "bytes", DFNT_UCHAR8, 1, "x"), SUCCEED);
        ASSERT_EQ(SDsetattr(sd, "long", DFNT_CHAR8, kLongText, longText.c_str()), SUCCEED);
        ASSERT_EQ(SDsetattr(v, "title", DFNT_CHAR8, 9, "var title"), SUCCEED);
        ASSERT_EQ(SDsetattr(v, "scale", DFNT_FLOAT32, 1, &scale), SUCCEED);
        ASSERT_EQ(SDendaccess(v), SUCCEED);
        ASSERT_EQ(SDend(sd), SUCCEED);

        h = openDS(path.c_str());
        ASSERT_NE(h.fid, FAIL);
        ASSERT_EQ(h.fftype, FF_HDF4);
        sds = SDselect(h.fid, SDnametoindex(h.fid, "v"));
        ASSERT_NE(sds, FAIL);
        // For the readers a positive fid means the attributes of the file, and a zero or negative
        // one those of the dataset in sid. Both handles carry the same sid, so only the sign tells
        // them apart.
        file = {h.fid, sds, FF_HDF4, 0};
        dataset = {-h.fid, sds, FF_HDF4, 0};
    }
    void TearDown() override {
        // Access to the dataset ends before the file that holds it is closed.
        SDendaccess(sds);
        endDS(h);
    }

    TempDir dir;
    std::string path = dir.file("attrs.hdf");
    dsHandle h{};
    int32 sds = FAIL;
    dsHandle file{};     // the file's attributes (sid names the dataset, and is ignored)
    dsHandle dataset{};  // the dataset's attributes
};

// Puts the same "title" question to findAttr, readAttrStr, readAttr and infoAttr for each handle,
// so that one of them choosing its object differently from the others shows up. The title's text
// and its length, 5 or 9, both reveal which object was read.
TEST_F(Hdf4Attrs, TheSignOfFidSelectsFileOrDataset) {
    struct Case {
        const char *label;
        dsHandle h;
        std::string title;
    };
    const Case cases[] = {
        {"file", file, "hello"},
        {"file, whatever sid holds", {h.fid, 12345, FF_HDF4, 0}, "hello"},
        {"dataset", dataset, "var title"},
        {"fid 0 addresses the dataset too", {0, sds, FF_HDF4, 0}, "var title"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(findAttr(c.h, "title"), 0);
        EXPECT_EQ(text(readAttrStr(c.h, "title")), c.title);
        // Zeroed because readAttr adds no terminator: the 9 bytes of "var title" are followed by
        // zeros already in the buffer, which makes the comparison as a string valid.
        char buffer[16] = {};
        EXPECT_EQ(readAttr(c.h, "title", buffer), 0);
        EXPECT_EQ(buffer, c.title);
        int32_t type = -1, count = -1;
        EXPECT_EQ(infoAttr(c.h, "title", &type, &count), SUCCEED);
        EXPECT_EQ(type, DFNT_CHAR8);
        EXPECT_EQ(count, static_cast<int32_t>(c.title.size()));
    }
    // An attribute only the dataset has is absent from the file, and the reverse.
    EXPECT_EQ(findAttr(file, "scale"), -1);
    // The result is the attribute's index on its object: "title" was set first and has 0, "scale"
    // second and has 1.
    EXPECT_EQ(findAttr(dataset, "scale"), 1);
    EXPECT_EQ(findAttr(dataset, "numbers"), -1);
}

TEST_F(Hdf4Attrs, AnAbsentAttributeInEveryReader) {
    for (const dsHandle &owner : {file, dataset}) {
        SCOPED_TRACE(owner.fid > 0 ? "file" : "dataset");
        EXPECT_EQ(findAttr(owner, "nothing"), -1);
        EXPECT_EQ(readAttrStr(owner, "nothing"), nullptr);
        // Filled beforehand to show that a failed read leaves the caller's buffer untouched.
        char buffer[8] = "intact";
        EXPECT_EQ(readAttr(owner, "nothing", buffer), FAIL);
        EXPECT_STREQ(buffer, "intact");
        int32_t type = -1, count = -1;
        EXPECT_EQ(infoAttr(owner, "nothing", &type, &count), FAIL);
    }
}

// Attributes are numbered from 0 in the order they were set, so "a256" has index 256. An index cut
// to one byte would come back as 0 for 256 and as 43 for 299.
TEST(Hdf4FindAttr, IndicesAbove255ComeBackWhole) {
    TempDir dir;
    const std::string path = dir.file("many.hdf");
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    for (int32 i = 0; i < 300; ++i) {
        const std::string name = "a" + std::to_string(i);
        ASSERT_EQ(SDsetattr(sd, name.c_str(), DFNT_INT32, 1, &i), SUCCEED);
    }
    ASSERT_EQ(SDend(sd), SUCCEED);
    const dsHandle h = openDS(path.c_str());
    EXPECT_EQ(findAttr(h, "a256"), 256);
    EXPECT_EQ(findAttr(h, "a299"), 299);
    endDS(h);
}

// Only DFNT_CHAR8 counts as text: "bytes" holds a character too, but as DFNT_UCHAR8, and gives
// NULL like the numbers. The last check reads 7777 characters to show that a long text is not cut.
TEST_F(Hdf4Attrs, ReadAttrStrTakesCharacterTextOnly) {
    struct Case {
        const char *label;
        bool onDataset;
        const char *name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"text of the file", false, "title", "hello"},
        {"text of the dataset", true, "title", "var title"},
        {"unsigned characters", false, "bytes", std::nullopt},
        {"numbers", false, "numbers", std::nullopt},
        {"a float of the dataset", true, "scale", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text(readAttrStr(c.onDataset ? dataset : file, c.name)), c.expected);
    }
    EXPECT_EQ(text(readAttrStr(file, "long")), std::string(kLongText, 'a'));
}

TEST_F(Hdf4Attrs, ReadAttrWritesExactlyTheStoredBytes) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(readAttr(file, "title", buffer), 0);
    // Five bytes are stored, so the sixth to eighth keep their filler. Callers who want a C string
    // from readAttr must supply the terminator themselves.
    EXPECT_EQ(std::string(buffer, sizeof buffer), "hello###");
}

TEST_F(Hdf4Attrs, InfoAttrGivesTheStoredTypeAndCount) {
    struct Case {
        bool onDataset;
        const char *name;
        int32_t type, count;
    };
    const Case cases[] = {
        {false, "title", DFNT_CHAR8, 5},
        {false, "numbers", DFNT_INT32, 2},
        {false, "bytes", DFNT_UCHAR8, 1},
        {true, "scale", DFNT_FLOAT32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t type = -1, count = -1;
        ASSERT_EQ(infoAttr(c.onDataset ? dataset : file, c.name, &type, &count), SUCCEED);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.count);
    }
}

TEST_F(Hdf4Attrs, ATextBufferThatCannotBeAllocatedEndsTheProcess) {
#if KM_FAILING_ALLOCATION
    // The call is expected to end the process, so it runs in a child. Setting failBytes there
    // changes only the child's copy, and the parent's allocations stay unaffected.
    const auto r = runInChild([&] {
        failBytes = kLongText + 1;  // the text and its terminator
        readAttrStr(file, "long");
        // Printed only if readAttrStr returns; the extra line would then keep the output from
        // matching the whole pattern below.
        std::printf("went on\n");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("-E- [^/ ]+ [0-9]+ Could not allocate memory for reading attribute long\n")))
        << r.out;
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocator";
#endif
}

// ---------------------------------------------------------------------- writing --------

struct Stored {
    int32 type = 0, count = 0;
    std::vector<unsigned char> bytes;
};

// Reads an attribute back through the SD interface rather than the library's readers, so an error
// shared by setter and reader cannot hide. If the attribute is missing, a failure is recorded and
// the bytes stay empty.
Stored stored(int32 object, const char *name) {
    Stored s;
    const int32 index = SDfindattr(object, name);
    char found[H4_MAX_NC_NAME + 1];
    EXPECT_EQ(SDattrinfo(object, index, found, &s.type, &s.count), SUCCEED) << name;
    if (index != FAIL) {
        // The count is in values, not bytes: three DFNT_INT32 values need 3 * 4 = 12 bytes.
        s.bytes.resize(static_cast<size_t>(s.count * DFKNTsize(s.type)));
        EXPECT_EQ(SDreadattr(object, index, s.bytes.data()), SUCCEED);
    }
    return s;
}

// Gives the value's bytes as they lie in memory, the form in which SDreadattr delivers them.
// Arrays bind by reference and keep their full size, so three int32_t give 12 bytes. A size passed
// explicitly must not exceed sizeof(T).
template <class T>
std::vector<unsigned char> bytesOf(const T &value, size_t size = sizeof(T)) {
    const auto *p = reinterpret_cast<const unsigned char *>(&value);
    return {p, p + size};
}

TEST(Hdf4Setters, EachStoresOneValueOfItsType) {
    struct Case {
        const char *name;
        std::function<int32_t(dsHandle)> set;
        int32 type, count;
        std::vector<unsigned char> bytes;
    };
    const uint8_t u8 = 200;  // beyond a signed byte: the type is unsigned
    const int16_t i16 = -12345;
    const int32_t i32 = -2000000000;
    const float f32 = 0.1f;
    const double f64 = 0.1;  // not a float: every digit counts
    // SetChrGA stores the terminator as part of the text, so "abc" has count 4 and the empty
    // string count 1. The numeric setters each store a single value.
    const Case cases[] = {
        {"chr", [](dsHandle h) { return SetChrGA(h, "chr", "abc"); }, DFNT_CHAR8, 4,
         bytesOf("abc", 4)},
        {"chrEmpty", [](dsHandle h) { return SetChrGA(h, "chrEmpty", ""); }, DFNT_CHAR8, 1,
         bytesOf("", 1)},
        {"i8", [](dsHandle h) { return SetI8GA(h, "i8", 200); }, DFNT_UINT8, 1, bytesOf(u8)},
        {"i16", [](dsHandle h) { return SetI16GA(h, "i16", -12345); }, DFNT_INT16, 1, bytesOf(i16)},
        {"i32", [](dsHandle h) { return SetI32GA(h, "i32", -2000000000); }, DFNT_INT32, 1,
         bytesOf(i32)},
        {"f32", [](dsHandle h) { return SetF32GA(h, "f32", 0.1f); }, DFNT_FLOAT32, 1, bytesOf(f32)},
        {"f64", [](dsHandle h) { return SetF64GA(h, "f64", 0.1); }, DFNT_FLOAT64, 1, bytesOf(f64)},
    };
    TempDir dir;
    const std::string path = dir.file("set.hdf");
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    ASSERT_NE(h.fid, FAIL);
    for (const Case &c : cases) {
        EXPECT_EQ(c.set(h), SUCCEED) << c.name;
    }
    // Closing comes before the check, so what is read next is what reached the file.
    ASSERT_EQ(endDS(h), SUCCEED);

    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stored s = stored(sd, c.name);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.bytes, c.bytes);
    }
    SDend(sd);

    // The text comes back through the readers as it was written.
    const dsHandle r = openDS(path.c_str());
    EXPECT_EQ(text(readAttrStr(r, "chr")), "abc");
    // The one stored byte is the terminator, so the result is an empty string and not NULL.
    EXPECT_EQ(text(readAttrStr(r, "chrEmpty")), "");
    endDS(r);
}

// Unlike the readers, setAttr takes its target from sid alone. A file identifier in sid makes a
// file attribute, and a dataset identifier makes a dataset attribute.
TEST(Hdf4SetAttr, WritesOnTheObjectInSidWhateverFidHolds) {
    TempDir dir;
    const std::string path = dir.file("set.hdf");
    const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
    int32 dims[1] = {2};
    const int32 v = SDcreate(h.fid, "v", DFNT_FLOAT32, 1, dims);
    ASSERT_NE(v, FAIL);
    const int32_t ints[] = {1, -2, 3};
    const double range[] = {-1.5, 2.25};
    EXPECT_EQ(setAttr({h.fid, h.fid, FF_HDF4, 0}, "ints", DFNT_INT32, 3, ints), SUCCEED);
    // A fid of -99 names no open file, so success here shows that the write does not depend on it.
    EXPECT_EQ(setAttr({-99, v, FF_HDF4, 0}, "range", DFNT_FLOAT64, 2, range), SUCCEED);
    SDendaccess(v);
    ASSERT_EQ(endDS(h), SUCCEED);

    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    const int32 sds = SDselect(sd, SDnametoindex(sd, "v"));
    const Stored ofFile = stored(sd, "ints");
    EXPECT_EQ(ofFile.type, DFNT_INT32);
    EXPECT_EQ(ofFile.bytes, bytesOf(ints));
    const Stored ofDataset = stored(sds, "range");
    EXPECT_EQ(ofDataset.type, DFNT_FLOAT64);
    EXPECT_EQ(ofDataset.bytes, bytesOf(range));
    // Each attribute must also be absent from the other object, which rules out a write to both.
    EXPECT_EQ(SDfindattr(sd, "range"), FAIL);
    EXPECT_EQ(SDfindattr(sds, "ints"), FAIL);
    SDendaccess(sds);
    SDend(sd);
}

TEST(Hdf4Writers, ANameTooLongForTheFormatIsRefusedWithoutHarm) {
    TempDir dir;
    const std::string path = dir.file("long.hdf");
    // One character over the limit, next to a name of exactly the limit that must still be
    // accepted.
    const std::string longName(H4_MAX_NC_NAME + 1, 'n');
    const std::string longest(H4_MAX_NC_NAME, 'n');
    // Run in a child so that a crash is reported as a signal instead of ending the test program.
    const auto r = runInChild([&] {
        const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        const int32_t one = 1;
        std::printf("%d", SetI32GA(h, "first", 1));
        // The SD interface itself fails on such a name once the object has an attribute.
        std::printf(" %d", SetI32GA(h, longName.c_str(), 2));
        std::printf(" %d",
                    setAttr({h.fid, h.fid, FF_HDF4, 0}, longName.c_str(), DFNT_INT32, 1, &one));
        std::printf(" %d", SetI32GA(h, longest.c_str(), 3));
        std::printf(" %d\n", endDS(h));
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    // In order: "first" is stored, both setters refuse the name that is too long, the longest
    // allowed name is stored, and the file closes without error.
    EXPECT_EQ(r.out, "0 -1 -1 0 0\n");
    // Reopening shows that the refused writes did not damage the attribute stored before them.
    const dsHandle h = openDS(path.c_str());
    int32_t first = 0;
    EXPECT_EQ(readAttr(h, "first", &first), 0);
    EXPECT_EQ(first, 1);
    endDS(h);
}

// The SD interface takes such writes and drops them: the library knows the file's access
// and refuses them itself.
TEST(Hdf4Writers, AWriteToAReadOnlyFileIsRefusedSilently) {
    TempDir dir;
    const std::string path = dir.file("ro.hdf");
    // Creates an empty file and closes it at once, since openDS below needs an existing file to
    // open for reading.
    endDS(startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0));
    const dsHandle ro = openDS(path.c_str());
    ASSERT_NE(ro.fid, FAIL);
    const int32_t one = 1;
    const int32_t expected = FAIL;
    // Covers two typed setters and the general setAttr, each of which must refuse by itself
    // returning FAIL.
    const std::function<int32_t()> writes[] = {
        [&] { return SetChrGA(ro, "chr", "abc"); },
        [&] { return SetI32GA(ro, "i32", 1); },
        [&] {
            return setAttr({ro.fid, ro.fid, FF_HDF4, 0}, "any", DFNT_INT32, 1, &one);
        },
    };
    for (const auto &write : writes) {
        // The child inherits the open handle through fork. Its output must be the printed result
        // alone, so any message, or an exit in place of a return, fails the checks.
        const auto r = runInChild([&] { std::printf("%d\n", write()); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::to_string(expected) + "\n");
        EXPECT_EQ(r.err, "");
    }
    endDS(ro);
}

}  // namespace
