// The Level-2 granule of the benchmarks (the scene bench_granule.cpp makes): 2030 lines of
// 1354 pixels, 12 products of packed shorts (scale_factor 0.0001, add_offset 1.5) with
// "_FillValue" -32767, chunks of 256 whole lines, shuffle and deflate; and the ways to write
// it, through netCDF-C and through the library, and a scratch directory for the files.
#pragma once

#include <netcdf.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kelmora.h"

namespace scene {

constexpr size_t kLines = 2030;
constexpr size_t kPixels = 1354;
constexpr int kProducts = 12;
constexpr size_t kChunkLines = 256;
constexpr short kFill = -32767;  // the products' fill value; the packers' marker is the same code
constexpr double kScale = 0.0001, kOffset = 1.5;

inline void check(int status, const char *what) {
    if (status != NC_NOERR) {
        std::fprintf(stderr, "%s: %s\n", what, nc_strerror(status));
        std::exit(1);
    }
}

// The packed codes of every product: smooth fields with a few bits of noise, and missing
// values (the marker) in coherent patches, as clouds leave them.
inline const std::vector<std::vector<short>> &codes() {
    static const std::vector<std::vector<short>> all = [] {
        std::vector<std::vector<short>> products(kProducts);
        uint32_t state = 2463534242u;
        for (int p = 0; p < kProducts; ++p) {
            auto &v = products[static_cast<size_t>(p)];
            v.resize(kLines * kPixels);
            for (size_t l = 0; l < kLines; ++l) {
                for (size_t x = 0; x < kPixels; ++x) {
                    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                    const double field = std::sin(0.004 * static_cast<double>(l) + p) *
                                             std::cos(0.003 * static_cast<double>(x) - p) +
                                         0.3 * std::sin(0.05 * static_cast<double>(l + x));
                    const double cloud = std::sin(0.011 * static_cast<double>(l) + 0.7 * p) +
                                         std::sin(0.013 * static_cast<double>(x) + 0.3 * p);
                    const int noise = static_cast<int>(state % 64) - 32;
                    v[l * kPixels + x] =
                        cloud > 1.6 ? kFill : static_cast<short>(field * 12000 + noise);
                }
            }
        }
        return products;
    }();
    return all;
}

inline std::string productName(int p) { return "product_" + std::to_string(p); }

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class Scratch {
  public:
    explicit Scratch(const char *prefix) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string file(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// The granule's dimensions and products in a new file (deflate 0: chunked, not deflated).
inline void defineGranule(int ncid, int deflate) {
    int dims[2];
    check(nc_def_dim(ncid, "number_of_lines", kLines, &dims[0]), "nc_def_dim");
    check(nc_def_dim(ncid, "pixels_per_line", kPixels, &dims[1]), "nc_def_dim");
    for (int p = 0; p < kProducts; ++p) {
        int varid = -1;
        check(nc_def_var(ncid, productName(p).c_str(), NC_SHORT, 2, dims, &varid), "nc_def_var");
        const size_t chunk[2] = {kChunkLines, kPixels};
        check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunk), "nc_def_var_chunking");
        if (deflate > 0) {
            check(nc_def_var_deflate(ncid, varid, 1, 1, deflate), "nc_def_var_deflate");
        }
        check(nc_put_att_short(ncid, varid, "_FillValue", NC_SHORT, 1, &kFill), "_FillValue");
        const float scale = static_cast<float>(kScale), offset = static_cast<float>(kOffset);
        check(nc_put_att_float(ncid, varid, "scale_factor", NC_FLOAT, 1, &scale), "scale");
        check(nc_put_att_float(ncid, varid, "add_offset", NC_FLOAT, 1, &offset), "offset");
    }
}

// netCDF-C alone, line by line and product by product; the fill value is the marker, so the
// codes are already what the file holds.
inline void writeNetcdf(const std::string &path, int deflate) {
    int ncid = -1;
    check(nc_create(path.c_str(), NC_NETCDF4, &ncid), "nc_create");
    defineGranule(ncid, deflate);
    check(nc_enddef(ncid), "nc_enddef");
    for (size_t l = 0; l < kLines; ++l) {
        for (int p = 0; p < kProducts; ++p) {
            const size_t start[2] = {l, 0}, count[2] = {1, kPixels};
            check(nc_put_vara_short(ncid, p, start, count,
                                    codes()[static_cast<size_t>(p)].data() + l * kPixels),
                  "nc_put_vara_short");
        }
    }
    check(nc_close(ncid), "nc_close");
}

// The products' packing: short codes with the scene's scale and offset.
inline productInfo packing() {
    static char shortType[] = "short";
    productInfo info{};
    info.dataType = shortType;
    info.scaleFactor = kScale;
    info.addOffset = kOffset;
    return info;
}

// The products' geophysical values: the codes unpacked, missing pixels -32767.0.
inline const std::vector<std::vector<float>> &floats() {
    static const std::vector<std::vector<float>> all = [] {
        std::vector<std::vector<float>> products;
        for (const auto &c : codes()) {
            std::vector<float> v(c.size());
            for (size_t i = 0; i < c.size(); ++i) {
                v[i] = c[i] == kFill ? -32767.0f
                                     : static_cast<float>(c[i]) * static_cast<float>(kScale) +
                                           static_cast<float>(kOffset);
            }
            products.push_back(std::move(v));
        }
        return products;
    }();
    return all;
}

// The library, line by line with the thread setting in force: the codes with writeDS, or
// (scaled) the floats with writeScaledDS.
inline void writeLibrary(const std::string &path, int deflate, bool scaled = false) {
    const productInfo info = packing();
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, deflate);
    if (h.fid < 0) {
        std::exit(1);
    }
    defineGranule(h.fid, deflate);
    std::vector<std::string> names;
    for (int p = 0; p < kProducts; ++p) {
        names.push_back(productName(p));
    }
    for (size_t l = 0; l < kLines; ++l) {
        for (int p = 0; p < kProducts; ++p) {
            const char *name = names[static_cast<size_t>(p)].c_str();
            const auto line = static_cast<int32_t>(l), pixels = static_cast<int32_t>(kPixels);
            if (scaled) {
                writeScaledDS(h, name, floats()[static_cast<size_t>(p)].data() + l * kPixels, &info,
                              line, 0, 0, 1, pixels, 0);
            } else {
                writeDS(h, name, codes()[static_cast<size_t>(p)].data() + l * kPixels, line, 0, 0,
                        1, pixels, 0);
            }
        }
    }
    endDS(h);
}

}  // namespace scene
