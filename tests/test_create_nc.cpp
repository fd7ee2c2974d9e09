// Product-driven creation in netCDF-4 files: CreateNCDF's attribute rules and their order,
// createDS2's dimension and type lookup, createDS against a product table, and s2u.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "kelmora.h"
#include "nc_helper.h"

// ---- Test seams ----------------------------------------------------------------------------
//
// The library calls these through the dynamic linker, so the definitions below, exported by
// the test program, are the ones it reaches; each forwards to the real function.
#define SEAM __attribute__((visibility("default")))

namespace {

// Finds the next definition of a symbol after this program in the linker's search order, which is
// the real library function behind a seam. F is the function type, so callers pass decltype of the
// seam itself and the cast matches its signature. A missing symbol is named on standard error
// before the abort, since a null pointer would otherwise be called.
template <class F>
F *real(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        std::fprintf(stderr, "no next definition of %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F *>(p);
}

// Holds copies of the two arrays, because the pointers given to nc_init_compress need not outlive
// the call. Tests clear compressCalls before the step they measure.
struct CompressCall {
    int varid, rank, level;
    std::vector<int> dimids;
    std::vector<size_t> chunkLengths;  // max(rank, 3) of them
};
std::vector<CompressCall> compressCalls;

// The count is per process and is never reset. It serves two purposes: proving that several
// createDS calls share one record, and telling whether createDS has already run in this process.
int allocations = 0;          // calls of allocateProductInfo
bool failAllocation = false;  // allocateProductInfo gives no record
// Empty means that no write is made to fail. The failure test sets this and failStatus inside a
// child, so the parent's later tests are not affected.
std::string failAttribute;    // an attribute whose write fails, with failStatus
int failStatus = NC_NOERR;

// The whole name has to match, so choosing "flag_values" leaves "flag_meanings" alone.
bool failing(const char *name) { return !failAttribute.empty() && failAttribute == name; }

}  // namespace

extern "C" {

SEAM int nc_init_compress(int ncid, int varid, const int *dimids, int rank,
                          const size_t *chunkLengths, int level) noexcept {
    CompressCall call{varid, rank, level, {}, {}};
    for (int i = 0; i < rank; ++i) {
        call.dimids.push_back(dimids[i]);
    }
    // Three lengths are read even for rank 1 or 2, which relies on the library handing over an
    // array of at least three. For rank 4 the loop reads four.
    for (int i = 0; i < std::max(rank, 3); ++i) {
        call.chunkLengths.push_back(chunkLengths[i]);
    }
    compressCalls.push_back(call);
    // Forwarded after recording, so the variable really gets its compression settings and the
    // tests can also ask netCDF for them.
    return real<decltype(nc_init_compress)>("nc_init_compress")(ncid, varid, dimids, rank,
                                                                chunkLengths, level);
}

SEAM productInfo *allocateProductInfo(void) noexcept {
    // Counted before the possible failure, so a refused allocation counts as a call too.
    ++allocations;
    if (failAllocation) {
        return nullptr;
    }
    return real<decltype(allocateProductInfo)>("allocateProductInfo")();
}

SEAM int nc_put_att_text(int ncid, int varid, const char *name, size_t len, const char *op) {
    // The name is tested before anything is forwarded, so a chosen attribute reports failStatus
    // without touching the file. The other attribute seams below work the same way, one for each
    // netCDF write function that the tests need to make fail.
    if (failing(name)) {
        return failStatus;
    }
    return real<decltype(nc_put_att_text)>("nc_put_att_text")(ncid, varid, name, len, op);
}

SEAM int nc_put_att_float(int ncid, int varid, const char *name, nc_type xtype, size_t len,
                          const float *op) {
    if (failing(name)) {
        return failStatus;
    }
    return real<decltype(nc_put_att_float)>("nc_put_att_float")(ncid, varid, name, xtype, len, op);
}

SEAM int nc_put_att_short(int ncid, int varid, const char *name, nc_type xtype, size_t len,
                          const short *op) {
    if (failing(name)) {
        return failStatus;
    }
    return real<decltype(nc_put_att_short)>("nc_put_att_short")(ncid, varid, name, xtype, len, op);
}

SEAM int nc_put_att(int ncid, int varid, const char *name, nc_type xtype, size_t len,
                    const void *op) {
    if (failing(name)) {
        return failStatus;
    }
    return real<decltype(nc_put_att)>("nc_put_att")(ncid, varid, name, xtype, len, op);
}

}  // extern "C"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

using kmtest::kFltMax;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string escaped(const std::string &text) {
    // Puts a backslash before each character that has a meaning in a regular expression; "$&" in
    // the replacement stands for the matched character. For example "a.b" becomes "a\.b". Message
    // texts and type wordings pass through here before they are joined into a pattern, so their
    // punctuation is matched literally.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// ---- Reading a variable back -----------------------------------------------------------------

std::vector<std::string> attributeNames(int ncid, int varid) {
    int natts = 0;
    EXPECT_EQ(nc_inq_varnatts(ncid, varid, &natts), NC_NOERR);
    std::vector<std::string> names;
    // Attribute numbers follow the order of creation, so the returned list shows the order in
    // which the attributes were written. That is what lets the tests compare both presence and
    // order with one vector.
    for (int i = 0; i < natts; ++i) {
        char name[NC_MAX_NAME + 1] = "";
        EXPECT_EQ(nc_inq_attname(ncid, varid, i, name), NC_NOERR);
        names.emplace_back(name);
    }
    return names;
}

// The defaults describe a missing attribute: not found, no type, length 0.
struct Attribute {
    bool found = false;
    nc_type type = NC_NAT;
    size_t length = 0;
};

// A missing attribute is an ordinary answer here, not a test failure. The caller decides whether
// found must be true.
Attribute attribute(int ncid, int varid, const char *name) {
    Attribute a;
    a.found = nc_inq_att(ncid, varid, name, &a.type, &a.length) == NC_NOERR;
    return a;
}

std::vector<long long> integers(int ncid, int varid, const char *name) {
    const Attribute a = attribute(ncid, varid, name);
    // One element more than needed, so that data() is a valid pointer even for an attribute of
    // length 0, such as flag_values made from an empty text. The extra element is cut off after
    // the read.
    std::vector<long long> values(a.length + 1);
    EXPECT_EQ(nc_get_att_longlong(ncid, varid, name, values.data()), NC_NOERR) << name;
    values.resize(a.length);
    return values;
}

// netCDF converts the stored values to double, which holds every 32-bit integer and every float
// exactly, so one helper can check all the numeric types used here. A float comes back widened:
// 0.01f is read as double(0.01f), not as 0.01.
std::vector<double> reals(int ncid, int varid, const char *name) {
    const Attribute a = attribute(ncid, varid, name);
    std::vector<double> values(a.length + 1);
    EXPECT_EQ(nc_get_att_double(ncid, varid, name, values.data()), NC_NOERR) << name;
    values.resize(a.length);
    return values;
}

std::string text(int ncid, int varid, const char *name) {
    const Attribute a = attribute(ncid, varid, name);
    EXPECT_EQ(a.type, NC_CHAR) << name;
    // The buffer is one longer than the attribute and is then cut to the stored length. A NUL
    // written as part of the text would stay in the result and fail the comparison.
    std::string value(a.length + 1, '\0');
    EXPECT_EQ(nc_get_att_text(ncid, varid, name, value.data()), NC_NOERR) << name;
    value.resize(a.length);
    return value;
}

int varidOf(int ncid, const std::string &name) {
    // Keeps -1 if the name is unknown, after recording the failure under that name.
    int varid = -1;
    EXPECT_EQ(nc_inq_varid(ncid, name.c_str(), &varid), NC_NOERR) << name;
    return varid;
}

// ---- Fixtures ------------------------------------------------------------------------------

// A new netCDF-4 file, open through the library, with dimensions y (4), x (5), z (3) and w (2).
struct NcFile {
    // Declared first on purpose: path is built from it, and members are destroyed in reverse
    // order, so the directory still exists when the destructor body closes the file.
    TempDir dir;
    std::string path = dir.file("t.nc");
    dsHandle h{};
    // A variable of rank n uses the first n entries. Rank 2 gives y and x, rank 3 adds z, and rank
    // 4 adds w.
    int dimids[4] = {-1, -1, -1, -1};
    bool open = false;

    // The deflate level enters through startDS and travels inside the handle. CreateNCDF has no
    // parameter for it, so a test that needs another level has to open another file.
    explicit NcFile(int deflate = 0) {
        h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, deflate);
        EXPECT_NE(h.fid, -1);
        open = true;
        const char *names[4] = {"y", "x", "z", "w"};
        const size_t lengths[4] = {4, 5, 3, 2};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(nc_def_dim(h.fid, names[i], lengths[i], &dimids[i]), NC_NOERR);
        }
    }
    ~NcFile() { close(); }
    void close() {
        // The flag keeps the destructor from ending a file that a test has already closed.
        if (open) {
            EXPECT_EQ(endDS(h), NC_NOERR);
            open = false;
        }
    }
};

// The arguments of CreateNCDF, with a plain packed short variable of rank 2 as the default.
struct Args {
    std::string varName = "sst";
    // With these defaults CreateNCDF writes just long_name, coordinates and _FillValue, so a test
    // can change one field and see exactly what that field adds or removes.
    const char *longName = "Sea Surface Temperature";
    const char *standardName = nullptr;
    const char *flagValues = nullptr;
    // The pair -FLT_MAX and FLT_MAX together means that there is no valid range. Moving either end
    // is enough to have both range attributes written.
    double validMin = -kFltMax;
    double validMax = kFltMax;
    // Scale 1 and offset 0 mean unpacked, and no packing attribute is written for them.
    float scaleFactor = 1.0f;
    float addOffset = 0.0f;
    const char *flagMeanings = nullptr;
    const char *reference = nullptr;
    const char *comment = nullptr;
    const char *units = nullptr;
    int32_t fillValue = -32767;
    // The type is kept as the 32-bit integer that CreateNCDF takes, which lets the tests also pass
    // types that it refuses.
    int32_t ncType = NC_SHORT;
    int32_t rank = 2;
};

// Passes the four dimension ids of the file whatever the rank is, so a.rank must lie between 0 and
// 4.
int32_t define(const NcFile &f, const Args &a) {
    return CreateNCDF(f.h, a.varName.c_str(), a.longName, a.standardName, a.flagValues, a.validMin,
                      a.validMax, a.scaleFactor, a.addOffset, a.flagMeanings, a.reference,
                      a.comment, a.units, a.fillValue, a.ncType, a.rank, f.dimids);
}

using Tweak = std::function<void(Args &)>;

// ---- Which attributes, in which order ------------------------------------------------------

TEST(CreateNcdf, WritesEachAttributeOnlyWhenItsConditionHoldsInTheFixedOrder) {
    // Each row changes the default arguments through tweak and lists the complete attribute set
    // that must result, in order. An attribute too many, one too few or two swapped ones all fail
    // the same comparison.
    struct Case {
        const char *what;
        Tweak tweak;
        std::vector<std::string> attributes;
    };
    const std::vector<std::string> plain = {"long_name", "coordinates", "_FillValue"};
    // Packing is written for integer types when the scale differs from 1 or the offset differs
    // from 0, and then both attributes appear. A NaN scale compares unequal to 1, so it counts as
    // packed, while -0.0 compares equal to 0, so it does not.
    const std::vector<std::string> packed = {"long_name", "scale_factor", "add_offset",
                                             "coordinates", "_FillValue"};
    // Units are left out when the text is empty or is one of the words for "no unit", compared as
    // a whole and without regard to case. "none " with its blank, "nones" and "non" are different
    // texts and are written.
    const std::vector<std::string> withUnits = {"long_name", "units", "coordinates", "_FillValue"};
    // The coordinates attribute needs a rank of at least 2, so the rows for rank 0 and rank 1 end
    // up with this list.
    const std::vector<std::string> noCoordinates = {"long_name", "_FillValue"};
    // The fill value is withheld by name, with letter case counting: a name that starts with
    // "flag_", or one that has "l2_flags" anywhere in it. "my_flag_cloud" has the first text in
    // the wrong place and keeps its fill value.
    const std::vector<std::string> noFill = {"long_name", "coordinates"};
    // Both bounds are written, or neither. The lower one must be strictly below the upper one, so
    // equal, reversed and NaN bounds write nothing. The largest double below FLT_MAX already
    // counts as a real upper limit.
    const std::vector<std::string> ranged = {"long_name", "coordinates", "_FillValue", "valid_min",
                                             "valid_max"};
    // Both flag texts must be given, since one without the other writes nothing. An empty text
    // counts as given here, unlike an empty reference, comment or standard name, which is treated
    // as absent.
    const std::vector<std::string> flagged = {"long_name", "coordinates", "_FillValue",
                                              "flag_values", "flag_meanings"};
    const Case cases[] = {
        {"defaults", [](Args &) {}, plain},
        // packing
        {"short 1.0 and 0.5", [](Args &a) { a.addOffset = 0.5f; }, packed},
        {"short 0.01 and 0", [](Args &a) { a.scaleFactor = 0.01f; }, packed},
        {"NaN scale differs", [](Args &a) { a.scaleFactor = NAN; }, packed},
        {"-0.0 offset equals 0", [](Args &a) { a.addOffset = -0.0f; }, plain},
        {"float 0.01",
         [](Args &a) {
             // Floating-point variables hold physical values, so scale and offset are ignored for
             // them. The expected list is therefore the same as with the defaults.
             a.ncType = NC_FLOAT;
             a.scaleFactor = 0.01f;
             a.addOffset = 3.0f;
         },
         plain},
        {"double 0.01",
         [](Args &a) {
             a.ncType = NC_DOUBLE;
             a.scaleFactor = 0.01f;
         },
         plain},
        {"ubyte 2.0",
         [](Args &a) { a.ncType = NC_UBYTE, a.scaleFactor = 2.0f; },
         {"long_name", "scale_factor", "add_offset", "coordinates", "_FillValue"}},
        // units
        {"units K", [](Args &a) { a.units = "K"; }, withUnits},
        {"units DIMENSIONLESS", [](Args &a) { a.units = "DIMENSIONLESS"; }, plain},
        {"units Unitless", [](Args &a) { a.units = "Unitless"; }, plain},
        {"units none", [](Args &a) { a.units = "none"; }, plain},
        {"units NONE", [](Args &a) { a.units = "NONE"; }, plain},
        {"units empty", [](Args &a) { a.units = ""; }, plain},
        {"units 'none ' is not none", [](Args &a) { a.units = "none "; }, withUnits},
        {"units nones", [](Args &a) { a.units = "nones"; }, withUnits},
        {"units non", [](Args &a) { a.units = "non"; }, withUnits},
        // coordinates
        {"rank 1", [](Args &a) { a.rank = 1; }, noCoordinates},
        {"rank 0", [](Args &a) { a.rank = 0; }, noCoordinates},
        {"rank 3", [](Args &a) { a.rank = 3; }, plain},
        {"longitudes", [](Args &a) { a.varName = "longitudes"; }, plain},
        {"lat", [](Args &a) { a.varName = "lat"; }, plain},
        // standard_name
        {"standard name",
         [](Args &a) { a.standardName = "sea_surface_temperature"; },
         {"long_name", "coordinates", "standard_name", "_FillValue"}},
        {"empty standard name", [](Args &a) { a.standardName = ""; }, plain},
        // _FillValue
        {"flag_ prefix", [](Args &a) { a.varName = "flag_cloud"; }, noFill},
        {"FLAG_ prefix", [](Args &a) { a.varName = "FLAG_cloud"; }, plain},
        {"flag_ inside", [](Args &a) { a.varName = "my_flag_cloud"; }, plain},
        {"l2_flags", [](Args &a) { a.varName = "l2_flags"; }, noFill},
        {"l2_flags inside", [](Args &a) { a.varName = "old_l2_flags_copy"; }, noFill},
        {"L2_FLAGS", [](Args &a) { a.varName = "L2_FLAGS"; }, plain},
        // valid range
        {"range", [](Args &a) { a.validMin = -1, a.validMax = 1; }, ranged},
        {"equal bounds", [](Args &a) { a.validMin = 1, a.validMax = 1; }, plain},
        {"reversed bounds", [](Args &a) { a.validMin = 2, a.validMax = 1; }, plain},
        {"NaN lower bound", [](Args &a) { a.validMin = kNaN, a.validMax = 1; }, plain},
        {"NaN upper bound", [](Args &a) { a.validMin = -1, a.validMax = kNaN; }, plain},
        {"-FLT_MAX with 100", [](Args &a) { a.validMin = -kFltMax, a.validMax = 100; }, ranged},
        {"-100 with FLT_MAX", [](Args &a) { a.validMin = -100, a.validMax = kFltMax; }, ranged},
        {"-FLT_MAX with just below FLT_MAX",
         [](Args &a) { a.validMin = -kFltMax, a.validMax = std::nextafter(kFltMax, 0.0); }, ranged},
        // flags
        {"flags", [](Args &a) { a.flagValues = "1,2", a.flagMeanings = "A B"; }, flagged},
        {"flag values without meanings", [](Args &a) { a.flagValues = "1,2"; }, plain},
        {"flag meanings without values", [](Args &a) { a.flagMeanings = "A B"; }, plain},
        {"empty flag texts", [](Args &a) { a.flagValues = "", a.flagMeanings = ""; }, flagged},
        // reference, comment
        {"reference and comment",
         [](Args &a) { a.reference = "R", a.comment = "C"; },
         {"long_name", "coordinates", "_FillValue", "reference", "comment"}},
        {"empty reference and comment", [](Args &a) { a.reference = "", a.comment = ""; }, plain},
        {"comment only",
         [](Args &a) { a.comment = "C"; },
         {"long_name", "coordinates", "_FillValue", "comment"}},
        // everything at once
        {"all",
         [](Args &a) {
             // Meets every condition at once, which fixes the position of each attribute relative
             // to all the others.
             a.scaleFactor = 0.5f;
             a.units = "K";
             a.standardName = "sn";
             a.validMin = 0, a.validMax = 10;
             a.flagValues = "1", a.flagMeanings = "ONE";
             a.reference = "R", a.comment = "C";
         },
         {"long_name", "scale_factor", "add_offset", "units", "coordinates", "standard_name",
          "_FillValue", "valid_min", "valid_max", "flag_values", "flag_meanings", "reference",
          "comment"}},
    };
    NcFile f;
    int n = 0;
    for (const Case &c : cases) {
        // A fresh Args for each row, so no change carries over to the next one. All the variables
        // share one file, which is why their names must differ.
        Args a;
        c.tweak(a);
        a.varName += "_" + std::to_string(n++);  // distinct variables; no rule minds the suffix
        ASSERT_EQ(define(f, a), 0) << c.what;
        EXPECT_EQ(attributeNames(f.h.fid, varidOf(f.h.fid, a.varName)), c.attributes) << c.what;
    }
}

// The name rules compare whole names, so those cases need their names as they are.
TEST(CreateNcdf, NameRulesSeeTheWholeName) {
    struct Case {
        const char *name;
        int rank;
        std::vector<std::string> attributes;
    };
    // Coordinates are left off only for names that are exactly longitude or latitude in any letter
    // case, so "LATITUDE" loses them while "longitude_bounds" and "latitud" keep them. The bare
    // "flag_" already satisfies the prefix rule, but "flag" is one character short. The rank 1
    // rows show both rules together: "l2_flags" is left with long_name alone.
    const Case cases[] = {
        {"longitude", 2, {"long_name", "_FillValue"}},
        {"LATITUDE", 3, {"long_name", "_FillValue"}},
        {"longitude_bounds", 2, {"long_name", "coordinates", "_FillValue"}},
        {"latitud", 2, {"long_name", "coordinates", "_FillValue"}},
        {"flag_", 2, {"long_name", "coordinates"}},
        {"flag", 2, {"long_name", "coordinates", "_FillValue"}},
        {"Flag_x", 2, {"long_name", "coordinates", "_FillValue"}},
        {"l2_flags", 1, {"long_name"}},
        {"xl2_flags", 1, {"long_name"}},
        {"l2_flag", 1, {"long_name", "_FillValue"}},
    };
    NcFile f;
    for (const Case &c : cases) {
        Args a;
        a.varName = c.name;
        a.rank = c.rank;
        ASSERT_EQ(define(f, a), 0) << c.name;
        EXPECT_EQ(attributeNames(f.h.fid, varidOf(f.h.fid, c.name)), c.attributes) << c.name;
    }
}

// ---- Attribute values ----------------------------------------------------------------------

TEST(CreateNcdf, TextAttributesHoldTheTextWithoutItsNul) {
    NcFile f;
    Args a;
    a.units = "degree_Celsius";
    a.standardName = "sea_surface_temperature";
    a.flagValues = "1";
    a.flagMeanings = "CLOUD";
    a.reference = "Some reference, 2024";
    a.comment = "A comment with\ta tab";
    ASSERT_EQ(define(f, a), 0);
    const int id = varidOf(f.h.fid, "sst");
    EXPECT_EQ(text(f.h.fid, id, "long_name"), "Sea Surface Temperature");
    EXPECT_EQ(text(f.h.fid, id, "units"), "degree_Celsius");
    EXPECT_EQ(text(f.h.fid, id, "coordinates"), "longitude latitude");
    // "longitude latitude" has 9 + 1 + 8 = 18 characters. A length of 19 would mean that the
    // terminating NUL had been stored as well.
    EXPECT_EQ(attribute(f.h.fid, id, "coordinates").length, 18u);
    EXPECT_EQ(text(f.h.fid, id, "standard_name"), "sea_surface_temperature");
    EXPECT_EQ(text(f.h.fid, id, "flag_meanings"), "CLOUD");
    EXPECT_EQ(text(f.h.fid, id, "reference"), "Some reference, 2024");
    EXPECT_EQ(text(f.h.fid, id, "comment"), "A comment with\ta tab");

    // Units that only look unitless are written as given.
    Args b;
    b.varName = "b";
    // Begins with a word that means no unit, but the comparison takes the whole text, so this is
    // an ordinary unit.
    b.units = "None of them";
    ASSERT_EQ(define(f, b), 0);
    EXPECT_EQ(text(f.h.fid, varidOf(f.h.fid, "b"), "units"), "None of them");
}

TEST(CreateNcdf, EmptyAndNullLongNameWriteAnEmptyLongName) {
    NcFile f;
    // The casts give both list elements the same type, which the braced list needs in order to be
    // deduced.
    for (const char *longName :
         {static_cast<const char *>(""), static_cast<const char *>(nullptr)}) {
        Args a;
        a.varName = longName == nullptr ? "null_name" : "empty_name";
        a.longName = longName;
        ASSERT_EQ(define(f, a), 0);
        const int id = varidOf(f.h.fid, a.varName);
        // The attribute has to exist with length 0. A null long name is treated like an empty one
        // rather than skipped, so long_name is first in the list either way.
        const Attribute att = attribute(f.h.fid, id, "long_name");
        EXPECT_TRUE(att.found) << a.varName;
        EXPECT_EQ(att.type, NC_CHAR) << a.varName;
        EXPECT_EQ(att.length, 0u) << a.varName;
        EXPECT_EQ(attributeNames(f.h.fid, id).front(), "long_name");
    }
}

TEST(CreateNcdf, PackingAttributesAreFloatsWrittenTogether) {
    NcFile f;
    Args a;
    // Only the offset differs from its neutral value, yet scale_factor must be written too, with
    // the value 1.0.
    a.addOffset = 0.5f;
    ASSERT_EQ(define(f, a), 0);
    const int id = varidOf(f.h.fid, "sst");
    EXPECT_EQ(attribute(f.h.fid, id, "scale_factor").type, NC_FLOAT);
    EXPECT_EQ(attribute(f.h.fid, id, "add_offset").type, NC_FLOAT);
    EXPECT_EQ(reals(f.h.fid, id, "scale_factor"), std::vector<double>{1.0});
    EXPECT_EQ(reals(f.h.fid, id, "add_offset"), std::vector<double>{0.5});

    Args b;
    b.varName = "b";
    b.scaleFactor = 0.01f;
    b.addOffset = -3.25f;
    ASSERT_EQ(define(f, b), 0);
    const int idB = varidOf(f.h.fid, "b");
    // 0.01 has no exact float, so the expected value is the float widened to double. The offset
    // -3.25 is exact in binary and needs no such step.
    EXPECT_EQ(reals(f.h.fid, idB, "scale_factor"), std::vector<double>{double(0.01f)});
    EXPECT_EQ(reals(f.h.fid, idB, "add_offset"), std::vector<double>{-3.25});
}

TEST(CreateNcdf, FillValueFollowsTheTypesRule) {
    // Two kinds of rule are covered. The 8-bit types ignore the requested fill value: NC_BYTE gets
    // -128 and NC_UBYTE gets 255, whatever was passed. The other types convert the 32-bit value to
    // the variable's type.
    struct Case {
        int32_t type;
        int32_t fillValue;
        double expected;
    };
    // Narrowing keeps the low-order bits: 70000 - 65536 = 4464 for both 16-bit types, and 32768
    // becomes -32768 as a short. As an unsigned int, -1 becomes 4294967295. The float row uses
    // 2^24 + 1, the first positive integer that a float cannot hold.
    const Case cases[] = {
        {NC_SHORT, -32767, -32767},        {NC_INT, -32767, -32767},
        {NC_FLOAT, -32767, -32767.0},      {NC_DOUBLE, -32767, -32767.0},
        {NC_BYTE, -32767, -128},           {NC_BYTE, 5, -128},
        {NC_UBYTE, -32767, 255},           {NC_UBYTE, 0, 255},
        {NC_UINT, -1, 4294967295.0},       {NC_USHORT, -1, 65535},
        {NC_SHORT, 70000, 4464},  // low-order 16 bits
        {NC_SHORT, 32768, -32768},         {NC_USHORT, 70000, 4464},
        {NC_INT, INT32_MIN, INT32_MIN},    {NC_UINT, INT32_MIN, 2147483648.0},
        {NC_FLOAT, 16777217, 16777216.0},  // the nearest float
        {NC_DOUBLE, INT32_MAX, INT32_MAX},
    };
    NcFile f;
    int n = 0;
    for (const Case &c : cases) {
        Args a;
        a.varName = "v" + std::to_string(n++);
        a.ncType = c.type;
        a.fillValue = c.fillValue;
        ASSERT_EQ(define(f, a), 0);
        const int id = varidOf(f.h.fid, a.varName);
        const Attribute att = attribute(f.h.fid, id, "_FillValue");
        // netCDF requires _FillValue to have the type of its variable, so the type is checked
        // along with the value.
        EXPECT_EQ(att.type, c.type) << a.varName;
        EXPECT_EQ(att.length, 1u) << a.varName;
        EXPECT_EQ(reals(f.h.fid, id, "_FillValue"), std::vector<double>{c.expected})
            << "type " << c.type << " fill " << c.fillValue;
    }
}

TEST(CreateNcdf, ValidRangeIsStoredAsCodesOfTheVariablesType) {
    struct Case {
        const char *what;
        int32_t type;
        // A stored code is (bound - offset) / scale, rounded to the nearest integer with halves
        // going away from zero. In the first row (-10 + 10) / 0.5 = 0 and (5 + 10) / 0.5 = 30. For
        // the packed byte, (-0.5 - 0.5) / 0.02 = -50 and (3.0 - 0.5) / 0.02 = 125.
        float scale, offset;
        double lo, hi;
        // A code too large for a narrow type keeps its low bits instead of being clamped: 300 -
        // 256 = 44 as an unsigned byte, -200 + 256 = 56 as a signed one, and 40000 - 65536 =
        // -25536 as a short. An unsigned int is cut down from 64 bits, so 5e9 - 2^32 = 705032704.
        double expectedLo, expectedHi;
    };
    // A 32-bit signed variable saturates at these two values, for codes beyond the range and for
    // infinite ones.
    const double i32min = INT32_MIN, i32max = INT32_MAX;
    // Scale 0 makes a nonzero numerator infinite and 0 / 0 a NaN, which is stored as 0. For
    // NC_UINT the infinities saturate at 64 bits first, and the low 32 bits of those limits are 0
    // and 4294967295. For NC_SHORT the low 16 bits of the limits are 0 and -1. Float variables
    // take their bounds without scale or offset, only narrowed to float, so 0.1 is stored as 0.1f.
    const Case cases[] = {
        {"short packed", NC_SHORT, 0.5f, -10.0f, -10.0, 5.0, 0, 30},
        {"halves away from zero", NC_INT, 1, 0, -2.5, 2.5, -3, 3},
        {"just below the halves", NC_INT, 1, 0, -2.49, 2.49, -2, 2},
        {"half of zero", NC_INT, 1, 0, -0.5, 0.5, -1, 1},
        {"ubyte narrowed to 8 bits", NC_UBYTE, 1, 0, 0, 300, 0, 44},
        {"byte narrowed to 8 bits", NC_BYTE, 1, 0, -200, 200, 56, -56},
        {"byte packed", NC_BYTE, 0.02f, 0.5f, -0.5, 3.0, -50, 125},
        {"ushort narrowed to 16 bits", NC_USHORT, 1, 0, -1, 70000, 65535, 4464},
        {"short narrowed to 16 bits", NC_SHORT, 1, 0, -40000, 40000, 25536, -25536},
        {"uint through 64 bits", NC_UINT, 1, 0, -1, 5e9, 4294967295.0, 705032704},
        {"int saturates at 32 bits", NC_INT, 1, 0, -3e9, 3e9, i32min, i32max},
        {"scale 0: infinite codes saturate", NC_INT, 0, 0, -1, 1, i32min, i32max},
        {"scale 0: 0 / 0 gives 0", NC_INT, 0, 0, 0, 1, 0, i32max},
        {"scale 0 on uint saturates at 64 bits", NC_UINT, 0, 0, -1, 1, 0, 4294967295.0},
        {"scale 0 on short keeps the low bits", NC_SHORT, 0, 0, -1, 1, 0, -1},
        {"NaN scale gives 0", NC_INT, NAN, 0, 1, 2, 0, 0},
        {"infinite bound saturates", NC_INT, 1, 0, -INFINITY, 7, i32min, 7},
        {"float bounds unscaled", NC_FLOAT, 0.5f, 100.0f, -1.5, 2.25, -1.5, 2.25},
        {"float bounds narrowed to float", NC_FLOAT, 1, 0, 0.1, 0.2, double(0.1f), double(0.2f)},
        {"one end at FLT_MAX", NC_FLOAT, 1, 0, -kFltMax, 100, -kFltMax, 100},
    };
    NcFile f;
    int n = 0;
    for (const Case &c : cases) {
        Args a;
        a.varName = "v" + std::to_string(n++);
        a.ncType = c.type;
        a.scaleFactor = c.scale;
        a.addOffset = c.offset;
        a.validMin = c.lo;
        a.validMax = c.hi;
        ASSERT_EQ(define(f, a), 0) << c.what;
        const int id = varidOf(f.h.fid, a.varName);
        // Both attributes must be single values in the variable's own type, since they hold codes
        // as they appear in the data.
        for (const char *name : {"valid_min", "valid_max"}) {
            const Attribute att = attribute(f.h.fid, id, name);
            EXPECT_EQ(att.type, c.type) << c.what << " " << name;
            EXPECT_EQ(att.length, 1u) << c.what << " " << name;
        }
        EXPECT_EQ(reals(f.h.fid, id, "valid_min"), std::vector<double>{c.expectedLo}) << c.what;
        EXPECT_EQ(reals(f.h.fid, id, "valid_max"), std::vector<double>{c.expectedHi}) << c.what;
    }
}

TEST(CreateNcdf, FlagValuesAreParsedAndStoredInTheVariablesType) {
    struct Case {
        int32_t type;
        // The text is split at commas and pieces of length zero are skipped, so "1,,2," gives 1
        // and 2, and ",,," gives an attribute with no values. A piece made of a blank is not
        // empty: it is parsed as 0, which is why " ,-" gives two zeros.
        const char *values;
        std::vector<long long> expected;
    };
    // Parsing is decimal and stops at the first character that does not fit: "0x10" gives 0,
    // "12abc" gives 12 and "abc" gives 0. The result is then cut to the variable's type by its low
    // bits. For a byte, 300 - 256 = 44 and -129 + 256 = 127; for an unsigned int, 4294967297 -
    // 2^32 = 1.
    const Case cases[] = {
        {NC_UBYTE, "1,2,4,8", {1, 2, 4, 8}},
        {NC_SHORT, "1,,2,", {1, 2}},
        {NC_SHORT, ",,1,,,2", {1, 2}},
        {NC_INT, "", {}},
        {NC_INT, ",,,", {}},
        {NC_INT, " 5, +6,\t-7", {5, 6, -7}},
        {NC_INT, "0x10,12abc,abc", {0, 12, 0}},
        {NC_INT, " ,-", {0, 0}},
        {NC_BYTE, "300,-129,127", {44, 127, 127}},
        {NC_USHORT, "-1,65536", {65535, 0}},
        {NC_UINT, "4294967297,-1", {1, 4294967295LL}},
        {NC_INT, "2147483648", {INT32_MIN}},
        {NC_INT, "99999999999999999999", {-1}},  // saturates at 64 bits, then the low 32
    };
    NcFile f;
    int n = 0;
    for (const Case &c : cases) {
        Args a;
        a.varName = "v" + std::to_string(n++);
        a.ncType = c.type;
        // A private copy in writable storage. Parsing that put NULs in place of the commas would
        // change it, and the comparison after the call would notice.
        std::string values = c.values;  // the caller's text, which must stay as it is
        a.flagValues = values.c_str();
        // Not null, because flag values are written only when meanings are given as well.
        a.flagMeanings = "";
        ASSERT_EQ(define(f, a), 0) << c.values;
        EXPECT_EQ(values, c.values);
        const int id = varidOf(f.h.fid, a.varName);
        const Attribute att = attribute(f.h.fid, id, "flag_values");
        ASSERT_TRUE(att.found) << c.values;
        EXPECT_EQ(att.type, c.type) << c.values;
        EXPECT_EQ(integers(f.h.fid, id, "flag_values"), c.expected) << c.values;
        // "flag_meanings" follows, also when empty.
        const std::vector<std::string> names = attributeNames(f.h.fid, id);
        // Guards the index names.size() - 2 below, which would wrap around with fewer than two
        // attributes.
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[names.size() - 2], "flag_values");
        EXPECT_EQ(names.back(), "flag_meanings");
        EXPECT_EQ(attribute(f.h.fid, id, "flag_meanings").length, 0u);
    }
}

// ---- Unsupported types ---------------------------------------------------------------------

TEST(CreateNcdf, UnsupportedTypesAreReportedOnStandardErrorAndReturn4) {
    // The type is checked at each step that depends on it: the fill value, then the range, then
    // the flags. The first step that cannot handle it reports the type and returns 4, and nothing
    // after it is written. What was written before stays in the file, so the attribute lists show
    // where each case stopped.
    struct Case {
        const char *what;
        Tweak tweak;
        const char *report;  // "" for none
        int32_t rc;
        std::vector<std::string> attributes;
    };
    // The fill value step has its own wording, while the range and flag steps share the general
    // one. The wording thus helps to tell which step refused the type.
    const char *fillWording = "Got unsupported fill values number type";
    const char *general = "Got unsupported number type";
    // Asks for all the later steps, so that whatever is missing from the file was skipped because
    // of the type. A row calls it first and then takes away or changes what it does not want.
    const Tweak everything = [](Args &a) {
        a.validMin = 0, a.validMax = 10;
        a.flagValues = "1,2", a.flagMeanings = "A B";
        a.reference = "R", a.comment = "C";
    };
    const Case cases[] = {
        {"double with a range",
         [&](Args &a) {
             // The fill value step accepts a double, so the range is the first step that refuses
             // it.
             everything(a);
             a.ncType = NC_DOUBLE;
         },
         general,
         4,
         {"long_name", "coordinates", "_FillValue"}},
        {"double without range or flags",
         [&](Args &a) {
             everything(a);
             a.ncType = NC_DOUBLE;
             // Equal bounds make no range. With the flags removed on the next line, no remaining
             // step refuses a double, so reference and comment are written and the result is 0.
             a.validMax = a.validMin;
             a.flagValues = a.flagMeanings = nullptr;
         },
         "",
         0,
         {"long_name", "coordinates", "_FillValue", "reference", "comment"}},
        {"float with flags",
         [&](Args &a) {
             // A float passes both the fill value and the range steps and is stopped at the flags.
             // The range attributes are therefore in the file, while the reference is not.
             everything(a);
             a.ncType = NC_FLOAT;
         },
         general,
         4,
         {"long_name", "coordinates", "_FillValue", "valid_min", "valid_max"}},
        {"char",
         [&](Args &a) {
             everything(a);
             a.ncType = NC_CHAR;
             // Present in the expected list, which shows that the standard name is written before
             // the fill value step stops the call.
             a.standardName = "sn";
         },
         fillWording,
         4,
         {"long_name", "coordinates", "standard_name"}},
        {"int64",
         [&](Args &a) {
             everything(a);
             a.ncType = NC_INT64;
         },
         fillWording,
         4,
         {"long_name", "coordinates"}},
        {"char without a fill value: the range",
         [&](Args &a) {
             everything(a);
             a.ncType = NC_CHAR;
             // The prefix suppresses the fill value, so its type check is passed over and the
             // range step is the one that reports the type.
             a.varName = "flag_x";
         },
         general,
         4,
         {"long_name", "coordinates"}},
        {"string without fill or range: the flags",
         [&](Args &a) {
             everything(a);
             a.ncType = NC_STRING;
             // The name removes the fill value and the next line removes the range, which leaves
             // the flags as the first step that looks at the type.
             a.varName = "l2_flags";
             a.validMax = a.validMin;
         },
         general,
         4,
         {"long_name", "coordinates"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("t.nc");
        Args a;
        c.tweak(a);
        // The child gives the test a private standard error to match. The directory belongs to the
        // parent, so the file is still there to be examined once the child has ended.
        const auto r = runInChild([&] {
            const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
            int dimids[2];
            nc_def_dim(h.fid, "y", 2, &dimids[0]);
            nc_def_dim(h.fid, "x", 3, &dimids[1]);
            const int32_t rc =
                CreateNCDF(h, a.varName.c_str(), a.longName, a.standardName, a.flagValues,
                           a.validMin, a.validMax, a.scaleFactor, a.addOffset, a.flagMeanings,
                           a.reference, a.comment, a.units, a.fillValue, a.ncType, a.rank, dimids);
            std::printf("rc=%d\n", rc);
            // The child must close the file itself, because the parent opens it afterwards to see
            // which attributes were kept.
            endDS(h);
        });
        ASSERT_TRUE(r.exited) << c.what;
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, "rc=" + std::to_string(c.rc) + "\n") << c.what;
        if (c.report[0] == '\0') {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            // The report ends with a comma and a blank and has no newline. As regex_match needs
            // the whole text to fit, any further output on standard error would fail the case.
            const std::string expected =
                "-E- [^/ ]+ line [0-9]+: " + escaped(c.report) + " \\(" + std::to_string(a.ncType) +
                "\\) while trying to create NCDF variable, \"" + a.varName + "\", ";
            EXPECT_TRUE(std::regex_match(r.err, std::regex(expected))) << c.what << ": " << r.err;
        }
        int ncid = -1;
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
        EXPECT_EQ(attributeNames(ncid, varidOf(ncid, a.varName)), c.attributes) << c.what;
        nc_close(ncid);
    }
}

// ---- Failed netCDF calls -------------------------------------------------------------------

TEST(CreateNcdf, AFailedNetcdfCallNamesWhatFailedAndEndsTheProcess) {
    // Each row makes one step fail with a chosen status. The message must carry the netCDF text
    // for that status and the name of what was being written, so the rows use several different
    // codes.
    struct Case {
        const char *failing;  // attribute whose write fails; nullptr: the definition fails
        int status;
        const char *shownName;
    };
    const Case cases[] = {
        {nullptr, NC_ENAMEINUSE, "sst"},
        {"long_name", NC_EPERM, "long_name"},
        {"scale_factor", NC_ENOMEM, "scale_factor"},
        {"add_offset", NC_EHDFERR, "add_offset"},
        {"units", NC_EPERM, "units"},
        {"coordinates", NC_EPERM, "coordinates"},
        {"standard_name", NC_EPERM, "standard_name"},
        {"_FillValue", NC_ELATEFILL, "_FillValue"},
        {"valid_min", NC_ERANGE, "valid_min"},
        {"valid_max", NC_ERANGE, "valid_max"},
        {"flag_values", NC_EINVAL, "flag_values"},
        {"flag_meanings", NC_EPERM, "flag_meanings"},
        {"reference", NC_EPERM, "reference"},
        {"comment", NC_EPERM, "comment"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const auto r = runInChild([&] {
            const dsHandle h = startDS(dir.file("t.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
            int dimids[2];
            nc_def_dim(h.fid, "y", 2, &dimids[0]);
            nc_def_dim(h.fid, "x", 3, &dimids[1]);
            int varid;
            if (c.failing == nullptr) {
                // Takes the name "sst" before CreateNCDF asks for it, so the definition fails with
                // a genuine NC_ENAMEINUSE and needs no seam.
                nc_def_var(h.fid, "sst", NC_SHORT, 0, nullptr, &varid);
            } else {
                failAttribute = c.failing;
                failStatus = c.status;
            }
            // The arguments satisfy the condition of every attribute: packing, units, rank 2, a
            // standard name, a fill value, a range, flags, a reference and a comment. Without
            // that, the write a row wants to fail might not be reached, and the call would return.
            CreateNCDF(h, "sst", "Long", "sn", "1,2", 0.0, 10.0, 0.5f, 1.0f, "A B", "R", "C", "K",
                       -32767, NC_SHORT, 2, dimids);
            std::printf("returned\n");
        });
        const std::string what = c.failing == nullptr ? "nc_def_var" : c.failing;
        ASSERT_TRUE(r.exited) << what;
        EXPECT_EQ(r.status, 1) << what;
        // These failures go to standard output and end the process with status 1, unlike the
        // unsupported types above, which go to standard error and return 4.
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex("-E- [^/ ]+ [0-9]+: " + escaped(nc_strerror(c.status)) + " for " +
                              c.shownName + "\n")))
            << what << ": " << r.out;
        EXPECT_EQ(r.err, "") << what;
    }
}

// ---- Compression ---------------------------------------------------------------------------

TEST(CreateNcdf, DeflateAboveZeroSetsUpCompressionThroughTheHelper) {
    struct Case {
        int deflate;
        int expectedDeflate, expectedLevel;
        size_t calls;
    };
    // Only a level above zero sets up compression. Both 0 and -1 must leave the helper uncalled
    // and the variable uncompressed.
    const Case cases[] = {{0, 0, 0, 0}, {-1, 0, 0, 0}, {5, 1, 5, 1}, {1, 1, 1, 1}};
    for (const Case &c : cases) {
        NcFile f(c.deflate);
        compressCalls.clear();
        Args a;
        ASSERT_EQ(define(f, a), 0);
        const int id = varidOf(f.h.fid, "sst");
        int shuffle = -1, deflate = -1, level = -1;
        ASSERT_EQ(nc_inq_var_deflate(f.h.fid, id, &shuffle, &deflate, &level), NC_NOERR);
        EXPECT_EQ(deflate, c.expectedDeflate) << c.deflate;
        // The level means nothing for an uncompressed variable, so it is compared only where
        // deflate is expected to be on.
        if (c.expectedDeflate != 0) {
            EXPECT_EQ(level, c.expectedLevel) << c.deflate;
        }
        ASSERT_EQ(compressCalls.size(), c.calls) << c.deflate;
        if (c.calls == 1) {
            const CompressCall &call = compressCalls[0];
            EXPECT_EQ(call.varid, id);
            EXPECT_EQ(call.rank, 2);
            EXPECT_EQ(call.level, c.deflate);
            EXPECT_EQ(call.dimids, (std::vector<int>{f.dimids[0], f.dimids[1]}));
            // Zeros are what the library passes for the chunk lengths. There are three of them for
            // a rank 2 variable, since the array covers at least three dimensions.
            EXPECT_EQ(call.chunkLengths, (std::vector<size_t>{0, 0, 0}));
        }
        // The attributes are written whatever the set-up did.
        EXPECT_EQ(attributeNames(f.h.fid, id),
                  (std::vector<std::string>{"long_name", "coordinates", "_FillValue"}));
    }
}

TEST(CreateNcdf, ChunkLengthsCoverEveryDimensionBeyondThree) {
    NcFile f(3);
    compressCalls.clear();
    Args a;
    // The largest rank the fixture has dimensions for. The recorder copies max(4, 3) = 4 lengths,
    // and the fourth must be a zero supplied by the library like the others.
    a.rank = 4;
    ASSERT_EQ(define(f, a), 0);
    ASSERT_EQ(compressCalls.size(), 1u);
    EXPECT_EQ(compressCalls[0].rank, 4);
    EXPECT_EQ(compressCalls[0].chunkLengths, (std::vector<size_t>{0, 0, 0, 0}));
    int deflate = -1, level = -1;
    ASSERT_EQ(nc_inq_var_deflate(f.h.fid, varidOf(f.h.fid, "sst"), nullptr, &deflate, &level),
              NC_NOERR);
    EXPECT_EQ(deflate, 1);
    EXPECT_EQ(level, 3);
}

// ---- s2u -----------------------------------------------------------------------------------

TEST(S2u, TurnsEveryBlankIntoAnUnderscoreAndNothingElse) {
    struct Case {
        const char *src, *expected;
    };
    const Case cases[] = {
        {"", ""},
        {"  ", "__"},
        {"number of lines", "number_of_lines"},
        {" lead and trail ", "_lead_and_trail_"},
        {"tab\there", "tab\there"},
        {"new\nline\r", "new\nline\r"},
        {"no_blanks", "no_blanks"},
    };
    for (const Case &c : cases) {
        const size_t n = std::strlen(c.src);
        // Leaves room for the text, its NUL and three guard characters. For "number of lines", n
        // is 15 and the buffer holds 19, so positions 16 to 18 must still be '#' after the call.
        std::string dst(n + 4, '#');
        EXPECT_EQ(s2u(c.src, dst.data()), 0);
        EXPECT_STREQ(dst.c_str(), c.expected) << c.src;
        EXPECT_EQ(dst.substr(n + 1), "###") << "wrote past the NUL for \"" << c.src << "\"";

        // Source and destination may be the same buffer, which works because each character is
        // replaced by exactly one.
        std::string inPlace = c.src;
        EXPECT_EQ(s2u(inPlace.c_str(), inPlace.data()), 0);
        EXPECT_EQ(inPlace, c.expected);
    }
    // A null source leaves the destination as it was, and a null destination is accepted too. Both
    // calls return 0.
    char dst[4] = "abc";
    EXPECT_EQ(s2u(nullptr, dst), 0);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(s2u("x", nullptr), 0);
}

// ---- createDS2 -----------------------------------------------------------------------------

using kmtest::mutableText;
using kmtest::record;
using kmtest::Slots;

// A netCDF-4 file with the dimensions "number_of_lines" (4), "pixels_per_line" (5) and
// "bands" (3), in dir.
struct L2File {
    // The dimensions carry underscored names, while most tests pass the same names with blanks, so
    // a lookup succeeds only if createDS2 converts the name first.
    std::string path;
    dsHandle h{};
    int lines = -1, pixels = -1, bands = -1;
    explicit L2File(const TempDir &dir, int deflate = 0) : path(dir.file("l2.nc")) {
        h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, deflate);
        EXPECT_EQ(nc_def_dim(h.fid, "number_of_lines", 4, &lines), NC_NOERR);
        EXPECT_EQ(nc_def_dim(h.fid, "pixels_per_line", 5, &pixels), NC_NOERR);
        EXPECT_EQ(nc_def_dim(h.fid, "bands", 3, &bands), NC_NOERR);
    }
    // There is no early close here. A test that needs the finished file puts the L2File in an
    // inner scope and keeps a copy of the path.
    ~L2File() { endDS(h); }
};

std::vector<int> dimensionsOf(int ncid, const std::string &name) {
    const int id = varidOf(ncid, name);
    int ndims = -1;
    EXPECT_EQ(nc_inq_varndims(ncid, id, &ndims), NC_NOERR);
    // The maximum keeps a failed inquiry, which leaves -1, from becoming a huge size. The extra
    // element gives a valid pointer for a scalar, which has no dimensions, and is removed again
    // below.
    std::vector<int> dimids(static_cast<size_t>(std::max(ndims, 0)) + 1);
    EXPECT_EQ(nc_inq_vardimid(ncid, id, dimids.data()), NC_NOERR);
    dimids.resize(static_cast<size_t>(std::max(ndims, 0)));
    return dimids;
}

TEST(CreateDs2Netcdf, MapsEveryTypeName) {
    struct Case {
        const char *name;
        nc_type type;
    };
    const Case cases[] = {{"byte", NC_BYTE},     {"ubyte", NC_UBYTE},  {"short", NC_SHORT},
                          {"ushort", NC_USHORT}, {"int", NC_INT},      {"uint", NC_UINT},
                          {"float", NC_FLOAT},   {"double", NC_DOUBLE}};
    TempDir dir;
    L2File f(dir);
    const Slots names("number of lines", "pixels per line", "");
    // All zeros, because a netCDF variable takes its shape from the dimensions that the file
    // already has.
    const int32_t sizes[3] = {0, 0, 0};
    for (const Case &c : cases) {
        const productInfo info = record(c.name, 2);
        const std::string var = std::string("v_") + c.name;
        ASSERT_EQ(createDS2(f.h, var.c_str(), &info, sizes, names.get()), 0) << c.name;
        nc_type type = NC_NAT;
        ASSERT_EQ(nc_inq_vartype(f.h.fid, varidOf(f.h.fid, var), &type), NC_NOERR);
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST(CreateDs2Netcdf, FindsTheDimensionsUnderTheirUnderscoredNamesInSlotOrder) {
    TempDir dir;
    L2File f(dir);
    // dimSizes are not read: only the dimensions already in the file count.
    const int32_t sizes[3] = {-7, 0, 123456};
    const productInfo info2 = record("short", 2);
    ASSERT_EQ(createDS2(f.h, "swapped", &info2, sizes,
                        Slots("pixels per line", "number of lines", "ignored").get()),
              0);
    // The order of the slots decides, not the order in which the dimensions were defined, so
    // pixels comes first here.
    EXPECT_EQ(dimensionsOf(f.h.fid, "swapped"), (std::vector<int>{f.pixels, f.lines}));

    const productInfo info3 = record("float", 3);
    // The lengths may be null for netCDF, and a name that already has underscores is found
    // unchanged.
    ASSERT_EQ(createDS2(f.h, "cube", &info3, nullptr,
                        Slots("number_of_lines", "pixels per line", "bands").get()),
              0);
    EXPECT_EQ(dimensionsOf(f.h.fid, "cube"), (std::vector<int>{f.lines, f.pixels, f.bands}));

    const productInfo info1 = record("int", 1);
    // Rank 1 looks up the first slot alone. "no such" is not a dimension of the file and would end
    // the process if it were looked up.
    ASSERT_EQ(createDS2(f.h, "line", &info1, sizes, Slots("bands", "no such", "dims").get()), 0);
    EXPECT_EQ(dimensionsOf(f.h.fid, "line"), (std::vector<int>{f.bands}));

    // Rank 0 reads no slot at all.
    const productInfo info0 = record("double", 0);
    // With rank 0 both the lengths and the slots may be null. The attribute list below has no
    // coordinates, since a scalar has too few dimensions for them.
    ASSERT_EQ(createDS2(f.h, "scalar", &info0, nullptr, nullptr), 0);
    EXPECT_EQ(dimensionsOf(f.h.fid, "scalar"), std::vector<int>{});
    EXPECT_EQ(attributeNames(f.h.fid, varidOf(f.h.fid, "scalar")),
              (std::vector<std::string>{"long_name", "_FillValue"}));
}

TEST(CreateDs2Netcdf, ASlotIsReadOnlyWithinItsEightyCharacters) {
    TempDir dir;
    L2File f(dir);
    std::string full;  // 80 characters with blanks, no NUL in the slot
    for (int i = 0; i < 40; ++i) {
        full += "a ";
    }
    std::string underscored = full;
    // Builds the dimension's name with the same conversion that createDS2 applies to its slots.
    // The length does not change, so the string's own storage has room for the result.
    s2u(full.c_str(), underscored.data());
    int longDim = -1;
    ASSERT_EQ(nc_def_dim(f.h.fid, underscored.c_str(), 2, &longDim), NC_NOERR);
    const productInfo info = record("short", 3);
    // The last slot ends the storage: a read past it is out of bounds.
    ASSERT_EQ(createDS2(f.h, "v", &info, nullptr, Slots(full, full, full).get()), 0);
    // All three slots must give the same dimension, which shows that each name was cut at exactly
    // 80 characters.
    EXPECT_EQ(dimensionsOf(f.h.fid, "v"), (std::vector<int>{longDim, longDim, longDim}));
}

TEST(CreateDs2Netcdf, PassesTheRecordsFieldsToCreateNcdf) {
    struct Case {
        // The record keeps the fill value as a double, while CreateNCDF takes a 32-bit integer.
        // The conversion drops the fraction towards zero, so -1.9 gives -1 and 2.9 gives 2. Values
        // out of range stop at the nearest limit, and NaN gives 0.
        double fillValue;
        double expected;
    };
    const Case cases[] = {
        {-1.9, -1},
        {2.9, 2},
        {-32767, -32767},
        {2147483647.9, INT32_MAX},
        {-2147483648.9, INT32_MIN},
        {1e10, INT32_MAX},  // saturates
        {-1e10, INT32_MIN},
        {-INFINITY, INT32_MIN},
        {kNaN, 0},
    };
    TempDir dir;
    L2File f(dir);
    const Slots names("number of lines", "pixels per line", "");
    int n = 0;
    for (const Case &c : cases) {
        // An int variable stores the converted value unchanged, so the file shows the result of
        // the conversion itself.
        productInfo info = record("int", 2);
        info.fillValue = c.fillValue;
        const std::string var = "fill" + std::to_string(n++);
        ASSERT_EQ(createDS2(f.h, var.c_str(), &info, nullptr, names.get()), 0);
        EXPECT_EQ(reals(f.h.fid, varidOf(f.h.fid, var), "_FillValue"),
                  std::vector<double>{c.expected})
            << c.fillValue;
    }

    // The second half fills every text and number of the record, so each field has to arrive in
    // its own attribute.
    productInfo info = record("ushort", 2);
    info.longName = mutableText("Aerosol");
    // "1" is not one of the words for no unit, so it must be written.
    info.units = mutableText("1");
    info.standardName = mutableText("aot");
    info.flagValues = mutableText("1,2");
    info.flagMeanings = mutableText("A B");
    info.reference = mutableText("R");
    info.comment = mutableText("C");
    info.scaleFactor = 0.1;  // narrowed to float
    info.addOffset = -0.3;
    info.validMin = 0.0;
    info.validMax = 3.0;
    // Becomes the 32-bit integer -1 and then, in an unsigned 16-bit variable, 65535.
    info.fillValue = -1;
    ASSERT_EQ(createDS2(f.h, "aot", &info, nullptr, names.get()), 0);
    const int id = varidOf(f.h.fid, "aot");
    EXPECT_EQ(
        attributeNames(f.h.fid, id),
        (std::vector<std::string>{"long_name", "scale_factor", "add_offset", "units", "coordinates",
                                  "standard_name", "_FillValue", "valid_min", "valid_max",
                                  "flag_values", "flag_meanings", "reference", "comment"}));
    EXPECT_EQ(text(f.h.fid, id, "long_name"), "Aerosol");
    EXPECT_EQ(text(f.h.fid, id, "units"), "1");
    EXPECT_EQ(text(f.h.fid, id, "standard_name"), "aot");
    EXPECT_EQ(reals(f.h.fid, id, "scale_factor"), std::vector<double>{double(0.1f)});
    EXPECT_EQ(reals(f.h.fid, id, "add_offset"), std::vector<double>{double(-0.3f)});
    EXPECT_EQ(reals(f.h.fid, id, "_FillValue"), std::vector<double>{65535});
    // (0 + 0.3) / 0.1 and (3 + 0.3) / 0.1 with the float scale and offset widened.
    EXPECT_EQ(reals(f.h.fid, id, "valid_min"), std::vector<double>{3});
    EXPECT_EQ(reals(f.h.fid, id, "valid_max"), std::vector<double>{33});
    EXPECT_EQ(integers(f.h.fid, id, "flag_values"), (std::vector<long long>{1, 2}));
    EXPECT_EQ(text(f.h.fid, id, "flag_meanings"), "A B");
    EXPECT_EQ(text(f.h.fid, id, "reference"), "R");
    EXPECT_EQ(text(f.h.fid, id, "comment"), "C");
}

TEST(CreateDs2Netcdf, HandsTheDeflateLevelOn) {
    TempDir dir;
    // The level given to startDS stays in the handle, and createDS2 must pass that handle on whole
    // for nc_init_compress to receive 4.
    L2File f(dir, 4);
    compressCalls.clear();
    const productInfo info = record("short", 2);
    ASSERT_EQ(createDS2(f.h, "v", &info, nullptr, Slots("number of lines", "bands", "").get()), 0);
    ASSERT_EQ(compressCalls.size(), 1u);
    EXPECT_EQ(compressCalls[0].level, 4);
    EXPECT_EQ(compressCalls[0].dimids, (std::vector<int>{f.lines, f.bands}));
    int deflate = -1, level = -1;
    ASSERT_EQ(nc_inq_var_deflate(f.h.fid, varidOf(f.h.fid, "v"), nullptr, &deflate, &level),
              NC_NOERR);
    EXPECT_EQ(deflate, 1);
    EXPECT_EQ(level, 4);
}

TEST(CreateDs2Netcdf, FailuresPrintOnStandardOutputAndEndTheProcess) {
    const std::string missingDim =
        escaped(nc_strerror(NC_EBADDIM));  // what nc_inq_dimid reports for an unknown name
    struct Case {
        const char *what;
        const char *dataType;
        int32_t rank;
        const char *slot1;
        int32_t fftype;
        std::string expected;  // regex of standard output
    };
    // The rows fix the order of the checks: the rank first, then the dimensions, then the type
    // name. "Short" with an unknown dimension reports the dimension, and "Short" with rank 4
    // reports the rank. A missing dimension is shown with its blanks, as the caller wrote it, not
    // with the underscores used for the lookup. Type names have to match exactly, so prefixes and
    // longer words are refused too.
    const Case cases[] = {
        {"missing dimension shown with its blanks", "short", 2, "no such dim", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+: " + missingDim + " for no such dim\n"},
        {"the dimension is looked up before the type", "Short", 2, "no such dim", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+: " + missingDim + " for no such dim\n"},
        {"capital first letter", "Short", 2, "bands", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+ datatype Short not defined\n"},
        {"trailing blank", "short ", 2, "bands", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+ datatype short  not defined\n"},
        {"leading blank", " short", 2, "bands", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+ datatype  short not defined\n"},
        {"empty", "", 2, "bands", FF_NCDF4, "-E- [^/ ]+ [0-9]+ datatype  not defined\n"},
        {"prefix", "shor", 2, "bands", FF_NCDF4, "-E- [^/ ]+ [0-9]+ datatype shor not defined\n"},
        {"longer", "shorts", 2, "bands", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+ datatype shorts not defined\n"},
        {"no type name", nullptr, 2, "bands", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+ datatype \\(null\\) not defined\n"},
        {"rank above 3, before any lookup", "Short", 4, "no such dim", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+: rank 4 of v is outside 0 to 3\n"},
        {"negative rank", "short", -1, "bands", FF_NCDF4,
         "-E- [^/ ]+ [0-9]+: rank -1 of v is outside 0 to 3\n"},
        {"bad format code", "short", 2, "bands", 2, kmtest::kFftypeNotDefined},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const auto r = runInChild([&] {
            L2File f(dir);
            productInfo info = record("short", c.rank);
            info.dataType = mutableText(c.dataType);
            // The format code is changed in a copy, so the handle inside f stays as startDS
            // returned it.
            dsHandle h = f.h;
            h.fftype = c.fftype;
            createDS2(h, "v", &info, nullptr, Slots("number of lines", c.slot1, "").get());
            std::printf("returned\n");
        });
        ASSERT_TRUE(r.exited) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        // The whole output must match, so this also proves that "returned" was never printed.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expected))) << c.what << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.what;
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
    <reference>Reference text</reference>
    <comment>Comment text</comment>
  </product>
  <product name="l2_flags">
    <dataType>int</dataType>
    <longName>Level-2 Processing Flags</longName>
    <flagValues>1,2,4</flagValues>
    <flagMeanings>ATMFAIL LAND CLOUD</flagMeanings>
  </product>
  <product name="chlor a">
    <dataType>float</dataType>
    <rank>1</rank>
    <longName>Plain</longName>
    <units>mg m^-3</units>
    <fillValue>-32767.9</fillValue>
  </product>
  <product name="chlor a" key="7">
    <dataType>float</dataType>
    <rank>1</rank>
    <longName>Keyed</longName>
  </product>
  <product name="badtype">
    <dataType>Float</dataType>
  </product>
  <product name="quality">
    <dataType>ubyte</dataType>
    <longName>Quality</longName>
    <standardName>quality_flag</standardName>
    <units>1</units>
    <fillValue>0</fillValue>
    <validMin>0</validMin>
    <validMax>3</validMax>
    <scaleFactor>0.5</scaleFactor>
    <addOffset>1</addOffset>
    <flagValues>0,1,2,3</flagValues>
    <flagMeanings>BEST GOOD FAIR POOR</flagMeanings>
    <reference>R</reference>
    <comment>C</comment>
  </product>
</productTable>
)";

// Points the catalogue at the table above, in dir.
void useTable(const TempDir &dir) {
    const std::string path = dir.file("products.xml");
    // The table is written anew into each test's own directory, and the environment variable is
    // then pointed at it. This has to happen before createDS is called, and children started later
    // see the same setting.
    kmtest::writeFile(path, kTable);
    setenv("KELMORA_PRODUCT_TABLE", path.c_str(), 1);
}

const char kL2Names[3][80] = {"number of lines", "pixels per line", ""};
// Handed to createDS because it takes lengths, but a netCDF variable gets its size from the
// dimensions in the file.
const int32_t kSizes[3] = {4, 5, 0};

// The record of createDS is allocated once per process: these cases need a process in which
// createDS has not run yet, as ctest gives each test.
bool freshProcess() { return allocations == 0; }

TEST(CreateDsNetcdf, CreatesProductsFromTheTableRefillingOneRecord) {
    // The count checked below is exact, so an earlier createDS in this process, whose record would
    // be reused, would make it wrong.
    if (!freshProcess()) {
        GTEST_SKIP() << "createDS already ran in this process; run this test on its own";
    }
    TempDir dir;
    useTable(dir);
    L2File f(dir);
    ASSERT_EQ(createDS(f.h, 0, "sst", kSizes, kL2Names), 0);
    ASSERT_EQ(createDS(f.h, 0, "l2_flags", kSizes, kL2Names), 0);
    ASSERT_EQ(createDS(f.h, 0, "chlor a", kSizes, kL2Names), 0);
    // Three products and one allocation: the record is kept between calls and filled again for
    // each product.
    EXPECT_EQ(allocations, 1);

    const int sst = varidOf(f.h.fid, "sst");
    EXPECT_EQ(dimensionsOf(f.h.fid, "sst"), (std::vector<int>{f.lines, f.pixels}));
    EXPECT_EQ(attributeNames(f.h.fid, sst),
              (std::vector<std::string>{"long_name", "scale_factor", "add_offset", "units",
                                        "coordinates", "standard_name", "_FillValue", "valid_min",
                                        "valid_max", "reference", "comment"}));
    EXPECT_EQ(text(f.h.fid, sst, "long_name"), "Sea Surface Temperature");
    EXPECT_EQ(reals(f.h.fid, sst, "scale_factor"), std::vector<double>{double(0.005f)});
    EXPECT_EQ(integers(f.h.fid, sst, "_FillValue"), std::vector<long long>{-32767});
    // -2.0 / 0.005 = -400, and likewise 45.0 / 0.005 = 9000 for the upper bound, so both fit into
    // the variable's short type.
    EXPECT_EQ(integers(f.h.fid, sst, "valid_min"), std::vector<long long>{-400});
    EXPECT_EQ(integers(f.h.fid, sst, "valid_max"), std::vector<long long>{9000});
    EXPECT_EQ(attribute(f.h.fid, sst, "valid_min").type, NC_SHORT);

    // The second product's record holds none of the first one's texts.
    const int flags = varidOf(f.h.fid, "l2_flags");
    // A standard name, range or comment left over from "sst" would show up in this list. The fill
    // value is missing because of the variable's name.
    EXPECT_EQ(
        attributeNames(f.h.fid, flags),
        (std::vector<std::string>{"long_name", "coordinates", "flag_values", "flag_meanings"}));
    EXPECT_EQ(integers(f.h.fid, flags, "flag_values"), (std::vector<long long>{1, 2, 4}));
    EXPECT_EQ(attribute(f.h.fid, flags, "flag_values").type, NC_INT);

    // The dataset takes the product's name, blanks and all.
    const int chlor = varidOf(f.h.fid, "chlor a");
    EXPECT_EQ(dimensionsOf(f.h.fid, "chlor a"), (std::vector<int>{f.lines}));
    EXPECT_EQ(text(f.h.fid, chlor, "long_name"), "Plain");
    // The table says -32767.9. The fraction is dropped when the fill value becomes an integer,
    // before it is stored as a float.
    EXPECT_EQ(reals(f.h.fid, chlor, "_FillValue"), std::vector<double>{-32767.0});
}

TEST(CreateDsNetcdf, HandsTheCatalogueKeyOn) {
    TempDir dir;
    useTable(dir);
    L2File f(dir);
    const char names[3][80] = {"pixels per line", "", ""};
    // Two products in the table are called "chlor a", and the key tells them apart: key 0 gives
    // the entry with the long name "Plain", key 7 the one marked with that key.
    ASSERT_EQ(createDS(f.h, 7, "chlor a", kSizes, names), 0);
    EXPECT_EQ(text(f.h.fid, varidOf(f.h.fid, "chlor a"), "long_name"), "Keyed");
}

TEST(CreateDsNetcdf, FailuresPrintOnStandardOutputAndEndTheProcess) {
    TempDir dir;
    useTable(dir);
    struct Case {
        const char *product;
        bool failAllocation;
        std::string expected;
    };
    // "SST" is refused although "sst" exists, so letter case counts in the lookup. The product
    // "badtype" is found, and it fails only afterwards, when its type name "Float" is looked up.
    const Case cases[] = {
        {"unknown", false, "unknown not found in XML product table\n"},
        {"SST", false, "SST not found in XML product table\n"},
        {"badtype", false, "-E- [^/ ]+ [0-9]+ datatype Float not defined\n"},
        {"sst", true, "-E- [^/ ]+ [0-9]+: could not allocate the product record for sst\n"},
    };
    for (const Case &c : cases) {
        // A child starts with a copy of the parent's memory. If createDS has already run, the
        // child owns a record and would not ask for another, so the refused allocation could not
        // happen.
        if (c.failAllocation && !freshProcess()) {
            continue;  // the record exists already
        }
        const auto r = runInChild([&] {
            L2File f(dir);
            // Set after the file has been opened and only in the child, so the allocation of the
            // record is the step that fails.
            failAllocation = c.failAllocation;
            createDS(f.h, 0, c.product, kSizes, kL2Names);
            std::printf("returned\n");
        });
        ASSERT_TRUE(r.exited) << c.product;
        EXPECT_EQ(r.status, 1) << c.product;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expected))) << c.product << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.product;
    }
}

// ---- The file as ncdump shows it -----------------------------------------------------------

TEST(CreateDsNetcdf, NcdumpShowsTheAttributesInOrder) {
    const char *ncdump = "/usr/bin/ncdump";
    // The tool may not be installed. The test is then skipped instead of failing.
    if (access(ncdump, X_OK) != 0) {
        GTEST_SKIP() << "no ncdump";
    }
    TempDir dir;
    useTable(dir);
    std::string path;
    {
        L2File f(dir, 2);
        path = f.path;
        ASSERT_EQ(createDS(f.h, 0, "quality", kSizes, kL2Names), 0);
    }
    // The option -h prints the header without the data. The quotes keep the path one word for the
    // shell.
    const std::string command = std::string(ncdump) + " -h '" + path + "'";
    std::FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[4096];
    size_t n;
    // Reads until the pipe is empty, so that ncdump can finish writing before pclose waits for it.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, n);
    }
    ASSERT_EQ(pclose(pipe), 0) << out;

    // The declaration shows the type from the table and the underscored dimension names in the
    // order of the slots.
    EXPECT_NE(out.find("ubyte quality(number_of_lines, pixels_per_line) ;"), std::string::npos)
        << out;
    std::vector<std::string> shown;
    const std::regex line(R"(\t\tquality:([A-Za-z_]+) = )");
    // Collects the attribute names in the order in which ncdump lists them, so a single comparison
    // covers presence and order as another program sees them.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        shown.push_back((*it)[1]);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"long_name", "scale_factor", "add_offset", "units",
                                               "coordinates", "standard_name", "_FillValue",
                                               "valid_min", "valid_max", "flag_values",
                                               "flag_meanings", "reference", "comment"}))
        << out;
    // The table asks for 0, but an unsigned byte variable gets 255 whatever fill value is given.
    EXPECT_NE(out.find("quality:_FillValue = 255UB ;"), std::string::npos) << out;
    EXPECT_NE(out.find("quality:valid_min = 254UB ;"), std::string::npos) << out;  // -2 in 8 bits
    // (3 - 1) / 0.5 = 4, which fits into 8 bits as it is. The lower bound, (0 - 1) / 0.5 = -2,
    // does not, and wraps to 254.
    EXPECT_NE(out.find("quality:valid_max = 4UB ;"), std::string::npos) << out;
    // The flag values are codes already, so they are stored as given, without scale or offset.
    EXPECT_NE(out.find("quality:flag_values = 0UB, 1UB, 2UB, 3UB ;"), std::string::npos) << out;
}

}  // namespace
