// Product-driven creation in HDF4 files: what createDS2 hands to CreateSDS, the type names,
// its failures, and createDS against a product table, read back through the HDF4 API.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "hdf4_helper.h"
#include "kelmora.h"

// ---- Test seam -----------------------------------------------------------------------------
//
// The library reaches CreateSDS through the dynamic linker, so this definition, exported by
// the test program, records each call and forwards it to the helper library.

namespace {

// One recorded call of CreateSDS. The pointers belong to the caller, so the texts are copied here
// and can be compared after createDS2 has returned. The three optional texts tell a null pointer
// from an empty string. sdsName and the dimension names are plain strings, so the seam needs
// non-null pointers for them.
struct CreateSdsCall {
    int32_t fid;
    std::string sdsName;
    std::optional<std::string> longName, standardName, units;
    int32_t hdfType, rank;
    int32_t dims[3];
    std::string dimNames[3];
    double validMin, validMax;
    float scaleFactor, addOffset;
};
// Filled by the CreateSDS below, in call order, and never emptied by it. A test that counts calls
// or indexes from 0 must clear it first, because other tests may have run in the same process.
std::vector<CreateSdsCall> createSdsCalls;
// A parent sees a child's output but not its copy of createSdsCalls, so the failure tests set this
// flag inside the child and then expect an empty standard error.
bool announceCreateSds = false;  // also say so on standard error (for cases run in a child)

// Keeps absent and empty apart: nullptr becomes std::nullopt, while "" becomes an optional that
// holds an empty string.
std::optional<std::string> copy(const char *text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

// Records first and forwards afterwards, so a call that fails in the helper library is still
// recorded. The name has C linkage and the signature has to agree with the helper's, since the
// same arguments are passed on through a pointer of this function's own type. Being noexcept, it
// ends the program if a copy into the record throws.
extern "C" __attribute__((visibility("default"))) int32_t CreateSDS(
    int32_t fid, const char *sdsName, const char *longName, const char *standardName,
    const char *units, int32_t hdfType, int32_t rank, int32_t dim0, int32_t dim1, int32_t dim2,
    const char *dimName0, const char *dimName1, const char *dimName2, double validMin,
    double validMax, float scaleFactor, float addOffset) noexcept {
    createSdsCalls.push_back({fid,
                              sdsName,
                              copy(longName),
                              copy(standardName),
                              copy(units),
                              hdfType,
                              rank,
                              {dim0, dim1, dim2},
                              {dimName0, dimName1, dimName2},
                              validMin,
                              validMax,
                              scaleFactor,
                              addOffset});
    // The line goes to standard error because the tests match standard output as a whole against
    // the library's own message.
    if (announceCreateSds) {
        std::fprintf(stderr, "CreateSDS called\n");
    }
    using Fn = decltype(CreateSDS);
    // RTLD_NEXT starts the search after the object that holds this function, which finds the
    // helper's definition. Calling CreateSDS by name would come straight back here and recurse.
    auto *next = reinterpret_cast<Fn *>(dlsym(RTLD_NEXT, "CreateSDS"));
    if (next == nullptr) {
        std::abort();
    }
    return next(fid, sdsName, longName, standardName, units, hdfType, rank, dim0, dim1, dim2,
                dimName0, dimName1, dimName2, validMin, validMax, scaleFactor, addOffset);
}

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

using kmtest::kFltMax;

using kmtest::mutableText;
using kmtest::record;
using kmtest::Slots;

// An SDS of a file, as the HDF4 API shows it.
struct Sds {
    // Stays false when the file has no SDS of that name. The other fields then keep their empty
    // defaults, so tests assert found before they look at them.
    bool found = false;
    int32 rank = 0, type = 0, nattrs = 0;
    std::vector<int32> dims;
    std::vector<std::string> dimNames;
    std::vector<std::string> attributes;  // by number
};

// Opens the file independently of the library under test, for reading only. The tests close their
// H4File before they make a reader, so that what it reads has been written out. The destructor
// ends the access that the constructor started.
struct Hdf4Reader {
    int32 fid;
    explicit Hdf4Reader(const std::string &path) : fid(SDstart(path.c_str(), DFACC_READ)) {}
    ~Hdf4Reader() { SDend(fid); }

    int32 datasets() const {
        // Starting at -1 means that a failed inquiry cannot pass for a file with zero datasets.
        int32 n = -1, attrs = -1;
        SDfileinfo(fid, &n, &attrs);
        return n;
    }

    // Collects everything by number: the dimensions from 0 to rank - 1 and the attributes from 0
    // to nattrs - 1. A missing name returns before SDselect, so there is no dataset access to end
    // on that path.
    Sds sds(const char *name) const {
        Sds s;
        const int32 index = SDnametoindex(fid, name);
        if (index == FAIL) {
            return s;
        }
        const int32 id = SDselect(fid, index);
        char sdsName[H4_MAX_NC_NAME + 1];
        int32 dims[H4_MAX_VAR_DIMS];
        s.found = SDgetinfo(id, sdsName, &s.rank, dims, &s.type, &s.nattrs) != FAIL;
        for (int32 i = 0; i < s.rank; ++i) {
            // The length comes from SDgetinfo. The SDdiminfo call below is made for the
            // dimension's name, and its other results are dropped.
            s.dims.push_back(dims[i]);
            char dimName[H4_MAX_NC_NAME + 1];
            int32 size = 0, type = 0, nattrs = 0;
            SDdiminfo(SDgetdimid(id, i), dimName, &size, &type, &nattrs);
            s.dimNames.emplace_back(dimName);
        }
        for (int32 i = 0; i < s.nattrs; ++i) {
            char attrName[H4_MAX_NC_NAME + 1];
            int32 type = 0, count = 0;
            SDattrinfo(id, i, attrName, &type, &count);
            s.attributes.emplace_back(attrName);
        }
        SDendaccess(id);
        return s;
    }

    // The values of attribute name of SDS sdsName, of type T.
    template <class T>
    std::vector<T> values(const char *sdsName, const char *name, int32 expectedType) const {
        // T and expectedType must describe the same number type, because SDreadattr stores count
        // values of the attribute's own type into v. An attribute that does not exist gives an
        // empty vector, which cannot equal the one-element vectors the tests compare with, so a
        // missing attribute shows up as a failed comparison.
        const int32 id = SDselect(fid, SDnametoindex(fid, sdsName));
        const int32 index = SDfindattr(id, name);
        std::vector<T> v;
        if (index != FAIL) {
            char attrName[H4_MAX_NC_NAME + 1];
            int32 type = 0, count = 0;
            SDattrinfo(id, index, attrName, &type, &count);
            EXPECT_EQ(type, expectedType) << name;
            v.resize(static_cast<size_t>(count));
            SDreadattr(id, index, v.data());
        }
        SDendaccess(id);
        return v;
    }

    // The string takes exactly the stored number of characters. A NUL stored with the text would
    // therefore lengthen it and make the comparison with a literal fail.
    std::string text(const char *sdsName, const char *name) const {
        const std::vector<char> v = values<char>(sdsName, name, DFNT_CHAR8);
        return std::string(v.begin(), v.end());
    }
};

// A new HDF4 file, open through the library.
struct H4File {
    std::string path;
    dsHandle h{};
    // Lets close() run twice without ending the file twice: a test may close early to read the
    // file back, and the destructor then does nothing.
    bool open = false;
    explicit H4File(const TempDir &dir) : path(dir.file("t.hdf")) {
        // The last argument is the deflate level, which is 0 for each HDF4 file made here.
        h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
        EXPECT_NE(h.fid, -1);
        open = true;
    }
    ~H4File() { close(); }
    void close() {
        if (open) {
            EXPECT_EQ(endDS(h), 0);
            open = false;
        }
    }
};

// ---- createDS2 -----------------------------------------------------------------------------

TEST(CreateDs2Hdf4, MapsEveryTypeNameOntoItsNumberType) {
    struct Case {
        const char *name;
        int32 type;
    };
    // The variables go into one file as v_byte, v_ubyte and so on. Each mapping is checked at two
    // points: the number type handed to CreateSDS, and the type the finished file reports.
    const Case cases[] = {{"byte", DFNT_INT8},     {"ubyte", DFNT_UINT8},   {"short", DFNT_INT16},
                          {"ushort", DFNT_UINT16}, {"int", DFNT_INT32},     {"uint", DFNT_UINT32},
                          {"float", DFNT_FLOAT32}, {"double", DFNT_FLOAT64}};
    TempDir dir;
    H4File f(dir);
    // With rank 2 the third length and the third slot are fillers, hence 0 and an empty name.
    const int32_t sizes[3] = {3, 4, 0};
    const Slots names("lines", "pixels", "");
    createSdsCalls.clear();
    for (const Case &c : cases) {
        const productInfo info = record(c.name, 2);
        const std::string name = std::string("v_") + c.name;
        EXPECT_EQ(createDS2(f.h, name.c_str(), &info, sizes, names.get()), 0) << c.name;
    }
    f.close();
    // An assertion rather than an expectation, because the loop below indexes eight recorded
    // calls.
    ASSERT_EQ(createSdsCalls.size(), 8u);
    const Hdf4Reader back(f.path);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(createSdsCalls[i].hdfType, cases[i].type) << cases[i].name;
        const Sds s = back.sds((std::string("v_") + cases[i].name).c_str());
        ASSERT_TRUE(s.found) << cases[i].name;
        EXPECT_EQ(s.type, cases[i].type) << cases[i].name;
    }
}

TEST(CreateDs2Hdf4, HandsCreateSdsExactlyTheRecordsValues) {
    TempDir dir;
    H4File f(dir);
    // The record gets a different value in nearly every field, so that two arguments passed in the
    // wrong order would show in the comparisons below.
    productInfo info = record("ushort", 1);
    info.longName = mutableText("Aerosol Optical Thickness");
    info.standardName = mutableText("aot");
    info.units = mutableText("dimensionless");
    info.validMin = -0.25;
    // Neighbouring floats near 3 are about 2.4e-7 apart, so a detour through float would turn this
    // value into 3.0 and fail the comparison.
    info.validMax = 3.0000000001;  // doubles go through unchanged
    info.scaleFactor = 0.1;        // narrowed to float
    info.addOffset = -0.3;
    // Texts that HDF4 creation does not pass.
    info.flagValues = mutableText("1,2");
    info.flagMeanings = mutableText("A B");
    info.reference = mutableText("R");
    info.comment = mutableText("C");
    info.fillValue = 7;
    const int32_t sizes[3] = {6, 7, 8};
    createSdsCalls.clear();
    // Rank 1 still hands on all three lengths and all three slots, blanks kept.
    ASSERT_EQ(createDS2(f.h, "aerosol optical thickness", &info, sizes,
                        Slots("number of lines", "second slot", "third").get()),
              0);
    ASSERT_EQ(createSdsCalls.size(), 1u);
    const CreateSdsCall &call = createSdsCalls[0];
    EXPECT_EQ(call.fid, f.h.fid);
    EXPECT_EQ(call.sdsName, "aerosol optical thickness");
    // An optional compared with a literal is unequal when it is empty, so this also fails if the
    // text arrived as a null pointer.
    EXPECT_EQ(call.longName, "Aerosol Optical Thickness");
    EXPECT_EQ(call.standardName, "aot");
    EXPECT_EQ(call.units, "dimensionless");
    EXPECT_EQ(call.hdfType, DFNT_UINT16);
    EXPECT_EQ(call.rank, 1);
    EXPECT_EQ(call.dims[0], 6);
    EXPECT_EQ(call.dims[1], 7);
    EXPECT_EQ(call.dims[2], 8);
    EXPECT_EQ(call.dimNames[0], "number of lines");
    EXPECT_EQ(call.dimNames[1], "second slot");
    EXPECT_EQ(call.dimNames[2], "third");
    EXPECT_EQ(call.validMin, -0.25);
    EXPECT_EQ(call.validMax, 3.0000000001);
    // The expected value is the float literal: 0.1 as a double and 0.1f differ, and the recorded
    // field is a float.
    EXPECT_EQ(call.scaleFactor, 0.1f);
    EXPECT_EQ(call.addOffset, -0.3f);

    // Absent texts stay absent.
    info.standardName = nullptr;
    info.units = nullptr;
    // The same record is used again with two texts removed. The new call is the last element of
    // createSdsCalls, which is why the checks below use back().
    ASSERT_EQ(createDS2(f.h, "plain", &info, sizes, Slots("a", "b", "c").get()), 0);
    EXPECT_EQ(createSdsCalls.back().standardName, std::nullopt);
    EXPECT_EQ(createSdsCalls.back().units, std::nullopt);

    f.close();
    const Hdf4Reader back(f.path);
    const Sds s = back.sds("aerosol optical thickness");
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.rank, 1);
    // All three lengths were handed over, but rank 1 makes the file keep the first length and the
    // first name alone.
    EXPECT_EQ(s.dims, std::vector<int32>{6});
    EXPECT_EQ(s.dimNames, std::vector<std::string>{"number of lines"});
    for (const char *absent :
         {"_FillValue", "flag_values", "flag_meanings", "reference", "comment"}) {
        EXPECT_EQ(std::count(s.attributes.begin(), s.attributes.end(), absent), 0) << absent;
    }
}

TEST(CreateDs2Hdf4, ASlotIsReadOnlyWithinItsEightyCharacters) {
    TempDir dir;
    H4File f(dir);
    // The recorder builds its strings from C strings, so names of exactly 80 characters can be
    // recorded only if createDS2 adds the terminating NUL itself. The short "b" in the middle
    // shows that a slot otherwise ends at its first NUL.
    const std::string full(80, 'n');  // no NUL within the slot
    const productInfo info = record("short", 3);
    const int32_t sizes[3] = {2, 2, 2};
    createSdsCalls.clear();
    // The last slot ends the storage: a read past it is out of bounds.
    ASSERT_EQ(createDS2(f.h, "v", &info, sizes, Slots(full, "b", full).get()), 0);
    ASSERT_EQ(createSdsCalls.size(), 1u);
    EXPECT_EQ(createSdsCalls[0].dimNames[0], full);
    EXPECT_EQ(createSdsCalls[0].dimNames[1], "b");
    EXPECT_EQ(createSdsCalls[0].dimNames[2], full);
}

TEST(CreateDs2Hdf4, ReturnsWhatCreateSdsReturnsWithoutAMessage) {
    // Run in a child so that both output streams can be compared exactly. The only line on
    // standard output is the one printed here, which proves that a failing creation returns -1 and
    // adds no message.
    const auto r = runInChild([&] {
        const dsHandle h{-1, -1, FF_HDF4, 0};  // as a failed open leaves it: SDcreate fails
        const productInfo info = record("short", 2);
        const int32_t sizes[3] = {2, 2, 0};
        std::printf("rc=%d\n", createDS2(h, "v", &info, sizes, Slots("a", "b", "").get()));
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "rc=-1\n");
    EXPECT_EQ(r.err, "");
}

TEST(CreateDs2Hdf4, FailuresPrintOnStandardOutputAndEndTheProcessBeforeCreating) {
    struct Case {
        const char *what;
        const char *dataType;
        int32_t rank;
        bool withSizes;
        // The part "[^/ ]+ [0-9]+" stands for a source file name without directories and a line
        // number, so the tests do not depend on where in the library the message is raised.
        std::string expected;  // regex of standard output
    };
    // The rows also fix the order of the checks: rank -2 comes with the invalid type "Short", and
    // the rank is what gets reported. Type names must match exactly, so a different case or a
    // trailing blank is refused. In the row for "short " the expected text has two blanks in a
    // row, one of them from the name.
    const Case cases[] = {
        {"capital first letter", "Short", 2, true,
         "-E- [^/ ]+ [0-9]+: datatype Short is not valid\n"},
        {"trailing blank", "short ", 2, true, "-E- [^/ ]+ [0-9]+: datatype short  is not valid\n"},
        {"upper case", "DOUBLE", 2, true, "-E- [^/ ]+ [0-9]+: datatype DOUBLE is not valid\n"},
        {"empty", "", 2, true, "-E- [^/ ]+ [0-9]+: datatype  is not valid\n"},
        {"no type name", nullptr, 2, true, "-E- [^/ ]+ [0-9]+: datatype \\(null\\) is not valid\n"},
        {"rank above 3", "short", 4, true, "-E- [^/ ]+ [0-9]+: rank 4 of v is outside 0 to 3\n"},
        {"negative rank", "Short", -2, true, "-E- [^/ ]+ [0-9]+: rank -2 of v is outside 0 to 3\n"},
        {"no lengths", "short", 2, false, "-E- [^/ ]+ [0-9]+: no dimension lengths given for v\n"},
    };
    for (const Case &c : cases) {
        // No file is opened: nothing may reach HDF4 (and an open file would outlive the exit).
        const auto r = runInChild([&] {
            const dsHandle h{-1, -1, FF_HDF4, 0};
            productInfo info = record("short", c.rank);
            info.dataType = mutableText(c.dataType);
            const int32_t sizes[3] = {2, 2, 2};
            announceCreateSds = true;
            createDS2(h, "v", &info, c.withSizes ? sizes : nullptr, Slots("a", "b", "c").get());
            std::printf("returned\n");
        });
        ASSERT_TRUE(r.exited) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        // regex_match has to cover the entire output. If createDS2 came back, the extra line
        // "returned" would break the match, and the exit status would not be 1.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expected))) << c.what << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.what;  // CreateSDS was not called
    }
}

// ---- createDS against a product table --------------------------------------------------------

const char *kTable = R"(<?xml version="1.0"?>
<productTable>
  <product name="sst">
    <dataType>short</dataType>
    <longName>Sea Surface Temperature</longName>
    <standardName>sea_surface_temperature</standardName>
    <units>degree_Celsius</units>
    <fillValue>-32767</fillValue>
    <validMin>-2.0</validMin>
    <validMax>45.0</validMax>
    <scaleFactor>0.005</scaleFactor>
    <addOffset>0.0</addOffset>
    <comment>not handed to HDF4 creation</comment>
  </product>
  <product name="scan time">
    <dataType>double</dataType>
    <rank>1</rank>
    <longName>Scan Start Time</longName>
    <units>seconds</units>
  </product>
</productTable>
)";

TEST(CreateDsHdf4, CreatesProductsFromTheTableReadableThroughTheHdf4Api) {
    TempDir dir;
    const std::string table = dir.file("products.xml");
    kmtest::writeFile(table, kTable);
    // Set before the first createDS, because the catalogue finds its table through this variable.
    setenv("KELMORA_PRODUCT_TABLE", table.c_str(), 1);
    std::string path;
    {
        H4File f(dir);
        path = f.path;
        // The initialisers fill the rest of each 80-character row with NULs, the fixed slot layout
        // that createDS takes.
        const char names[3][80] = {"number of lines", "pixels per line", ""};
        const int32_t sizes[3] = {4, 5, 0};
        ASSERT_EQ(createDS(f.h, 0, "sst", sizes, names), 0);
        const char timeNames[3][80] = {"number of scans", "", ""};
        // The table gives this product rank 1, so only the first length, 4, and the first name
        // reach the file. The product "sst" has no rank element and comes out with rank 2.
        ASSERT_EQ(createDS(f.h, 0, "scan time", sizes, timeNames), 0);
    }
    // The scope above has ended by now, so the H4File has closed the file. The path was copied out
    // because f no longer exists.
    const Hdf4Reader back(path);
    EXPECT_EQ(back.datasets(), 2);

    const Sds sst = back.sds("sst");
    ASSERT_TRUE(sst.found);
    EXPECT_EQ(sst.type, DFNT_INT16);
    EXPECT_EQ(sst.rank, 2);
    EXPECT_EQ(sst.dims, (std::vector<int32>{4, 5}));
    EXPECT_EQ(sst.dimNames, (std::vector<std::string>{"number of lines", "pixels per line"}));
    EXPECT_EQ(back.text("sst", "long_name"), "Sea Surface Temperature");
    EXPECT_EQ(back.text("sst", "standard_name"), "sea_surface_temperature");
    EXPECT_EQ(back.text("sst", "units"), "degree_Celsius");
    // The bounds are stored as packed codes, not as physical values: -2.0 / 0.005 = -400 here and
    // 45.0 / 0.005 = 9000 for the upper bound.
    EXPECT_EQ(back.values<int16>("sst", "valid_min", DFNT_INT16), std::vector<int16>{-400});
    EXPECT_EQ(back.values<int16>("sst", "valid_max", DFNT_INT16), std::vector<int16>{9000});
    EXPECT_EQ(back.values<float32>("sst", "scale_factor", DFNT_FLOAT32),
              std::vector<float32>{0.005f});
    EXPECT_EQ(back.values<float32>("sst", "add_offset", DFNT_FLOAT32), std::vector<float32>{0});
    EXPECT_EQ(std::count(sst.attributes.begin(), sst.attributes.end(), "comment"), 0);

    const Sds time = back.sds("scan time");
    ASSERT_TRUE(time.found);
    EXPECT_EQ(time.type, DFNT_FLOAT64);
    EXPECT_EQ(time.rank, 1);
    EXPECT_EQ(time.dims, std::vector<int32>{4});
    EXPECT_EQ(time.dimNames, std::vector<std::string>{"number of scans"});
    EXPECT_EQ(back.text("scan time", "long_name"), "Scan Start Time");
    EXPECT_EQ(back.text("scan time", "units"), "seconds");
}

TEST(CreateDsHdf4, AnUnknownProductEndsTheProcessBeforeAnythingIsCreated) {
    TempDir dir;
    const std::string table = dir.file("products.xml");
    kmtest::writeFile(table, kTable);
    setenv("KELMORA_PRODUCT_TABLE", table.c_str(), 1);
    const auto r = runInChild([&] {
        const dsHandle h{-1, -1, FF_HDF4, 0};  // nothing may reach HDF4
        announceCreateSds = true;
        const char names[3][80] = {"a", "b", ""};
        const int32_t sizes[3] = {4, 5, 0};
        // The table has "sst", so this also shows that the product lookup minds letter case.
        // Nothing is recorded as created, and "returned" is not printed, because the process ends
        // inside the call.
        createDS(h, 0, "Sst", sizes, names);
        std::printf("returned\n");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Sst not found in XML product table\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
