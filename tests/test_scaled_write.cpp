// writeScaledDS: a granule's products written from floats store exactly what scale_sds and
// writeDS store, in both formats and at every thread count, for every way of cutting the
// writes (line by line, blocks across band edges, partial widths, lines rewritten, codes and
// floats mixed in one band), also read back while lines are still pending; its failures are
// writeDS's and scale_sds's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;
using Bytes = std::vector<unsigned char>;

constexpr int kLines = 600, kPixels = 300;

// Restores the thread setting a test changed.
struct ThreadSetting {
    explicit ThreadSetting(int32_t n) : previous(kelmoraSetThreads(n)) {}
    ~ThreadSetting() { kelmoraSetThreads(previous); }
    int32_t previous;
};

// Pixel (l, x) of a product whose valid codes span lo .. hi geophysically: a ramp beyond both
// ends (saturated codes), missing values (-32767.0) and NaN among them.
float pixel(int l, int x, float lo, float hi, int seed) {
    if ((l * 7 + x + seed) % 11 == 0) {
        return -32767.0f;
    }
    if ((l + x * 3 + seed) % 17 == 0) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const float t = static_cast<float>((l * 31 + x * 7 + seed * 13) % 1000) / 999.0f;
    return lo - 0.1f * (hi - lo) + t * 1.2f * (hi - lo);
}

// One write of a case: lines [first, first + lines), columns [from, from + width) (width 0:
// every column), as floats (writeScaledDS) or as codes the test packs (scale_sds, writeDS).
struct Cut {
    int first, lines, from, width, seed;
    bool codes;
};

std::vector<Cut> cuts() {
    std::vector<Cut> c;
    for (int l = 0; l < 300; ++l) {
        c.push_back({l, 1, 0, 0, 1, false});
    }
    for (int l = 300; l < kLines; l += 7) {
        c.push_back({l, std::min(7, kLines - l), 0, 0, 2, false});
    }
    c.push_back({5, 1, 10, 40, 3, false});     // part of a stored line
    c.push_back({310, 1, 0, 0, 4, true});      // codes in a band of floats
    c.push_back({250, 20, 0, 0, 5, false});    // across a band edge, rewritten
    c.push_back({599, 1, 250, 50, 6, false});  // the last line, in part
    return c;
}

struct Product {
    const char *name;
    float lo, hi;
};

const Product kProducts[] = {
    {"surface_temperature", -2.0f, 45.0f},       // short
    {"aerosol_optical_thickness", 0.0f, 5.0f},   // ushort
    {"cloud_fraction", 0.0f, 1.0f},              // ubyte
    {"angstrom_exponent", -0.5f, 2.5f},          // byte
    {"chlorophyll_concentration", 0.01f, 50.0f}  // float: not packed
};

// Creates the product in a new granule of format ff.
dsHandle createGranule(const std::string &path, int32_t ff, const char *product) {
    dsHandle h = startDS(path.c_str(), ff, ACCESS_CREATE, 5);
    const char ncNames[3][80] = {"number_of_lines", "pixels_per_line", ""};
    const char hdfNames[3][80] = {"Number of Scan Lines", "Pixels per Scan Line", ""};
    const int32_t sizes[3] = {kLines, kPixels, 0};
    if (ff == FF_NCDF4) {
        EXPECT_EQ(defineDimDS(h, "number_of_lines", kLines), 0);
        EXPECT_EQ(defineDimDS(h, "pixels_per_line", kPixels), 0);
    }
    EXPECT_EQ(createDS(h, 0, product, sizes, ff == FF_NCDF4 ? ncNames : hdfNames), 0);
    return h;
}

// Applies every cut, the floats written with write (writeScaledDS, or scale_sds + writeDS).
void applyCuts(const dsHandle &h, const Product &p, productInfo *info, bool scaled) {
    for (const Cut &c : cuts()) {
        const int width = c.width == 0 ? kPixels : c.width;
        std::vector<float> values;
        for (int l = c.first; l < c.first + c.lines; ++l) {
            for (int x = c.from; x < c.from + width; ++x) {
                values.push_back(pixel(l, x, p.lo, p.hi, c.seed));
            }
        }
        const int32_t n = static_cast<int32_t>(values.size());
        if (scaled && !c.codes) {
            ASSERT_EQ(writeScaledDS(h, p.name, values.data(), info, c.first, c.from, 0, c.lines,
                                    width, 0),
                      0);
        } else {
            void *codes = scale_sds(values.data(), info, n);
            ASSERT_EQ(writeDS(h, p.name, codes, c.first, c.from, 0, c.lines, width, 0), 0);
        }
    }
}

Bytes readAll(const dsHandle &h, const char *name) {
    int32_t type = 0;
    EXPECT_EQ(getTypeDS(h, name, &type), 0);
    Bytes all(static_cast<size_t>(kLines) * kPixels * 8);
    const int32_t start[3] = {0, 0, 0}, count[3] = {kLines, kPixels, 0};
    EXPECT_EQ(readDS(h, name, start, nullptr, count, all.data()), 0);
    return all;
}

TEST(WriteScaledDs, StoresWhatScaleSdsAndWriteDsStore) {
    TempDir dir;
    productInfo *info = allocateProductInfo();
    for (const Product &p : kProducts) {
        ASSERT_NE(findProductInfo(p.name, 0, info), 0) << p.name;
        for (const int32_t ff : {FF_HDF4, FF_NCDF4}) {
            const std::string ext = ff == FF_HDF4 ? ".hdf" : ".nc";
            const std::string reference = dir.file(std::string(p.name) + ".ref" + ext);
            {
                const ThreadSetting direct(0);
                const dsHandle h = createGranule(reference, ff, p.name);
                applyCuts(h, p, info, false);
                ASSERT_EQ(endDS(h), 0);
            }
            const dsHandle r = openDS(reference.c_str());
            const Bytes expected = readAll(r, p.name);
            endDS(r);
            for (const int32_t threads : {0, 1, 8}) {
                SCOPED_TRACE(std::string(p.name) + ext + ", threads " + std::to_string(threads));
                const ThreadSetting setting(threads);
                const std::string path = dir.file(std::string(p.name) + ".scaled" + ext);
                const dsHandle h = createGranule(path, ff, p.name);
                applyCuts(h, p, info, true);
                EXPECT_EQ(readAll(h, p.name), expected) << "read with lines pending";
                ASSERT_EQ(endDS(h), 0);
                const dsHandle back = openDS(path.c_str());
                EXPECT_EQ(readAll(back, p.name), expected) << "the file";
                endDS(back);
            }
        }
    }
    std::free(info);
}

// Failures come from writeDS (an unknown dataset, a slab that does not fit) and from scale_sds
// (a type name it does not know), with their messages and statuses, at every thread count.
TEST(WriteScaledDs, FailsAsScaleSdsAndWriteDsFail) {
    TempDir dir;
    productInfo *info = allocateProductInfo();
    ASSERT_NE(findProductInfo("surface_temperature", 0, info), 0);
    const std::vector<float> line(kPixels, 10.0f);
    struct Case {
        const char *label;
        std::function<int32_t(const dsHandle &, const productInfo *)> call;
    };
    const Case cases[] = {
        {"an unknown dataset",
         [&](const dsHandle &h, const productInfo *i) {
             return writeScaledDS(h, "nosuch", line.data(), i, 0, 0, 0, 1, kPixels, 0);
         }},
        {"a slab past the end",
         [&](const dsHandle &h, const productInfo *i) {
             return writeScaledDS(h, "surface_temperature", line.data(), i, kLines, 0, 0, 1,
                                  kPixels, 0);
         }},
    };
    auto pairOf = [&](const Case &c, int32_t ff, bool scaled, int32_t threads) {
        return runInChild([&] {
            kelmoraSetThreads(threads);
            const std::string path = dir.file(ff == FF_HDF4 ? "f.hdf" : "f.nc");
            const dsHandle h = createGranule(path, ff, "surface_temperature");
            if (scaled) {
                std::printf("returned %d\n", c.call(h, info));
            } else {
                void *codes = scale_sds(const_cast<float *>(line.data()), info, kPixels);
                const char *name = std::strcmp(c.label, "an unknown dataset") == 0
                                       ? "nosuch"
                                       : "surface_temperature";
                const int32_t first = name[0] == 'n' ? 0 : kLines;
                std::printf("returned %d\n", writeDS(h, name, codes, first, 0, 0, 1, kPixels, 0));
            }
        });
    };
    for (const Case &c : cases) {
        for (const int32_t ff : {FF_HDF4, FF_NCDF4}) {
            const ChildResult expected = pairOf(c, ff, false, 0);
            for (const int32_t threads : {0, 4}) {
                const ChildResult got = pairOf(c, ff, true, threads);
                EXPECT_EQ(got.status, expected.status) << c.label << ff << threads;
                EXPECT_EQ(std::regex_replace(got.out, std::regex(" [0-9]+:"), " N:"),
                          std::regex_replace(expected.out, std::regex(" [0-9]+:"), " N:"))
                    << c.label << ff << threads;
            }
        }
    }
    // A type name the packers do not know ends the process as scale_sds ends it.
    productInfo bad = *info;
    char badType[] = "Short";
    bad.dataType = badType;
    const ChildResult unknown = runInChild([&] {
        const dsHandle h = createGranule(dir.file("t.nc"), FF_NCDF4, "surface_temperature");
        writeScaledDS(h, "surface_temperature", line.data(), &bad, 0, 0, 0, 1, kPixels, 0);
    });
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(std::regex_match(
        unknown.out, std::regex("-E- scale_sds.cpp [0-9]+: datatype Short is not valid\n")))
        << unknown.out;
    std::free(info);
}

}  // namespace
