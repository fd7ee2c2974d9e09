// Attribute lookup, reading and writing on netCDF-4 files.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "failing_allocation.h"
#include "fixtures.h"
#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

// The fatal assertion needs a void function, and when it fails it leaves only this helper, so the
// caller goes on with its next line. A null pointer in the list is passed to netCDF as a null
// string, which is not the same as "".
void putStrings(int ncid, int varid, const char *name, std::vector<const char *> strings) {
    ASSERT_EQ(nc_put_att_string(ncid, varid, name, strings.size(), strings.data()), NC_NOERR);
}

// A read-only file with attributes of both the file and its variable "v".  The file
// attribute "title" and the variable's "title" differ, so a reader shows whose it read.
class NetcdfAttrs : public ::testing::Test {
  protected:
    // The allocation test picks the request to fail by its size, here 77778 bytes with the
    // terminator, so this length should stay one that no unrelated allocation is likely to ask
    // for.
    static constexpr size_t kLongText = 77777;

    // Builds the file with plain netCDF calls, so that the readers under test meet data their own
    // library did not write. A fatal failure here makes gtest skip the test body, but TearDown
    // still runs.
    void SetUp() override {
        int ncid = 0, dim = 0;
        ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4, &ncid), NC_NOERR);
        ASSERT_EQ(nc_def_dim(ncid, "x", 3, &dim), NC_NOERR);
        ASSERT_EQ(nc_def_var(ncid, "v", NC_SHORT, 1, &dim, &varid), NC_NOERR);
        // The length leaves out the terminator: five bytes are stored, and a reader that returns a
        // C string has to add the zero byte itself.
        ASSERT_EQ(nc_put_att_text(ncid, NC_GLOBAL, "title", 5, "hello"), NC_NOERR);
        ASSERT_EQ(nc_put_att_text(ncid, NC_GLOBAL, "empty", 0, ""), NC_NOERR);
        const int numbers[] = {7, 8};
        ASSERT_EQ(nc_put_att_int(ncid, NC_GLOBAL, "numbers", NC_INT, 2, numbers), NC_NOERR);
        putStrings(ncid, NC_GLOBAL, "three", {"first", "second", "third"});
        // An empty list gives an attribute of type NC_STRING with length 0, whereas "empty" above
        // is NC_CHAR with length 0. The readers treat the two differently, so both are needed.
        putStrings(ncid, NC_GLOBAL, "none", {});
        putStrings(ncid, NC_GLOBAL, "nullFirst", {nullptr, "second"});
        putStrings(ncid, NC_GLOBAL, "emptyFirst", {"", "second"});
        const std::string longText(kLongText, 'a');
        ASSERT_EQ(nc_put_att_text(ncid, NC_GLOBAL, "long", kLongText, longText.c_str()), NC_NOERR);
        // Attributes are numbered in the order they are created: on the variable "title" is 0,
        // "three" is 1 and "scale" is 2. The tests expect these positions, so a new attribute
        // belongs after the existing ones.
        ASSERT_EQ(nc_put_att_text(ncid, varid, "title", 9, "var title"), NC_NOERR);
        putStrings(ncid, varid, "three", {"a", "b", "c"});
        const float scale = 0.5f;
        ASSERT_EQ(nc_put_att_float(ncid, varid, "scale", NC_FLOAT, 1, &scale), NC_NOERR);
        ASSERT_EQ(nc_close(ncid), NC_NOERR);
        h = openDS(path.c_str());
        // Owners are told apart by the sign of fid, and 0 has no distinct negative, so the two
        // handles below need a fid above 0.
        ASSERT_GT(h.fid, 0);
        file = {h.fid, varid, FF_NCDF4, 0};
        dataset = {-h.fid, varid, FF_NCDF4, 0};
    }
    // file and dataset carry the same fid as h, one of them negated, so the file is closed once,
    // through h alone.
    void TearDown() override { endDS(h); }

    // Must stay ahead of path: members are initialised in the order of declaration, and path calls
    // dir.file().
    TempDir dir;
    std::string path = dir.file("attrs.nc");
    int varid = -1;
    dsHandle h{};
    dsHandle file{};     // the file's attributes (sid names the variable, and is ignored)
    dsHandle dataset{};  // the variable's attributes
};

// Takes over the string that readAttrStr allocated and frees it after copying. A null result
// becomes nullopt, which keeps "no text" apart from an empty string in the comparisons.
std::optional<std::string> text(char *s) {
    if (s == nullptr) {
        return std::nullopt;
    }
    std::string copy = s;
    std::free(s);
    return copy;
}

// Each reader gets the same attribute name through five handles. A positive fid must lead to the
// file's "hello" and its negative to the variable's "var title", so a mix-up of owners shows in
// the text as well as in the count, 5 against 9.
TEST_F(NetcdfAttrs, TheSignOfFidSelectsFileOrVariable) {
    struct Case {
        const char *label;
        dsHandle h;
        int32_t position;  // of "title"
        std::optional<std::string> title;
        int32_t status;  // of readAttr and infoAttr on "title"
        int32_t count;
    };
    // INT32_MIN has no positive counterpart in int32_t, so it is the one fid that cannot simply be
    // negated back. It has to end in NC_EBADID like any other number that names no file.
    const Case cases[] = {
        {"file", file, 0, "hello", NC_NOERR, 5},
        {"file, whatever sid holds", {h.fid, 12345, FF_NCDF4, 0}, 0, "hello", NC_NOERR, 5},
        {"variable", dataset, 0, "var title", NC_NOERR, 9},
        // fid 0 is dataset addressing of ncid 0, which no open file has.
        {"fid 0", {0, varid, FF_NCDF4, 0}, -1, std::nullopt, NC_EBADID, -1},
        {"most negative fid", {INT32_MIN, varid, FF_NCDF4, 0}, -1, std::nullopt, NC_EBADID, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(findAttr(c.h, "title"), c.position);
        EXPECT_EQ(text(readAttrStr(c.h, "title")), c.title);
        // Holds the longest title, 9 bytes, with room to spare. The comparison below takes its
        // length from infoAttr and does not look for a terminator.
        char buffer[16] = {};
        EXPECT_EQ(readAttr(c.h, "title", buffer), c.status);
        int32_t type = -1, count = -1;
        EXPECT_EQ(infoAttr(c.h, "title", &type, &count), c.status);
        // On an error only the returned status is checked; what type and count then hold is left
        // open.
        if (c.status == NC_NOERR) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), *c.title);
            EXPECT_EQ(type, NC_CHAR);
            EXPECT_EQ(count, c.count);
        }
    }
    // An attribute only the variable has is absent from the file, and the reverse.
    EXPECT_EQ(findAttr(file, "scale"), -1);
    // Third on the variable, after "title" and "three", and positions count from 0.
    EXPECT_EQ(findAttr(dataset, "scale"), 2);
    EXPECT_EQ(findAttr(dataset, "numbers"), -1);
}

TEST_F(NetcdfAttrs, AnAbsentAttributeInEveryReader) {
    for (const dsHandle &owner : {file, dataset}) {
        SCOPED_TRACE(owner.fid > 0 ? "file" : "variable");
        EXPECT_EQ(findAttr(owner, "nothing"), -1);
        EXPECT_EQ(readAttrStr(owner, "nothing"), nullptr);
        // A known text in the buffer shows that a failed readAttr writes nothing into it.
        char buffer[8] = "intact";
        EXPECT_EQ(readAttr(owner, "nothing", buffer), NC_ENOTATT);
        EXPECT_STREQ(buffer, "intact");
        int32_t type = -1, count = -1;
        EXPECT_EQ(infoAttr(owner, "nothing", &type, &count), NC_ENOTATT);
    }
}

// An 8-bit result ends at 255 and would turn 256 into 0, so 300 attributes are made on both owners
// and looked up on each side of that limit.
TEST(NetcdfFindAttr, NumbersAbove255ComeBackWhole) {
    TempDir dir;
    const std::string path = dir.file("many.nc");
    int ncid = 0, dim = 0, varid = 0;
    ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4, &ncid), NC_NOERR);
    ASSERT_EQ(nc_def_dim(ncid, "x", 1, &dim), NC_NOERR);
    ASSERT_EQ(nc_def_var(ncid, "v", NC_INT, 1, &dim, &varid), NC_NOERR);
    // The name carries the position: "a256" is created after 256 others, so it must be found at
    // 256. This holds only while nothing else is added to either owner first.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "a" + std::to_string(i);
        ASSERT_EQ(nc_put_att_int(ncid, NC_GLOBAL, name.c_str(), NC_INT, 1, &i), NC_NOERR);
        ASSERT_EQ(nc_put_att_int(ncid, varid, name.c_str(), NC_INT, 1, &i), NC_NOERR);
    }
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
    const dsHandle h = openDS(path.c_str());
    for (const dsHandle &owner : {h, dsHandle{-h.fid, varid, FF_NCDF4, 0}}) {
        EXPECT_EQ(findAttr(owner, "a255"), 255);
        EXPECT_EQ(findAttr(owner, "a256"), 256);
        EXPECT_EQ(findAttr(owner, "a299"), 299);
    }
    endDS(h);
}

// The expected value separates three outcomes: a text, an empty text, and nullopt for a null
// pointer. Numbers, an empty list of strings and a null first string give nullopt, while an empty
// first string is still a string.
TEST_F(NetcdfAttrs, ReadAttrStrOnEachKindOfAttribute) {
    struct Case {
        const char *label;
        bool onVariable;
        const char *name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"text", false, "title", "hello"},
        {"empty text gives a new empty string", false, "empty", ""},
        {"three strings give the first", false, "three", "first"},
        {"three strings of a variable", true, "three", "a"},
        {"no strings", false, "none", std::nullopt},
        {"a null first string", false, "nullFirst", std::nullopt},
        {"an empty first string", false, "emptyFirst", ""},
        {"numbers", false, "numbers", std::nullopt},
        {"a float of a variable", true, "scale", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text(readAttrStr(c.onVariable ? dataset : file, c.name)), c.expected);
    }
}

TEST_F(NetcdfAttrs, ReadAttrWritesExactlyTheStoredBytes) {
    char buffer[8];
    // The filler exposes any byte written past the value. "hello" takes five of the eight places,
    // so three '#' must remain, and a terminator added by readAttr would replace the first of
    // them.
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(readAttr(file, "title", buffer), NC_NOERR);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "hello###");
    // The stored attribute has two numbers; the third place keeps its -1 only if no more than
    // those two are written.
    int numbers[3] = {0, 0, -1};
    ASSERT_EQ(readAttr(file, "numbers", numbers), NC_NOERR);
    EXPECT_EQ(numbers[0], 7);
    EXPECT_EQ(numbers[1], 8);
    EXPECT_EQ(numbers[2], -1);
}

// The count is in elements of the attribute's type, not in bytes: two integers give 2, three
// strings give 3 and "hello" gives 5.
TEST_F(NetcdfAttrs, InfoAttrGivesTheStoredTypeAndLength) {
    struct Case {
        bool onVariable;
        const char *name;
        int32_t type, count;
    };
    const Case cases[] = {
        {false, "title", NC_CHAR, 5},  {false, "empty", NC_CHAR, 0},
        {false, "numbers", NC_INT, 2}, {false, "three", NC_STRING, 3},
        {false, "none", NC_STRING, 0}, {true, "scale", NC_FLOAT, 1},
        {true, "title", NC_CHAR, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from -1 makes the expected 0 of "empty" and "none" a value that infoAttr must
        // really have written.
        int32_t type = -1, count = -1;
        ASSERT_EQ(infoAttr(c.onVariable ? dataset : file, c.name, &type, &count), NC_NOERR);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.count);
    }
}

// Runs the read in a child because a failed allocation is expected to end the process with status
// 1 after one message that names the attribute.
TEST_F(NetcdfAttrs, ATextBufferThatCannotBeAllocatedEndsTheProcess) {
#if KM_FAILING_ALLOCATION
    struct Case {
        const char *name;
        size_t bytes;  // of the allocation made to fail
    };
    // Text needs one byte more than its length. A string attribute needs one pointer for each
    // element, which is 24 bytes for "three" where pointers have 8.
    const Case cases[] = {
        {"long", kLongText + 1},        // the text and its terminator
        {"three", 3 * sizeof(char *)},  // the array of string pointers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t type = 0, count = 0;
        ASSERT_EQ(infoAttr(file, c.name, &type, &count), NC_NOERR);  // metadata now cached
        const auto r = runInChild([&] {
            // Set as late as possible, so that only allocations made from here on, in the child,
            // can be the one that fails.
            failBytes = c.bytes;
            readAttrStr(file, c.name);
            // Reached only if readAttrStr returns. The extra line would then break the match
            // below, which has to cover the whole output.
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

std::vector<unsigned char> stored(int ncid, int varid, const char *name, nc_type *type,
                                  size_t *length) {
    // Reads the raw value through netCDF itself, so the writers are not judged by the library's
    // own readers. The buffer is the element count times the size of the type: three NC_INT values
    // of 4 bytes need 12.
    size_t size = 0;
    EXPECT_EQ(nc_inq_att(ncid, varid, name, type, length), NC_NOERR);
    EXPECT_EQ(nc_inq_type(ncid, *type, nullptr, &size), NC_NOERR);
    std::vector<unsigned char> bytes(*length * size);
    EXPECT_EQ(nc_get_att(ncid, varid, name, bytes.data()), NC_NOERR);
    return bytes;
}

// Copies the first size bytes of an object as they lie in memory. "abc" is an array of four
// characters, so a size of 3 drops its terminator and 4 keeps it. size must not exceed sizeof(T).
template <class T>
std::vector<unsigned char> bytesOf(const T &value, size_t size = sizeof(T)) {
    const auto *p = reinterpret_cast<const unsigned char *>(&value);
    return {p, p + size};
}

TEST(NetcdfSetters, EachStoresOneValueOfItsType) {
    struct Case {
        const char *name;
        std::function<int32_t(dsHandle)> set;
        nc_type type;
        size_t length;
        std::vector<unsigned char> bytes;
    };
    // Each variable has the C++ type that matches the stored netCDF type, since bytesOf compares
    // every byte and a wider type would give too many.
    const signed char byte = 100;
    const short i16 = -12345;
    const int i32 = -2000000000;
    const float f32 = 0.1f;
    const double f64 = 0.1;  // not a float: every digit counts
    // SetChrGA stores the terminator with the text, so "abc" has length 4 and even "" has length
    // 1. The numeric setters store exactly one element.
    const Case cases[] = {
        {"chr", [](dsHandle h) { return SetChrGA(h, "chr", "abc"); }, NC_CHAR, 4,
         bytesOf("abc", 4)},
        {"chrEmpty", [](dsHandle h) { return SetChrGA(h, "chrEmpty", ""); }, NC_CHAR, 1,
         bytesOf("", 1)},
        {"i8", [](dsHandle h) { return SetI8GA(h, "i8", 100); }, NC_BYTE, 1, bytesOf(byte)},
        {"i16", [](dsHandle h) { return SetI16GA(h, "i16", -12345); }, NC_SHORT, 1, bytesOf(i16)},
        {"i32", [](dsHandle h) { return SetI32GA(h, "i32", -2000000000); }, NC_INT, 1,
         bytesOf(i32)},
        {"f32", [](dsHandle h) { return SetF32GA(h, "f32", 0.1f); }, NC_FLOAT, 1, bytesOf(f32)},
        {"f64", [](dsHandle h) { return SetF64GA(h, "f64", 0.1); }, NC_DOUBLE, 1, bytesOf(f64)},
    };
    TempDir dir;
    const std::string path = dir.file("set.nc");
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    ASSERT_GT(h.fid, 0);
    for (const Case &c : cases) {
        EXPECT_EQ(c.set(h), NC_NOERR) << c.name;
    }
    // The file has to be closed before the checks, which open it afresh and so see what was really
    // saved.
    ASSERT_EQ(endDS(h), NC_NOERR);

    int ncid = 0;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nc_type type = NC_NAT;
        size_t length = 0;
        EXPECT_EQ(stored(ncid, NC_GLOBAL, c.name, &type, &length), c.bytes);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(length, c.length);
    }
    nc_close(ncid);

    // The text comes back through the readers as it was written.
    const dsHandle r = openDS(path.c_str());
    EXPECT_EQ(text(readAttrStr(r, "chr")), "abc");
    EXPECT_EQ(text(readAttrStr(r, "chrEmpty")), "");
    int32_t type = -1, count = -1;
    EXPECT_EQ(infoAttr(r, "chr", &type, &count), NC_NOERR);
    // The stored terminator is counted here, although the text read back above is only "abc".
    EXPECT_EQ(count, 4);
    EXPECT_EQ(infoAttr(r, "i8", &type, &count), NC_NOERR);
    EXPECT_EQ(type, NC_BYTE);
    endDS(r);
}

TEST(NetcdfSetAttr, WritesOnTheFileOrOnAVariable) {
    TempDir dir;
    const std::string path = dir.file("set.nc");
    dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    int dim = 0, varid = 0;
    ASSERT_EQ(nc_def_dim(h.fid, "x", 2, &dim), NC_NOERR);
    ASSERT_EQ(nc_def_var(h.fid, "v", NC_FLOAT, 1, &dim, &varid), NC_NOERR);
    const int ints[] = {1, -2, 3};
    const double range[] = {-1.5, 2.25};
    // setAttr chooses the owner by sid, either NC_GLOBAL or a variable's id. The readers choose it
    // by the sign of fid instead.
    h.sid = NC_GLOBAL;
    EXPECT_EQ(setAttr(h, "ints", NC_INT, 3, ints), NC_NOERR);
    h.sid = varid;
    EXPECT_EQ(setAttr(h, "range", NC_DOUBLE, 2, range), NC_NOERR);
    // The count is taken literally: three characters are stored with no terminator, unlike the
    // text from SetChrGA.
    EXPECT_EQ(setAttr(h, "label", NC_CHAR, 3, "abc"), NC_NOERR);
    ASSERT_EQ(endDS(h), NC_NOERR);

    int ncid = 0;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    nc_type type = NC_NAT;
    size_t length = 0;
    EXPECT_EQ(stored(ncid, NC_GLOBAL, "ints", &type, &length), bytesOf(ints));
    EXPECT_EQ(type, NC_INT);
    EXPECT_EQ(stored(ncid, varid, "range", &type, &length), bytesOf(range));
    EXPECT_EQ(type, NC_DOUBLE);
    EXPECT_EQ(stored(ncid, varid, "label", &type, &length), bytesOf("abc", 3));
    EXPECT_EQ(type, NC_CHAR);
    int number = 0;
    // Each attribute must also be missing from the other owner, which shows that sid was obeyed
    // and nothing was written twice.
    EXPECT_EQ(nc_inq_attid(ncid, NC_GLOBAL, "range", &number), NC_ENOTATT);
    EXPECT_EQ(nc_inq_attid(ncid, varid, "ints", &number), NC_ENOTATT);
    nc_close(ncid);
}

TEST(NetcdfWriters, AFailedWriteIsReportedAndReturnedAndTheProcessGoesOn) {
    TempDir dir;
    const std::string path = dir.file("ro.nc");
    // Creates an empty file and closes it at once, so that openDS has something to open; the
    // writes through that read-only handle must give NC_EPERM.
    endDS(startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0));
    const dsHandle ro = openDS(path.c_str());
    const dsHandle writable = startDS(dir.file("rw.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    const int one = 1;
    struct Case {
        const char *name;  // the attribute written
        std::function<int32_t()> write;
        int32_t status;
    };
    const Case cases[] = {
        {"chr", [&] { return SetChrGA(ro, "chr", "abc"); }, NC_EPERM},
        {"f64", [&] { return SetF64GA(ro, "f64", 1.0); }, NC_EPERM},
        {"f32", [&] { return SetF32GA(ro, "f32", 1.0f); }, NC_EPERM},
        {"i16", [&] { return SetI16GA(ro, "i16", 1); }, NC_EPERM},
        {"i8", [&] { return SetI8GA(ro, "i8", 1); }, NC_EPERM},
        {"i32", [&] { return SetI32GA(ro, "i32", 1); }, NC_EPERM},
        {"any",
         [&] {
             return setAttr({ro.fid, NC_GLOBAL, FF_NCDF4, 0}, "any", NC_INT, 1, &one);
         },
         NC_EPERM},
        // setAttr takes fid as it stands: a fid negated for reading names no file.
        {"negated",
         [&] {
             return setAttr({-writable.fid, NC_GLOBAL, FF_NCDF4, 0}, "negated", NC_INT, 1, &one);
         },
         NC_EBADID},
        {"negativeCount",
         [&] {
             return setAttr({writable.fid, NC_GLOBAL, FF_NCDF4, 0}, "negativeCount", NC_INT, -1,
                            &one);
         },
         NC_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The printed status proves two things: the writer returned the netCDF error to its
        // caller, and the process was still running after the message.
        const auto r = runInChild([&] { std::printf("status %d\n", c.write()); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        // The netCDF message goes into the pattern unescaped, so a new case whose message holds
        // characters special to regular expressions would need them escaped.
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex("-E- [^/ ]+ [0-9]+: " + std::string(nc_strerror(c.status)) + " for " +
                              c.name + "\nstatus " + std::to_string(c.status) + "\n")))
            << r.out;
        EXPECT_EQ(r.err, "");
    }
    endDS(ro);
    endDS(writable);
}

TEST(AttrDispatch, AnUnknownFormatCodeEndsTheProcess) {
    // The third field is the format code, and 7 is the unknown one. Each function must stop on it
    // whatever the other fields hold.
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
        {"setAttr", [&] { setAttr(h, "a", NC_INT, 1, &type); }},
        {"SetChrGA", [&] { SetChrGA(h, "a", "x"); }},
        {"SetF64GA", [&] { SetF64GA(h, "a", 1.0); }},
        {"SetF32GA", [&] { SetF32GA(h, "a", 1.0f); }},
        {"SetI16GA", [&] { SetI16GA(h, "a", 1); }},
        {"SetI8GA", [&] { SetI8GA(h, "a", 1); }},
        {"SetI32GA", [&] { SetI32GA(h, "a", 1); }},
    };
    // Every call is expected to end its process, so each one needs a child of its own. The case
    // name must be the exact function name, because it is handed to the check.
    for (const Case &c : cases) {
        const auto r = runInChild(c.call);
        kmtest::expectFftypeFailure(r, c.name);
    }
}

}  // namespace
