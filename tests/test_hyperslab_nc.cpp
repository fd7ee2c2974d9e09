// Hyperslab reading and writing on netCDF files: marker replacement, staging, failures.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "kelmora.h"

// The allocation-failure cases ask for more than any heap holds; under AddressSanitizer that
// must come back as a null pointer, as it does from the system allocator.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
    // The sanitizer's runtime looks this function up by its name at start-up, hence the C linkage
    // and the default visibility.
    return "allocator_may_return_null=1";
}

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;

// On failure ASSERT_EQ returns from the enclosing function, so NCOK fits only functions and
// lambdas that return void. A failure inside a define lambda leaves that lambda, and makeFile then
// still closes the file.
#define NCOK(call) ASSERT_EQ((call), NC_NOERR) << #call

using Bytes = std::vector<unsigned char>;

// Copies the values in the machine's own byte order, the form in which writeDS takes them and
// readBack returns them. Two shorts give 4 bytes.
template <class T>
Bytes bytesOf(std::initializer_list<T> values) {
    Bytes b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.begin(), b.size());
    return b;
}

// The braces select the list overload above, because a braced argument prefers an initializer_list
// parameter; the function does not call itself. T is named at the call, so bytesOf<short>(-2)
// gives 2 bytes and not the 4 of an int.
template <class T>
Bytes bytesOf(T value) {
    return bytesOf<T>({value});
}

// Wraps an ncid that the test opened itself, so these tests do not depend on startDS or openDS.
dsHandle ncHandle(int ncid) { return dsHandle{ncid, -1, FF_NCDF4, 0}; }

// Creates path (netCDF-4 unless another mode is given) and lets define build it; closes it.
void makeFile(const std::string &path, const std::function<void(int)> &define,
              int mode = NC_NETCDF4) {
    // A failed create returns here before define runs, so define can count on a valid ncid, still
    // in define mode.
    int ncid = -1;
    NCOK(nc_create(path.c_str(), mode | NC_CLOBBER, &ncid));
    define(ncid);
    NCOK(nc_close(ncid));
}

// Defines variable name of type over one new dimension of length n (none for n == 0), with
// a one-value "_FillValue" when fill is not empty and the values prefill when not empty.
int defineVar(int ncid, const char *name, nc_type type, size_t n, const Bytes &fill,
              const Bytes &prefill = {}) {
    int dimid = -1, varid = -1;
    if (n > 0) {
        // The dimension is named after the variable, so that several variables can be defined in
        // one file without a name clash.
        EXPECT_EQ(nc_def_dim(ncid, (std::string(name) + "_n").c_str(), n, &dimid), NC_NOERR);
    }
    // For n == 0 the rank is 0 and the library has no dimension ids to read, so the -1 in dimid
    // does no harm.
    EXPECT_EQ(nc_def_var(ncid, name, type, n > 0 ? 1 : 0, &dimid, &varid), NC_NOERR);
    if (!fill.empty()) {
        // The attribute goes in before the prefill because netCDF-4 refuses a "_FillValue" for a
        // variable that already holds data. The value is stored in the variable's own type, so
        // fill must have that type's size.
        EXPECT_EQ(nc_put_att(ncid, varid, "_FillValue", type, 1, fill.data()), NC_NOERR);
    }
    if (!prefill.empty()) {
        // No nc_enddef is needed for a netCDF-4 file, which leaves define mode by itself when data
        // is written. A classic file does not.
        EXPECT_EQ(nc_put_var(ncid, varid, prefill.data()), NC_NOERR);
    }
    return varid;
}

// Today's netCDF refuses to store a "_FillValue" of other than one value, or of another type
// than its variable's, but classic-format files written before it checked may hold one.
// Such a file is made by writing the attribute under a stand-in name of the same length,
// "_FillValuX", and renaming it in the file's header.
void makeOldClassicFile(const std::string &path, const std::function<void(int)> &define) {
    // makeFile has closed the file by the time it returns, so the header is complete on disk when
    // it is edited below.
    makeFile(path, define, NC_64BIT_OFFSET);
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // The attribute name must lie within the first 4096 bytes. A shorter file is read whole, and
    // resize then cuts the text to the bytes really read.
    std::string content(4096, '\0');
    content.resize(std::fread(content.data(), 1, content.size(), f));
    const size_t at = content.find("_FillValuX");
    ASSERT_NE(at, std::string::npos);
    // A second occurrence would leave it open which bytes are the attribute's name, so the helper
    // stops instead of patching the wrong place.
    ASSERT_EQ(content.find("_FillValuX", at + 1), std::string::npos);
    // Besides finding the place, the seek is required by C between reading from and writing to a
    // stream opened for update.
    ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
    // Exactly the 10 bytes of the name are overwritten; the length stored before it and the
    // offsets in the header stay valid.
    ASSERT_EQ(std::fwrite("_FillValue", 1, 10, f), 10u);
    std::fclose(f);
}

// The stored values of variable name, as raw bytes.
Bytes readBack(const std::string &path, const char *name) {
    int ncid = -1, varid = -1, ndims = 0, dimids[NC_MAX_VAR_DIMS];
    nc_type type = NC_NAT;
    // Starting n at 1 makes a scalar, which has no dimensions, come out as one value. A 10 x 20
    // short variable gives 200 * 2 = 400 bytes.
    size_t size = 0, n = 1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR);
    EXPECT_EQ(nc_inq_var(ncid, varid, nullptr, &type, &ndims, dimids, nullptr), NC_NOERR);
    EXPECT_EQ(nc_inq_type(ncid, type, nullptr, &size), NC_NOERR);
    for (int i = 0; i < ndims; ++i) {
        size_t len = 0;
        EXPECT_EQ(nc_inq_dimlen(ncid, dimids[i], &len), NC_NOERR);
        n *= len;
    }
    Bytes values(n * size);
    // nc_get_var converts nothing, so the bytes are in the variable's stored type and can be
    // compared with the expected ones directly.
    EXPECT_EQ(nc_get_var(ncid, varid, values.data()), NC_NOERR);
    nc_close(ncid);
    return values;
}

// Up to three dimensions, slowest varying first. Places beyond the variable's rank are left at 0.
struct Slab {
    int32_t start[3];
    int32_t count[3];
};

// One writeDS in a child, on the file opened for writing.  The child prints "changed" when
// the caller's values were modified.
ChildResult writeInChild(const std::string &path, const char *name, const Bytes &values,
                         Slab slab) {
    return runInChild([&] {
        int ncid = -1;
        if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
            // The exit codes keep the outcomes apart: 99 when the file cannot be opened, 98 when
            // writeDS returns a failure, and 1 when writeDS ends the process itself.
            std::exit(99);
        }
        // The child works on its own copy, so that the comparison after the call can show a change
        // to the caller's buffer.
        Bytes mine = values;
        const int32_t status =
            writeDS(ncHandle(ncid), name, mine.data(), slab.start[0], slab.start[1], slab.start[2],
                    slab.count[0], slab.count[1], slab.count[2]);
        if (mine != values) {
            std::printf("changed\n");
        }
        // Closing before the exit puts the written values on disk, where the parent reads them
        // with readBack.
        nc_close(ncid);
        std::exit(status == 0 ? 0 : 98);
    });
}

// The empty output covers the caller's buffer as well, since the children print "changed" when
// writeDS has modified it.
void expectClean(const ChildResult &r, const std::string &what) {
    EXPECT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "") << what;
}

// ------------------------------------------------------------------ marker replacement ----

struct MarkerCase {
    // fill is one element, while input and expected hold the same number of elements, all in the
    // memory form of type.
    const char *name;
    nc_type type;
    Bytes fill, input, expected;
};

// T is named by the caller and has to match type: it fixes the element size of all three byte
// strings, from which the test works out the element count.
template <class T>
MarkerCase markers(const char *name, nc_type type, T fill, std::initializer_list<T> input,
                   std::initializer_list<T> expected) {
    return {name, type, bytesOf(fill), bytesOf(input), bytesOf(expected)};
}

// The tests compare bytes, not numbers, so a NaN has to come back with the same bits; compared as
// a number it would differ even from itself.
const float kNanF = std::numeric_limits<float>::quiet_NaN();
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(WriteNetcdf, MarkersAreReplacedByTheFillValueAndNearMissesKept) {
    // The nextafter values are the closest neighbours of the marker. For float, the one towards
    // zero is about -32766.998, so a comparison with a tolerance or after rounding would wrongly
    // replace it.
    const MarkerCase cases[] = {
        markers<signed char>("byte: -128, not -127", NC_BYTE, 7, {-128, -127, 127, 0, -128},
                             {7, -127, 127, 0, 7}),
        // netCDF refuses a text fill value through the signed-byte accessor; it is read as
        // text and the byte path is otherwise the same.
        markers<char>("char: 0x80, fill read as text", NC_CHAR, 'x', {'a', '\x80', '\x7f', '\x81'},
                      {'a', 'x', '\x7f', '\x81'}),
        markers<unsigned char>("ubyte: 255", NC_UBYTE, 0, {255, 254, 0, 128}, {0, 254, 0, 128}),
        markers<short>("short: -32767, not -32768", NC_SHORT, -999, {5, -32767, -32768, 32767},
                       {5, -999, -32768, 32767}),
        markers<unsigned short>("ushort: 65535", NC_USHORT, 1, {65535, 65534, 32769},
                                {1, 65534, 32769}),
        markers<int>("int: the 16-bit marker", NC_INT, -1,
                     {-32767, -2147483647, -2147483647 - 1, -32768, 32767},
                     {-1, -2147483647, -2147483647 - 1, -32768, 32767}),
        markers<unsigned>("uint: the 16-bit maximum", NC_UINT, 7, {65535, 4294967295u, 65536, 0},
                          {7, 4294967295u, 65536, 0}),
        markers<float>("float: exact -32767.0, never NaN", NC_FLOAT, -1.5f,
                       {-32767.0f, kNanF, -32766.0f, std::nextafter(-32767.0f, 0.0f), 32767.0f},
                       {-1.5f, kNanF, -32766.0f, std::nextafter(-32767.0f, 0.0f), 32767.0f}),
        markers<double>("double: exact -32767.0, never NaN", NC_DOUBLE, 1e300,
                        {kNan, -32767.0, std::nextafter(-32767.0, -1e9), -32767.0},
                        {kNan, 1e300, std::nextafter(-32767.0, -1e9), 1e300}),
    };
    for (const MarkerCase &c : cases) {
        TempDir dir;
        const std::string path = dir.file("m.nc");
        size_t size = 0;
        // The built-in types have a fixed size that the library knows without an open file, so
        // NC_GLOBAL serves in place of an ncid.
        ASSERT_EQ(nc_inq_type(NC_GLOBAL, c.type, nullptr, &size), NC_NOERR) << c.name;
        // Five shorts are 10 bytes, so n = 10 / 2 = 5; the variable is made just as long as the
        // input.
        const size_t n = c.input.size() / size;
        makeFile(path, [&](int ncid) { defineVar(ncid, "v", c.type, n, c.fill); });
        const ChildResult r =
            writeInChild(path, "v", c.input, {{0, 0, 0}, {static_cast<int32_t>(n), 0, 0}});
        expectClean(r, c.name);
        EXPECT_EQ(readBack(path, "v"), c.expected) << c.name;
    }
}

TEST(WriteNetcdf, WithoutFillValueTheValuesAreWrittenUnchanged) {
    struct Case {
        const char *name;
        nc_type type;
        Bytes values;
    };
    // Each input contains its type's marker or a value that is one elsewhere, so a replacement
    // made without the attribute would show in the stored bytes.
    const Case cases[] = {
        {"short", NC_SHORT, bytesOf<short>({5, -32767, -32768})},
        {"byte", NC_BYTE, bytesOf<signed char>({-128, -127})},
        {"double", NC_DOUBLE, bytesOf<double>({-32767.0, 2.5})},
        // a type that would be refused with a fill value goes through without one
        {"int64", NC_INT64, bytesOf<long long>({-32767, 65535, INT64_MIN})},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("n.nc");
        size_t size = 0;
        ASSERT_EQ(nc_inq_type(NC_GLOBAL, c.type, nullptr, &size), NC_NOERR);
        const int32_t n = static_cast<int32_t>(c.values.size() / size);
        // The empty fill makes defineVar leave the attribute out, which is the condition under
        // test.
        makeFile(path, [&](int ncid) { defineVar(ncid, "v", c.type, n, {}); });
        expectClean(writeInChild(path, "v", c.values, {{0, 0, 0}, {n, 0, 0}}), c.name);
        EXPECT_EQ(readBack(path, "v"), c.values) << c.name;
    }
}

// An old classic-format file may give "_FillValue" another type than its variable's; the
// values are still staged and compared in the variable's own type, the fill value converted.
TEST(WriteNetcdf, FillValueOfAnotherTypeInAnOldClassicFileIsTakenInTheVariablesType) {
    struct Case {
        const char *name;
        nc_type varType, fillType;
        Bytes fill, input, expected;
    };
    // In the first case -32767 at index 1 becomes -999. The fill is stored as a 4-byte int and has
    // to become a 2-byte short, or the neighbouring elements would not come out as expected.
    const Case cases[] = {
        {"short variable, int fill", NC_SHORT, NC_INT, bytesOf<int>(-999),
         bytesOf<short>({5, -32767, -32768}), bytesOf<short>({5, -999, -32768})},
        {"double variable, byte fill", NC_DOUBLE, NC_BYTE, bytesOf<signed char>(-3),
         bytesOf<double>({-32767.0, 1.0}), bytesOf<double>({-3.0, 1.0})},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("c.nc");
        size_t size = 0;
        ASSERT_EQ(nc_inq_type(NC_GLOBAL, c.varType, nullptr, &size), NC_NOERR);
        const int32_t n = static_cast<int32_t>(c.input.size() / size);
        makeOldClassicFile(path, [&](int ncid) {
            const int varid = defineVar(ncid, "v", c.varType, n, {});
            // The attribute has its own type here, which the library would refuse under the real
            // name. makeOldClassicFile gives it that name after the file is closed.
            NCOK(nc_put_att(ncid, varid, "_FillValuX", c.fillType, 1, c.fill.data()));
        });
        expectClean(writeInChild(path, "v", c.input, {{0, 0, 0}, {n, 0, 0}}), c.name);
        EXPECT_EQ(readBack(path, "v"), c.expected) << c.name;
    }
}

// ------------------------------------------------------------- counts and staging -------

TEST(WriteNetcdf, TheElementCountTakesZeroCountsAsOne) {
    struct Case {
        const char *name;
        // The lengths of the variable's dimensions; an empty list makes a scalar.
        std::vector<size_t> dims;
        Slab slab;
    };
    const Case cases[] = {
        {"whole 10 x 20 with counts {10, 20, 0}", {10, 20}, {{0, 0, 0}, {10, 20, 0}}},
        {"inner part of 10 x 20", {10, 20}, {{2, 5, 0}, {3, 4, 0}}},
        {"whole 2 x 3 x 4", {2, 3, 4}, {{0, 0, 0}, {2, 3, 4}}},
        {"one element of 2 x 3 x 4 with counts {1, 1, 1}", {2, 3, 4}, {{1, 2, 3}, {1, 1, 1}}},
        {"a scalar with counts {0, 0, 0}", {}, {{0, 0, 0}, {0, 0, 0}}},
    };
    // The sentinel marks places that writeDS must leave alone, and the fill marks places it must
    // write.
    const short sentinel = 11, fill = -1;
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("z.nc");
        size_t total = 1, n = 1;
        for (size_t len : c.dims) {
            total *= len;
        }
        for (int32_t count : c.slab.count) {
            // Counts {10, 20, 0} give 10 * 20 * 1 = 200 elements, and {0, 0, 0} give the 1 element
            // of a scalar.
            n *= count == 0 ? 1 : static_cast<size_t>(count);
        }
        makeFile(path, [&](int ncid) {
            std::vector<int> dimids(c.dims.size());
            for (size_t i = 0; i < c.dims.size(); ++i) {
                NCOK(nc_def_dim(ncid, ("d" + std::to_string(i)).c_str(), c.dims[i], &dimids[i]));
            }
            int varid = -1;
            NCOK(nc_def_var(ncid, "v", NC_SHORT, static_cast<int>(c.dims.size()), dimids.data(),
                            &varid));
            NCOK(nc_put_att_short(ncid, varid, "_FillValue", NC_SHORT, 1, &fill));
            // The whole variable is filled with the sentinel first, so that each element reached
            // by the later write can be told from the rest.
            const std::vector<short> prefill(total, sentinel);
            NCOK(nc_put_var_short(ncid, varid, prefill.data()));
        });
        // Every staged element is a marker, the last one included.
        const std::vector<short> markers(n, -32767);
        Bytes input(n * sizeof(short));
        std::memcpy(input.data(), markers.data(), input.size());
        expectClean(writeInChild(path, "v", input, c.slab), c.name);

        const Bytes stored = readBack(path, "v");
        std::vector<short> values(total);
        std::memcpy(values.data(), stored.data(), stored.size());
        size_t filled = 0;
        for (short v : values) {
            // A marker that was staged but not replaced would be stored as -32767, which is
            // neither value and fails here.
            EXPECT_TRUE(v == fill || v == sentinel) << c.name << ": " << v;
            filled += v == fill ? 1 : 0;
        }
        // The inner part must give exactly 3 * 4 = 12 fill values among 200. Too small an element
        // count would leave raw markers, and too large a slab would overwrite sentinels.
        EXPECT_EQ(filled, n) << c.name;
    }
}

// Several writes in one process: each type's buffer grows for a larger slab and is reused
// for a smaller one; byte and char share one; every slab comes out as written.
TEST(WriteNetcdf, StagingBuffersAreReusedAndGrownAcrossWritesAndTypes) {
    struct Var {
        const char *name;
        nc_type type;
        size_t n;
        Bytes fill;
    };
    // Each variable has its own fill value, and "s" and "t" share a type, so a fill value kept
    // from an earlier write would show up in the wrong variable.
    const Var vars[] = {
        {"s", NC_SHORT, 100, bytesOf<short>(-2)}, {"t", NC_SHORT, 100, bytesOf<short>(-3)},
        {"i", NC_INT, 60, bytesOf<int>(-4)},      {"b", NC_BYTE, 40, bytesOf<signed char>(-5)},
        {"c", NC_CHAR, 40, bytesOf<char>('#')},   {"d", NC_DOUBLE, 30, bytesOf<double>(0.5)},
    };
    struct Step {
        const char *var;
        int32_t start, count;
    };
    // For shorts the slab grows from 10 to 90, shrinks to 5 and grows again to 95. Byte and char
    // alternate with 8, 40, 32 and 3 elements. Together the steps cover every position of every
    // variable.
    const Step steps[] = {
        {"s", 0, 10}, {"s", 10, 90}, {"t", 0, 5},  {"i", 0, 60}, {"t", 5, 95},
        {"b", 0, 8},  {"c", 0, 40},  {"b", 8, 32}, {"d", 0, 30}, {"c", 0, 3},
    };
    // Marker and non-marker values: every third element is its type's marker.
    auto slabValues = [](const Var &v, int32_t start, int32_t count, bool replaced) {
        Bytes out;
        // k is the position in the variable, not in the slab. A slab starting at 10 therefore has
        // its first marker at 12, and the pattern continues across neighbouring slabs.
        for (int32_t k = start; k < start + count; ++k) {
            const bool marker = k % 3 == 0;
            switch (v.type) {
                case NC_SHORT: {
                    // The ordinary values stay clear of the marker: k is at most 99, so k * 7
                    // reaches no more than 693.
                    const short x = marker ? -32767 : static_cast<short>(k * 7);
                    // With replaced false the result is what the caller passes in; with true it is
                    // what the file must hold afterwards.
                    const Bytes b = marker && replaced ? v.fill : bytesOf<short>(x);
                    out.insert(out.end(), b.begin(), b.end());
                    break;
                }
                case NC_INT: {
                    const int x = marker ? -32767 : k * 1000;
                    const Bytes b = marker && replaced ? v.fill : bytesOf<int>(x);
                    out.insert(out.end(), b.begin(), b.end());
                    break;
                }
                case NC_BYTE:
                case NC_CHAR: {
                    // The letters run from 'a' to 'z' and never reach 0x80, so a single rule
                    // serves both one-byte types.
                    const unsigned char x =
                        marker ? 0x80 : static_cast<unsigned char>('a' + k % 26);
                    const Bytes b = marker && replaced ? v.fill : Bytes{x};
                    out.insert(out.end(), b.begin(), b.end());
                    break;
                }
                default: {
                    const double x = marker ? -32767.0 : k + 0.25;
                    const Bytes b = marker && replaced ? v.fill : bytesOf<double>(x);
                    out.insert(out.end(), b.begin(), b.end());
                    break;
                }
            }
        }
        return out;
    };
    auto find = [&](const char *name) -> const Var & {
        for (const Var &v : vars) {
            if (std::strcmp(v.name, name) == 0) {
                return v;
            }
        }
        // A step naming a variable that is not in vars is a mistake in the test's own table, so it
        // throws instead of returning some other variable.
        throw std::logic_error(name);
    };

    TempDir dir;
    const std::string path = dir.file("seq.nc");
    makeFile(path, [&](int ncid) {
        for (const Var &v : vars) {
            defineVar(ncid, v.name, v.type, v.n, v.fill);
        }
    });
    // All the steps run in one child, because buffers kept by a process are lost when it ends; a
    // child for each step would never reuse one.
    const ChildResult r = runInChild([&] {
        int ncid = -1;
        if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
            std::exit(99);
        }
        for (const Step &s : steps) {
            const Bytes values = slabValues(find(s.var), s.start, s.count, false);
            Bytes mine = values;
            if (writeDS(ncHandle(ncid), s.var, mine.data(), s.start, 0, 0, s.count, 0, 0) != 0) {
                // The child goes on after a bad step and only prints; expectClean then fails on
                // the output.
                std::printf("status\n");
            }
            if (mine != values) {
                std::printf("changed\n");
            }
        }
        nc_close(ncid);
    });
    expectClean(r, "sequence");

    for (const Var &v : vars) {
        // The last slab written over each position wins.
        Bytes expected;
        size_t size = 0;
        ASSERT_EQ(nc_inq_type(NC_GLOBAL, v.type, nullptr, &size), NC_NOERR);
        expected.resize(v.n * size);
        // Replaying the steps in order lets a later slab overwrite an earlier one, as the writes
        // did: "c" is written from 0 to 39 and then again from 0 to 2.
        for (const Step &s : steps) {
            if (std::strcmp(s.var, v.name) == 0) {
                const Bytes b = slabValues(v, s.start, s.count, true);
                std::memcpy(expected.data() + static_cast<size_t>(s.start) * size, b.data(),
                            b.size());
            }
        }
        EXPECT_EQ(readBack(path, v.name), expected) << v.name;
    }
}

// ------------------------------------------------------------------- refusals -------------

// Runs writeDS of values to "v" of the file at path in a child; checks that the process ended
// with status 1, standard output empty, standard error matching err, and (for a variable of
// fixed-size values) its stored values unchanged.
void expectRefused(const std::string &what, const std::string &path, const Bytes &values, Slab slab,
                   const std::string &err, bool checkStored = true) {
    // The stored bytes are taken before the child runs, and the parent has closed the file again
    // by then. For strings the bytes would be pointers, which differ from one read to the next.
    const Bytes before = checkStored ? readBack(path, "v") : Bytes{};
    const ChildResult r = writeInChild(path, "v", values, slab);
    EXPECT_TRUE(r.exited) << what;
    // 1 is the status with which writeDS ends the process. writeInChild itself exits with 0, 98 or
    // 99, so a mere failure return is not mistaken for a refusal.
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(err))) << what << ": " << r.err;
    if (checkStored) {
        EXPECT_EQ(readBack(path, "v"), before) << what;
    }
}

TEST(WriteNetcdf, AFillValueOfOtherThanOneValueEndsTheProcess) {
    const Bytes prefill = bytesOf<short>({1, 2, 3});
    // The lengths on either side of the one that is accepted.
    for (size_t length : {0, 2}) {
        TempDir dir;
        const std::string path = dir.file("l.nc");
        const short two[2] = {-9, -8};
        makeOldClassicFile(path, [&](int ncid) {
            const int varid = defineVar(ncid, "v", NC_SHORT, 3, {});
            NCOK(nc_put_att_short(ncid, varid, "_FillValuX", NC_SHORT, length, two));
            // A classic file, unlike a netCDF-4 one, has to be taken out of define mode explicitly
            // before data can be written.
            NCOK(nc_enddef(ncid));
            NCOK(nc_put_var(ncid, varid, prefill.data()));
        });
        expectRefused("length " + std::to_string(length), path,
                      bytesOf<short>({-32767, -32767, -32767}), {{0, 0, 0}, {3, 0, 0}},
                      "-E- [^/ ]+:[0-9]+ Fill Value is not an array\n");
    }
}

TEST(WriteNetcdf, AFillValueOfAnUnsupportedTypeEndsTheProcessNamingIt) {
    struct Case {
        nc_type type;
        const char *typeName;
        Bytes fill, values;
    };
    const Case cases[] = {
        {NC_INT64, "int64", bytesOf<long long>(-1), bytesOf<long long>({-32767, 5})},
        {NC_UINT64, "uint64", bytesOf<unsigned long long>(1),
         bytesOf<unsigned long long>({65535, 5})},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("t.nc");
        // c.values are stored from the start, so expectRefused has known contents to compare.
        makeFile(path, [&](int ncid) { defineVar(ncid, "v", c.type, 2, c.fill, c.values); });
        expectRefused(
            c.typeName, path, c.values, {{0, 0, 0}, {2, 0, 0}},
            std::string("-E-  [^/ ]+:[0-9]+: Not supported NC type ") + c.typeName + " \n");
    }
    TempDir dir;
    const std::string path = dir.file("s.nc");
    const char *fill = "none";
    const char *strings[2] = {"a", "b"};
    makeFile(path, [&](int ncid) {
        int dimid = -1, varid = -1;
        NCOK(nc_def_dim(ncid, "n", 2, &dimid));
        NCOK(nc_def_var(ncid, "v", NC_STRING, 1, &dimid, &varid));
        // The library takes an array of string pointers, hence the address of fill for a single
        // string.
        NCOK(nc_put_att_string(ncid, varid, "_FillValue", 1, &fill));
    });
    // In memory a string variable is an array of char pointers, so the bytes passed to writeDS are
    // the two pointers and not the letters.
    Bytes pointers(sizeof strings);
    std::memcpy(pointers.data(), strings, sizeof strings);
    expectRefused("string", path, pointers, {{0, 0, 0}, {2, 0, 0}},
                  "-E-  [^/ ]+:[0-9]+: Not supported NC type string \n", false);
    // a user-defined type is refused alike, by its own name
    const std::string enumPath = dir.file("e.nc");
    makeFile(enumPath, [&](int ncid) {
        nc_type colour = NC_NAT;
        const signed char red = 1;
        int dimid = -1, varid = -1;
        // The type and its member are defined before the variable and the attribute that use them.
        // The base type is NC_BYTE, whose own fill values are accepted, so the refusal must come
        // from the enum type itself.
        NCOK(nc_def_enum(ncid, NC_BYTE, "colour", &colour));
        NCOK(nc_insert_enum(ncid, colour, "red", &red));
        NCOK(nc_def_dim(ncid, "n", 2, &dimid));
        NCOK(nc_def_var(ncid, "v", colour, 1, &dimid, &varid));
        NCOK(nc_put_att(ncid, varid, "_FillValue", colour, 1, &red));
    });
    // One byte per element, so Bytes{1, 1} is two elements with the value "red".
    expectRefused("enum", enumPath, Bytes{1, 1}, {{0, 0, 0}, {2, 0, 0}},
                  "-E-  [^/ ]+:[0-9]+: Not supported NC type colour \n", false);
}

TEST(WriteNetcdf, AByteCountBeyondTheHeapIsTheAllocationFailure) {
    // 2147483647, the largest value that a single count can take.
    constexpr int32_t kMax = INT32_MAX;
    struct Case {
        const char *name;
        nc_type type;
        Bytes fill;
        Slab slab;
        bool smallWriteFirst;  // the buffer exists already and has to grow
        // For both overflows this is 2^63 - 1, a limit and not a product. The other two cases show
        // the true size, 2147483647 * 2147483647 = 4611686014132420609 elements of one byte.
        const char *bytes;     // as the message shows them
    };
    const Case cases[] = {
        // (2^31 - 1)^3 elements: the element count itself overflows 64 bits
        {"element count overflows",
         NC_DOUBLE,
         bytesOf<double>(0),
         {{0, 0, 0}, {kMax, kMax, kMax}},
         false,
         "9223372036854775807"},
        // the count fits, times 8 bytes it does not
        {"byte count overflows",
         NC_DOUBLE,
         bytesOf<double>(0),
         {{0, 0, 0}, {kMax, kMax, 4}},
         false,
         "9223372036854775807"},
        // fits in 64 bits, but no heap holds it
        {"first allocation fails",
         NC_BYTE,
         bytesOf<signed char>(0),
         {{0, 0, 0}, {kMax, kMax, 0}},
         false,
         "4611686014132420609"},
        {"growing fails",
         NC_BYTE,
         bytesOf<signed char>(0),
         {{0, 0, 0}, {kMax, kMax, 1}},
         true,
         "4611686014132420609"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("a.nc");
        // The variable has only 4 elements, so the slabs also exceed its bounds. The expected
        // message shows that the allocation comes before the library's bounds check.
        makeFile(path, [&](int ncid) { defineVar(ncid, "v", c.type, 4, c.fill); });
        const ChildResult r = runInChild([&] {
            int ncid = -1;
            if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) {
                std::exit(99);
            }
            // Four elements are all the small first write needs. The oversized call has to end at
            // its allocation, before it copies elements that are not there.
            const double values[4] = {};
            if (c.smallWriteFirst) {
                writeDS(ncHandle(ncid), "v", values, 0, 0, 0, 4, 0, 0);
            }
            writeDS(ncHandle(ncid), "v", values, c.slab.start[0], c.slab.start[1], c.slab.start[2],
                    c.slab.count[0], c.slab.count[1], c.slab.count[2]);
            // If writeDS came back, this line would reach standard output, which is checked to be
            // empty.
            std::printf("returned\n");
        });
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // (AddressSanitizer notes the refused request on a line of its own first.)
        EXPECT_TRUE(std::regex_match(
            r.err, std::regex(std::string("(==[0-9]+==WARNING: AddressSanitizer failed to allocate "
                                          "0x[0-9a-f]+ bytes\n)?"
                                          "-E- [^/ ]+:[0-9]+ Unable to allocate ") +
                              c.bytes + " bytes for variable v \n")))
            << c.name << ": " << r.err;
    }
}

// ------------------------------------------------------------ reading, and failures -------

TEST(ReadNetcdf, ReadsTheSlabInTheStoredTypeAndNeverReadsTheFourthArgument) {
    TempDir dir;
    const std::string path = dir.file("r.nc");
    std::vector<float> grid(4 * 5);
    for (size_t i = 0; i < grid.size(); ++i) {
        // All 20 values differ, so an element from the wrong row or column is noticed.
        grid[i] = static_cast<float>(i) + 0.5f;
    }
    const short line[3] = {-32767, 1, 2};
    makeFile(path, [&](int ncid) {
        int dims[2], grid2d = -1, line1d = -1;
        NCOK(nc_def_dim(ncid, "y", 4, &dims[0]));
        NCOK(nc_def_dim(ncid, "x", 5, &dims[1]));
        NCOK(nc_def_var(ncid, "grid", NC_FLOAT, 2, dims, &grid2d));
        // "line" shares the dimension of length 4, but only its first 3 elements are written below
        // and read later.
        NCOK(nc_def_var(ncid, "line", NC_SHORT, 1, &dims[0], &line1d));
        const short fill = -1;  // reading replaces nothing
        NCOK(nc_put_att_short(ncid, line1d, "_FillValue", NC_SHORT, 1, &fill));
        NCOK(nc_put_var_float(ncid, grid2d, grid.data()));
        const size_t start = 0, count = 3;
        NCOK(nc_put_vara_short(ncid, line1d, &start, &count, line));
    });
    int ncid = -1;
    // The reads run in the test process itself, since they are expected to succeed and to return.
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    const dsHandle h = ncHandle(ncid);

    // Two rows of three columns from row 1, column 2 of the 4 x 5 grid: the first value is grid[7]
    // = 7.5 and the last grid[14] = 14.5.
    const int32_t start[3] = {1, 2, 0}, count[3] = {2, 3, 0};
    // Neither these numbers nor a null pointer could serve as strides, so the same slab from both
    // shows that the argument is not used.
    const int32_t garbage[3] = {-7, 99999, -1};
    for (const int32_t *ignored : {static_cast<const int32_t *>(nullptr), garbage}) {
        float slab[6] = {};
        ASSERT_EQ(readDS(h, "grid", start, ignored, count, slab), 0);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(slab[r * 3 + c], grid[(1 + r) * 5 + 2 + c]);
            }
        }
    }
    short values[3] = {};
    const int32_t lineStart[3] = {0, 0, 0}, lineCount[3] = {3, 0, 0};
    ASSERT_EQ(readDS(h, "line", lineStart, nullptr, lineCount, values), 0);
    // The marker comes back as stored although the variable has a fill value of -1; only writing
    // replaces markers.
    EXPECT_EQ(values[0], -32767);
    EXPECT_EQ(values[2], 2);
    nc_close(ncid);
}

TEST(HyperslabNetcdf, ReadFailuresReturnAndWriteFailuresEndTheProcess) {
    TempDir dir;
    const std::string path = dir.file("f.nc");
    makeFile(path, [&](int ncid) {
        // "v" has a fill value, so its writes are staged. "plain" has none, so its values go to
        // the library without that step, and both ways of failing are covered.
        defineVar(ncid, "v", NC_SHORT, 3, bytesOf<short>(-1));
        defineVar(ncid, "plain", NC_SHORT, 3, {});
    });
    struct Case {
        const char *name;
        int mode;  // nc_open mode of the child
        std::function<int32_t(dsHandle)> call;
        int exitStatus;
        std::string out;  // pattern of standard output
    };
    const int32_t start[3] = {0, 0, 0}, count[3] = {3, 0, 0}, beyond[3] = {7, 0, 0};
    // The middle value is the marker, so the staged write has something to replace before the
    // library refuses the slab.
    short data[3] = {1, -32767, 3};
    // These messages are expected on standard output, unlike those for a bad fill value or a
    // failed allocation, which go to standard error.
    const std::string message = "-E- [^/ ]+ [0-9]+: ";
    const Case cases[] = {
        {"readDS of a missing name", NC_NOWRITE,
         [&](dsHandle h) { return readDS(h, "nosuch", start, nullptr, count, data); }, 0,
         message + "NetCDF: Variable not found for nosuch\nreturned -49\n"},
        {"readDS beyond the variable", NC_NOWRITE,
         [&](dsHandle h) { return readDS(h, "v", beyond, nullptr, count, data); }, 0,
         message + "NetCDF: Index exceeds dimension bound for v\nreturned -40\n"},
        {"writeDS of a missing name", NC_WRITE,
         [&](dsHandle h) { return writeDS(h, "nosuch", data, 0, 0, 0, 3, 0, 0); }, 1,
         message + "NetCDF: Variable not found for nosuch\n"},
        {"writeDS beyond the variable, staged", NC_WRITE,
         [&](dsHandle h) { return writeDS(h, "v", data, 7, 0, 0, 3, 0, 0); }, 1,
         message + "NetCDF: Index exceeds dimension bound for v\n"},
        {"writeDS to a read-only file, unstaged", NC_NOWRITE,
         [&](dsHandle h) { return writeDS(h, "plain", data, 0, 0, 0, 3, 0, 0); }, 1,
         message + "NetCDF: [^\n]+ for plain\n"},
    };
    for (const Case &c : cases) {
        const ChildResult r = runInChild([&] {
            int ncid = -1;
            if (nc_open(path.c_str(), c.mode, &ncid) != NC_NOERR) {
                std::exit(99);
            }
            const int32_t status = c.call(ncHandle(ncid));
            // Printed only when the call returns, so the patterns of the write cases, which lack
            // this line, show that the process ended inside writeDS.
            std::printf("returned %d\n", status);
            nc_close(ncid);
        });
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, c.exitStatus) << c.name;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.name << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(HyperslabNetcdf, UnknownFormatCodeEndsTheProcess) {
    const int32_t start[3] = {0, 0, 0}, count[3] = {1, 0, 0};
    short data[1] = {0};
    // Format codes 2 and -1 match neither library. The ids in the handles were never opened, so
    // the code has to be rejected before they are used.
    const std::function<void()> calls[] = {
        [&] {
            readDS(dsHandle{1, -1, 2, 0}, "v", start, nullptr, count, data);
        },
        [&] {
            writeDS(dsHandle{1, -1, -1, 0}, "v", data, 0, 0, 0, 1, 0, 0);
        },
    };
    for (const auto &call : calls) {
        const ChildResult r = runInChild(call);
        kmtest::expectFftypeFailure(r);
        // Nothing may appear on standard error, which also rules out a message from the library
        // about the made-up ids.
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
