// Packing and unpacking: type codes, the codes of the packers at their edges, strides,
// scale_sds and unscale_sds with their messages.  (Buffers: test_packing_buffers.cpp.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"
#include "test_packing_support.h"

namespace {

using kmtest::codesAt;
using kmtest::pack;
using kmtest::Packer;
using kmtest::packerName;
using kmtest::packRaw;
using kmtest::product;
using kmtest::runInChild;

// The packers must treat NaN like the missing-value marker -32767. The tables below use it with
// both signs, so a check of one bit pattern would not do.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- getDataTypeInt ---------

TEST(GetDataTypeInt, MapsEveryStorageTypeName) {
    // The integer types run from 20 to 25 in pairs of signed and unsigned, while float and double
    // lie apart at 5 and 6.
    const struct {
        const char *name;
        int16_t code;
    } cases[] = {{"byte", 20}, {"ubyte", 21}, {"short", 22}, {"ushort", 23},
                 {"int", 24},  {"uint", 25},  {"float", 5},  {"double", 6}};
    for (const auto &c : cases) {
        const productInfo info = product(c.name);
        EXPECT_EQ(getDataTypeInt(&info), c.code) << c.name;
    }
}

TEST(GetDataTypeInt, InvalidNameEndsTheProcess) {
    for (const char *name : {"Short", "short ", "shorts", "", "int32", "BYTE"}) {
        // An invalid name makes getDataTypeInt end the process, so each name gets a child of its
        // own; otherwise the first would end the test program.
        const auto r = runInChild([&] {
            const productInfo info = product(name);
            getDataTypeInt(&info);
        });
        EXPECT_TRUE(r.exited) << name;
        EXPECT_EQ(r.status, 1) << name;
        // regex_match covers the whole output, so exactly one message may appear, with a file name
        // free of directories. The tested name goes into the pattern unescaped, which works as
        // long as it holds no special regex characters.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("-E- [^/ ]+ [0-9]+: datatype " +
                                                       std::string(name) + " is not valid\n")))
            << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------- packers: codes ---------

struct PackCase {
    Packer packer;
    // The code is the rounded (value - offset) / scale: with scale 2 and offset 100, the value 105
    // gives 2.5 and so code 3.
    float scale;
    float offset;
    std::vector<std::pair<float, int32_t>> values;  // input and its code
};

// Each case runs through the contiguous path (the values repeated, so that every one of them
// lands in whole vector blocks and in the scalar tail) and through the strided path.
const std::vector<PackCase> &packCases() {
    // The rows fix these rules: halves round away from zero, results beyond the range stop at the
    // end codes, and -32767 or NaN gives the reserved code (-32767, 65535, 255 or -128), which no
    // ordinary value may reach. Thus -32768 packs to -32766 as int16. The marker is tested before
    // scaling: with scale 2 and offset 100 it would otherwise become about -16434. 0.49999997 must
    // give 0, although adding 0.5 in single precision would already round up to 1.
    static const std::vector<PackCase> cases = {
        {Packer::int16, 1, 0, {{-32767.0f, -32767}, {40000.0f, 32767},   {32767.0f, 32767},
                               {-40000.0f, -32766}, {-32766.5f, -32766}, {-32767.5f, -32766},
                               {-32768.0f, -32766}, {2.5f, 3},           {-2.5f, -3},
                               {1.4f, 1},           {1.5f, 2},           {0.5f, 1},
                               {-0.5f, -1},         {0.49999997f, 0},    {-0.49999997f, 0},
                               {32766.5f, 32767},   {32765.5f, 32766},   {-32765.5f, -32766},
                               {-32765.4f, -32765}, {kInf, 32767},       {-kInf, -32766},
                               {kNaN, -32767},      {-kNaN, -32767},     {0.0f, 0},
                               {8388609.0f, 32767}, {1e-40f, 0}}},
        {Packer::int16,
         2,
         100,
         {{104.0f, 2},
          {105.0f, 3},
          {103.0f, 2},
          {100.0f, 0},
          {99.0f, -1},
          {97.0f, -2},
          {65634.0f, 32767},
          {65633.0f, 32767},
          {65632.0f, 32766},
          {-65432.0f, -32766},
          {-65431.0f, -32766},
          {-65430.0f, -32765},
          {-32767.0f, -32767},
          {kNaN, -32767}}},
        {Packer::uint16,
         1,
         0,
         {{-32767.0f, 65535},
          {65534.0f, 65534},
          {65533.5f, 65534},
          {70000.0f, 65534},
          {65533.4f, 65533},
          {-3.0f, 0},
          {0.0f, 0},
          {0.5f, 1},
          {0.49999997f, 0},
          {32767.5f, 32768},
          {kInf, 65534},
          {-kInf, 0},
          {kNaN, 65535}}},
        {Packer::uint8,
         1,
         0,
         {{-32767.0f, 255},
          {300.0f, 254},
          {253.5f, 254},
          {253.4f, 253},
          {-3.0f, 0},
          {0.0f, 0},
          {0.5f, 1},
          {127.5f, 128},
          {kNaN, 255}}},
        {Packer::int8,
         1,
         0,
         {{-32767.0f, -128},
          {200.0f, 127},
          {126.5f, 127},
          {126.4f, 126},
          {-200.0f, -127},
          {-127.0f, -127},
          {-126.5f, -127},
          {-126.4f, -126},
          {-128.0f, -127},
          {kNaN, -128}}},
        // Scale 0: everything at or above the offset is the maximum code, below it the minimum.
        {Packer::uint8, 0, 5, {{5.0f, 254}, {5.1f, 254}, {4.9f, 0}, {-32767.0f, 255}, {kNaN, 255}}},
        {Packer::int16, 0, 5, {{5.0f, 32767}, {1e30f, 32767}, {4.9f, -32766}, {kNaN, -32767}}},
        // A negative scale puts upper (-32767) below lower (32766): at or above upper is the
        // maximum code, the rest the minimum.
        {Packer::int16,
         -1,
         0,
         {{5.0f, 32767}, {-32766.0f, 32767}, {-40000.0f, -32766}, {-32767.0f, -32767}}},
        // The missing-value marker wins over the upper test too: here it lies above upper.
        {Packer::int16, -1, -65534, {{-32767.0f, -32767}, {-32766.0f, 32767}}},
    };
    return cases;
}

std::string describe(const PackCase &c, float v) {
    char text[160];
    // Nine significant digits tell any two floats apart, so neighbours such as 0.49999997 and 0.5
    // stay distinct in a failure message.
    std::snprintf(text, sizeof text, "%s scale %g offset %g value %.9g", packerName(c.packer),
                  c.scale, c.offset, v);
    return text;
}

TEST(Packers, CodesOnTheContiguousPath) {
    for (const PackCase &c : packCases()) {
        // 7 copies: with 16-lane blocks every value sits in a block and some in the tail.
        std::vector<float> data;
        std::vector<int32_t> want;
        for (int copy = 0; copy < 7; ++copy) {
            // data and want grow in step, so that one index serves the input, the expected code
            // and the result.
            for (const auto &[v, code] : c.values) {
                data.push_back(v);
                want.push_back(code);
            }
        }
        data.push_back(c.values.front().first);  // an odd length
        want.push_back(c.values.front().second);
        const auto n = static_cast<int32_t>(data.size());
        // Start 0 and stride 1 select the contiguous path; the same table goes through the strided
        // path in the next test.
        const std::vector<int32_t> got = pack(c.packer, data, 0, n, 1, c.scale, c.offset);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(got[i], want[i]) << describe(c, data[i]) << " at " << i;
        }
    }
}

TEST(Packers, CodesOnTheStridedPath) {
    for (const PackCase &c : packCases()) {
        // Every third element of a run filled with 1e30 between the values, walked forwards and
        // backwards.
        const auto n = static_cast<int32_t>(c.values.size());
        // The values land on indices 1, 4, 7 and so on up to 3n - 2, with at least one filler on
        // either side. A wrong start or step would read 1e30, which packs to an end code instead
        // of the expected one.
        std::vector<float> data(3 * c.values.size() + 2, 1e30f);
        for (int32_t i = 0; i < n; ++i) {
            data[1 + 3 * i] = c.values[i].first;
        }
        const std::vector<int32_t> forward = pack(c.packer, data, 1, n, 3, c.scale, c.offset);
        // Starts on the last value and steps back by 3, so the results come in reverse: with n = 4
        // it reads indices 10, 7, 4, 1, and value i is found at n - 1 - i.
        const std::vector<int32_t> backward =
            pack(c.packer, data, 1 + 3 * (n - 1), n, -3, c.scale, c.offset);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(forward[i], c.values[i].second) << describe(c, c.values[i].first);
            EXPECT_EQ(backward[n - 1 - i], c.values[i].second) << describe(c, c.values[i].first);
        }
    }
}

// When v - offset overflows to an infinity, the rounded quotient lies far beyond the end codes
// (unsaturated, its conversion to an integer is undefined and wraps on x86 to a code of the
// opposite end); values beyond the thresholds never get there.
TEST(Packers, SaturateQuotientsBeyondTheEndCodes) {
    const struct {
        Packer packer;
        int32_t max;
        int32_t min;
    } cases[] = {{Packer::int8, 127, -127},
                 {Packer::uint8, 254, 0},
                 {Packer::int16, 32767, -32766},
                 {Packer::uint16, 65534, 0}};
    for (const auto &c : cases) {
        // At stride 2 the 20 elements reach index 38, which the 40 floats cover.
        for (int32_t stride : {1, 2}) {
            // 3e38 - (-3e38) overflows; upper = max * 1e35 - 3e38 is infinite, so 3e38 is in range.
            std::vector<float> data(40, 3e38f);
            EXPECT_EQ(pack(c.packer, data, 0, 20, stride, 1e35f, -3e38f),
                      std::vector<int32_t>(20, c.max))
                << packerName(c.packer) << " stride " << stride;
            // The mirror case: -3e38 - 3e38 is below the lowest finite float, and the result must
            // stop at the minimum code.
            std::fill(data.begin(), data.end(), -3e38f);
            const std::vector<int32_t> low = pack(c.packer, data, 0, 20, stride, 1e35f, 3e38f);
            EXPECT_EQ(low, std::vector<int32_t>(20, c.min))
                << packerName(c.packer) << " stride " << stride;
        }
    }
}

// ---------------------------------------------------------------- packers: runs ----------

TEST(Packers, NegativeAndZeroStrides) {
    // With scale 1 and offset 0 these small values are their own codes in all four types, so the
    // results show directly which elements were read.
    const std::vector<float> data = {10, 11, 12, 13, 14, 15, 16};
    for (Packer k : {Packer::int8, Packer::uint8, Packer::int16, Packer::uint16}) {
        // From index 5 in steps of -2 the call reads indices 5, 3 and 1. A start index always
        // names the first element read, not the lowest one.
        EXPECT_EQ(pack(k, data, 5, 3, -2, 1, 0), (std::vector<int32_t>{15, 13, 11}))
            << packerName(k);
        // Stride 0 is valid and repeats the element at the start index, here data[2], for the
        // whole count.
        EXPECT_EQ(pack(k, data, 2, 4, 0, 1, 0), (std::vector<int32_t>{12, 12, 12, 12}))
            << packerName(k);
        // Reads indices 2, 4 and 6, the last being the final element of the data.
        EXPECT_EQ(pack(k, data, 2, 3, 2, 1, 0), (std::vector<int32_t>{12, 14, 16}))
            << packerName(k);
        EXPECT_EQ(pack(k, data, 3, 4, 1, 1, 0), (std::vector<int32_t>{13, 14, 15, 16}))
            << packerName(k);
    }
}

// ---------------------------------------------------------------- scale_sds --------------

TEST(ScaleSds, PacksWithTheProductsTypeAndSinglePrecisionCoefficients) {
    std::vector<float> data;
    for (int i = -700; i <= 700; ++i) {
        // Steps of 0.05 are half the scale of 0.1, so every other input falls near a rounding tie,
        // where the precision of the coefficients decides the code. The range of -35 to 35 also
        // goes beyond what the 8-bit types hold: (35 - 0.3) / 0.1 is 347.
        data.push_back(static_cast<float>(i) * 0.05f);
    }
    data.push_back(-32767.0f);
    const auto n = static_cast<int32_t>(data.size());
    for (const auto &[name, k] : {std::pair{"byte", Packer::int8},
                                  {"ubyte", Packer::uint8},
                                  {"short", Packer::int16},
                                  {"ushort", Packer::uint16}}) {
        // productInfo gets the coefficients as doubles, while the expected codes below come from
        // 0.1f and 0.3f; they agree only if scale_sds narrows the coefficients before it computes.
        const productInfo info = product(name, 0.1, 0.3);
        const std::vector<int32_t> got = codesAt(k, scale_sds(data.data(), &info, n), n);
        EXPECT_EQ(got, pack(k, data, 0, n, 1, 0.1f, 0.3f)) << name;
    }
    // 0.35f / 0.1f is 3.5 in single precision (code 4), 3.49999994 with the doubles.
    const productInfo info = product("short", 0.1, 0.0);
    float v = 0.35f;
    EXPECT_EQ(*static_cast<const int16_t *>(scale_sds(&v, &info, 1)), 4);
}

TEST(ScaleSds, WarnsAndReturnsDataForTypesItDoesNotPack) {
    // These are valid type names that cannot be packed, so the process goes on and a warning
    // appears on stderr, unlike the -E- messages on stdout. Only float has a text of its own; the
    // other three share one.
    const struct {
        const char *type;
        std::string message;
    } cases[] = {
        {"float",
         "-W- [^/ ]+ Line [0-9]+: Stubbornly refusing to scale floating point data: \n\tchlor_a\n"},
        {"double", "-W- [^/ ]+ Line [0-9]+: Unknown data type double\\.\n"},
        {"int", "-W- [^/ ]+ Line [0-9]+: Unknown data type int\\.\n"},
        {"uint", "-W- [^/ ]+ Line [0-9]+: Unknown data type uint\\.\n"},
    };
    for (const auto &c : cases) {
        const auto r = runInChild([&] {
            float data[3] = {1, 2, 3};
            const productInfo info = product(c.type);
            // Checks inside the child do not reach the parent's test result, so a wrong pointer or
            // a changed element is passed on as exit status 2. The caller must get its own array
            // back untouched.
            if (scale_sds(data, &info, 3) != data || data[1] != 2) {
                std::exit(2);
            }
        });
        EXPECT_EQ(r.status, 0) << c.type;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.message))) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ScaleSds, InvalidTypeEndsTheProcess) {
    const auto r = runInChild([] {
        float data[1] = {1};
        // Differs from the valid "float" only in its capital letter, and must end the process
        // instead of producing the warning for float.
        const productInfo info = product("Float");
        scale_sds(data, &info, 1);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("-E- [^/ ]+ [0-9]+: datatype Float is not valid\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------- unscale_sds ------------

std::vector<float> unscale(const void *data, const char *type, double scale, double offset,
                           int32_t start, int32_t count, int32_t stride) {
    const productInfo info = product(type, scale, offset);
    const float *f = unscale_sds(data, &info, start, count, stride);
    // The floats are copied into a vector, so a test can hold results of several calls without
    // depending on the buffer that unscale_sds returned.
    return std::vector<float>(f, f + count);
}

TEST(UnscaleSds, ConvertsEveryStoredTypeLikeAnyOtherValue) {
    // Unpacking gives the missing-value code no special treatment: -32767 * 0.5 + 10 is -16373.5,
    // not the marker -32767. The same holds for 65535, -128 and 255 below.
    const int16_t shorts[] = {-32767, 0, 32767, -2};
    EXPECT_EQ(unscale(shorts, "short", 0.5, 10, 0, 4, 1),
              (std::vector<float>{-16373.5f, 10.0f, 16393.5f, 9.0f}));
    const uint16_t ushorts[] = {65534, 65535, 0};
    EXPECT_EQ(unscale(ushorts, "ushort", 2, 100, 0, 3, 1),
              (std::vector<float>{131168.0f, 131170.0f, 100.0f}));
    const int8_t bytes[] = {-127, -128};
    EXPECT_EQ(unscale(bytes, "byte", 1, 0, 0, 2, 1), (std::vector<float>{-127.0f, -128.0f}));
    const uint8_t ubytes[] = {255, 128};
    EXPECT_EQ(unscale(ubytes, "ubyte", 1, 0, 0, 2, 1), (std::vector<float>{255.0f, 128.0f}));
    const float floats[] = {-32767.0f, 1.5f, -0.25f};
    EXPECT_EQ(unscale(floats, "float", 1, 0, 0, 3, 1),
              (std::vector<float>{-32767.0f, 1.5f, -0.25f}));
    // Stored floats are scaled as well, although scale_sds refuses to pack them: -32767 * 2 is
    // -65534.
    EXPECT_EQ(unscale(floats, "float", 2, 0, 0, 3, 1),
              (std::vector<float>{-65534.0f, 3.0f, -0.5f}));
}

TEST(UnscaleSds, ComputesInDoublePrecision) {
    // 9 * 0.1 is 0.9 rounded once to single precision; 9 * 0.1f in single precision would be
    // the next float above.
    std::vector<int16_t> nines(40, 9);
    const std::vector<float> got = unscale(nines.data(), "short", 0.1, 0, 0, 40, 1);
    EXPECT_EQ(got, std::vector<float>(40, 0.9f));
    // Guards the premise of this test: if both computations gave the same float, the checks around
    // it could not tell double from single precision.
    EXPECT_NE(9.0f * 0.1f, 0.9f);
    // Five elements at stride 3 reach index 12 and take the strided path, which must round in the
    // same way.
    const std::vector<float> strided = unscale(nines.data(), "short", 0.1, 0, 0, 5, 3);
    EXPECT_EQ(strided, std::vector<float>(5, 0.9f));
}

TEST(UnscaleSds, StartAndStride) {
    const int16_t stored[] = {10, 20, 30, 40, 50, 60};
    // Reads 20, 40 and 60 from indices 1, 3 and 5; 20 * 0.5 + 1 is 11.
    EXPECT_EQ(unscale(stored, "short", 0.5, 1, 1, 3, 2), (std::vector<float>{11, 21, 31}));
    // Starting at the last index with stride -1 returns the whole array in reverse, from 60 * 0.5
    // + 1 = 31 down to 6.
    EXPECT_EQ(unscale(stored, "short", 0.5, 1, 5, 6, -1),
              (std::vector<float>{31, 26, 21, 16, 11, 6}));
    // Stride 0 repeats the stored 30, which unpacks to 16.
    EXPECT_EQ(unscale(stored, "short", 0.5, 1, 2, 3, 0), (std::vector<float>{16, 16, 16}));
    const uint8_t ubytes[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(unscale(ubytes, "ubyte", 1, 0, 4, 3, -2), (std::vector<float>{5, 3, 1}));
}

// Every stored code of every integer type, contiguous and strided, against the arithmetic
// written out: a double multiply, a double add, one rounding to single precision.
template <class Stored>
void checkAllCodes(const char *type) {
    std::vector<Stored> stored;
    // The counter is wider than the stored type because the loop ends only when it exceeds the
    // maximum; a counter of type Stored would wrap round and run for ever.
    for (int64_t c = std::numeric_limits<Stored>::min(); c <= std::numeric_limits<Stored>::max();
         ++c) {
        stored.push_back(static_cast<Stored>(c));
    }
    const auto n = static_cast<int32_t>(stored.size());
    // Besides common coefficients the pairs reach extremes: beside the offset 1e35 the product is
    // lost in rounding, and with scale 3e35 the 16-bit codes go far beyond the float range (32767
    // * 3e35 is about 1e40).
    const struct {
        double scale;
        double offset;
    } pairs[] = {{1, 0},       {0.1, 0},       {0.5, 10}, {0.005, -3.7},
                 {1e-7, 1e-3}, {2.5e-3, 1e35}, {3e35, 0}};
    for (const auto &p : pairs) {
        for (int32_t stride : {1, 2, -1}) {
            // Stride 2 fits only half as many elements, those at even indices; strides 1 and -1
            // visit every code, the latter from the last element back to the first.
            const int32_t count = stride == 2 ? n / 2 : n;
            const int32_t start = stride < 0 ? n - 1 : 0;
            const std::vector<float> got =
                unscale(stored.data(), type, p.scale, p.offset, start, count, stride);
            int mismatches = 0;
            // Stops after five mismatches for one pair and stride, so that a general error does
            // not print up to 65536 failures.
            for (int32_t i = 0; i < count && mismatches < 5; ++i) {
                const Stored v = stored[start + i * stride];
                const double product = static_cast<double>(v) * p.scale;
                const double sum = product + p.offset;
                const float want = static_cast<float>(sum);
                // Comparing the bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
                if (std::memcmp(&got[i], &want, sizeof want) != 0) {
                    ++mismatches;
                    // The unary plus before v promotes the 8-bit types to int, so that a number is
                    // printed and not a character.
                    ADD_FAILURE() << type << " scale " << p.scale << " offset " << p.offset
                                  << " stride " << stride << " stored " << +v << ": got " << got[i]
                                  << " want " << want;
                }
            }
        }
    }
}

TEST(UnscaleSds, EveryCodeOfEveryIntegerType) {
    // The template type and the name must describe the same storage: unscale_sds receives a bare
    // pointer and learns the element type from the name alone.
    checkAllCodes<int8_t>("byte");
    checkAllCodes<uint8_t>("ubyte");
    checkAllCodes<int16_t>("short");
    checkAllCodes<uint16_t>("ushort");
}

TEST(UnscaleSds, InvalidTypeEndsTheProcess) {
    const auto r = runInChild([] {
        const int16_t v = 1;
        // The data are a proper int16_t, but "int16" is not one of the accepted names; "short" is
        // the one for this type.
        const productInfo info = product("int16");
        unscale_sds(&v, &info, 0, 1, 1);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("-E- [^/ ]+ [0-9]+: datatype int16 is not valid\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
