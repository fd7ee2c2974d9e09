// Synthetic Level-2 granules for the command's tests and benchmark: the product table that
// describes them, their values, and the granule written in either format through the
// library's public interface only.
#include "granule_maker.h"

#include <kelmora.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace kmtool {

namespace {

// The numbers are kept as text because they go into the XML table as they stand.
struct Kind {
    const char *type, *scale, *offset, *min, *max;
};
// The order is shared: i % 4 picks the entry here, the fill value in writeProductTable and the
// formula in productValue. With code = (value - offset) / scale the limits fit each type: 45.0 /
// 0.005 = 9000 for short, 3.0 / 0.0001 = 30000 for ushort, 1.0 / 0.004 = 250 for ubyte and (3.0 -
// 0.5) / 0.02 = 125 for byte.
constexpr Kind kKinds[] = {{"short", "0.005", "0.0", "-2.0", "45.0"},
                           {"ushort", "0.0001", "0.0", "0.0", "3.0"},
                           {"ubyte", "0.004", "0.0", "0.0", "1.0"},
                           {"byte", "0.02", "0.5", "-0.5", "3.0"}};

// Returns false so that a caller can report and leave in one statement.
bool fail(const std::string &what) {
    std::fprintf(stderr, "make granule: %s\n", what.c_str());
    return false;
}

bool endsWith(const std::string &s, const std::string &tail) {
    // The length test comes first because the unsigned subtraction would wrap around for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The first four products have fixed names and later ones are numbered, starting with product_04.
// The tests look datasets up by these names, so the table and the granule must both take them from
// here.
std::string productName(int i) {
    static const char *const names[] = {"surface_temperature", "aerosol_optical_thickness",
                                        "cloud_fraction", "angstrom_exponent"};
    if (i < 4) return names[i];
    char text[32];
    std::snprintf(text, sizeof text, "product_%02d", i);
    return text;
}

void writeProductTable(const std::string &path, int products) {
    std::ofstream out(path);
    out << "<productTable>\n";
    for (int i = 0; i < products; ++i) {
        // The kinds repeat after four: product 5 is a ushort like product 1 and likewise gets
        // 65535 as its fill value.
        const Kind &k = kKinds[i % 4];
        out << "  <product name=\"" << productName(i) << "\" id=\"" << i + 1 << "\">\n"
            << "    <dataType>" << k.type << "</dataType>\n"
            << "    <longName>Synthetic product " << i << "</longName>\n"
            << "    <units>" << (i % 4 == 0 ? "degree_Celsius" : "1") << "</units>\n"
            << "    <fillValue>" << (i % 4 == 1 ? "65535" : "-32767") << "</fillValue>\n"
            << "    <validMin>" << k.min << "</validMin><validMax>" << k.max << "</validMax>\n"
            << "    <scaleFactor>" << k.scale << "</scaleFactor><addOffset>" << k.offset
            << "</addOffset>\n"
            << "  </product>\n";
    }
    // The flags need an entry too, because makeGranule creates l2_flags through the table as it
    // does the packed products.
    out << "  <product name=\"l2_flags\" id=\"99\">\n"
           "    <dataType>int</dataType>\n"
           "    <longName>Level-2 Processing Flags</longName>\n"
           "    <flagValues>1,2,4,8</flagValues>\n"
           "    <flagMeanings>ATMFAIL LAND HIGLINT CLDICE</flagMeanings>\n"
           "  </product>\n"
           "</productTable>\n";
}

// The value depends on nothing but the arguments, so a test can compute it again and compare it
// with what a file holds.
float productValue(int p, int line, int pixel, unsigned seed) {
    if ((line * 131 + pixel * 7 + p + static_cast<int>(seed)) % 89 == 0) return -32767.0f;
    const float s =
        std::sin(0.05f * line + 0.3f * p + 0.01f * seed) * std::cos(0.03f * pixel + 0.1f * p);
    // s lies within -1 to 1, so the four formulas stay within 0 to 40, 0.1 to 2.9, 0.05 to 0.95
    // and -0.3 to 2.7. Each range is inside the limits in kKinds, so no value falls outside its
    // product's valid range.
    switch (p % 4) {
        case 0:
            return 20.0f + 20.0f * s;  // within -2 .. 45
        case 1:
            return 1.5f + 1.4f * s;
        case 2:
            return 0.5f + 0.45f * s;
        default:
            return 1.2f + 1.5f * s;
    }
}

// The order matters: the dimensions come before the datasets that name them, and each dataset is
// defined before its attributes and values. KELMORA_PRODUCT_TABLE must already name a table that
// holds the products, even for float granules, since findProductInfo is called for both kinds.
bool makeGranule(const std::string &path, const GranuleSpec &spec) {
    const bool netcdf = endsWith(path, ".nc");
    const int32_t format = netcdf ? FF_NCDF4 : FF_HDF4;
    dsHandle h = startDS(path.c_str(), format, ACCESS_CREATE, netcdf ? spec.deflate : 0);
    if (h.fid == -1) return fail("cannot create " + path);
    const std::string lines = netcdf ? "number_of_lines" : "Number of Scan Lines";
    const std::string pixels = netcdf ? "pixels_per_line" : "Pixels per Scan Line";
    // Length 0 asks for an unlimited dimension, which then grows as lines are written.
    if (defineDimDS(h, lines.c_str(), spec.unlimitedLines ? 0 : spec.lines) != 0 ||
        defineDimDS(h, pixels.c_str(), spec.pixels) != 0) {
        return fail("cannot define the dimensions");
    }
    // Zero-filled, so the third name stays an empty string for these two-dimensional datasets.
    char dims[3][80] = {};
    std::strcpy(dims[0], lines.c_str());
    std::strcpy(dims[1], pixels.c_str());
    const int32_t sizes[3] = {spec.unlimitedLines ? 0 : spec.lines, spec.pixels, 0};

    // File attributes of several types.
    SetChrGA(h, "title", "Synthetic Level-2 granule");
    SetChrGA(h, "processing_level", "L2");
    SetF32GA(h, "geospatial_lat_max", 45.25f);
    SetF64GA(h, "orbit_period", 5932.5);
    SetI16GA(h, "day_of_year", 355);
    SetI8GA(h, "quality", 7);
    SetI32GA(h, "number_of_lines", spec.lines);
    // The last element carries the seed, so granules made with different seeds also differ in a
    // file attribute.
    const int32_t orbit[3] = {12345, 12346, static_cast<int32_t>(spec.seed)};
    // A file attribute is addressed through sid: -1 for netCDF, the file's own id for HDF4.
    setAttr({h.fid, netcdf ? -1 : h.fid, h.fftype, h.deflate}, "orbit_numbers",
            typeCodeDS(format, "int"), 3, orbit);

    // Time of each line, at the root.
    const char lineDim[3][80] = {};
    char timeDims[3][80] = {};
    std::memcpy(timeDims, lineDim, sizeof timeDims);
    std::strcpy(timeDims[0], lines.c_str());
    if (defineDS(h, "scan_time", typeCodeDS(format, "double"), 1, sizes, timeDims) != 0) {
        return fail("cannot define scan_time");
    }
    {
        dsHandle a = h;
        a.sid = selectDS(h, "scan_time");
        const char units[] = "seconds since 2026-12-21";
        setAttr(a, "units", typeCodeDS(format, "char"), static_cast<int32_t>(std::strlen(units)),
                units);
        // In HDF4 a selected dataset holds an access id that has to be ended; a netCDF variable id
        // needs no release.
        if (!netcdf) endaccessDS(a);
    }
    std::vector<double> times(static_cast<size_t>(spec.lines));
    for (int l = 0; l < spec.lines; ++l) times[l] = 3600.0 + l * 0.1488 + spec.seed;
    // All lines go in one call; with unlimited lines this write already extends the dimension to
    // spec.lines.
    if (writeDS(h, "scan_time", times.data(), 0, 0, 0, spec.lines, 0, 0) != 0) {
        return fail("cannot write scan_time");
    }

    dsHandle g = openProductsDS(h);
    if (g.fid == -1) return fail("cannot open the product container");
    std::vector<float> line(static_cast<size_t>(spec.pixels));
    // The record is the caller's (texts inside belong to the catalogue).
    std::unique_ptr<productInfo, decltype(&std::free)> record(allocateProductInfo(), &std::free);
    productInfo *info = record.get();
    for (int p = 0; p < spec.products; ++p) {
        const std::string name = productName(p);
        // Fills info for this product, which the long_name attribute and scale_sds below rely on,
        // so the lookup must come first in each pass.
        if (findProductInfo(name.c_str(), 0, info) == 0) return fail(name + " not in the table");
        if (spec.floats) {
            if (defineDS(g, name.c_str(), typeCodeDS(format, "float"), 2, sizes, dims) != 0) {
                return fail("cannot define " + name);
            }
            dsHandle a = g;
            a.sid = selectDS(g, name.c_str());
            const float fill = -999.0f;
            setAttr(a, "_FillValue", typeCodeDS(format, "float"), 1, &fill);
            setAttr(a, "long_name", typeCodeDS(format, "char"),
                    static_cast<int32_t>(std::strlen(info->longName)), info->longName);
            const float range[2] = {-1000.0f, 1000.0f};
            setAttr(a, "valid_range", typeCodeDS(format, "float"), 2, range);
            if (!netcdf) endaccessDS(a);
        } else if (createDS(g, 0, name.c_str(), sizes, dims) != 0) {
            return fail("cannot create " + name);
        }
        for (int l = 0; l < spec.lines; ++l) {
            for (int x = 0; x < spec.pixels; ++x) {
                line[x] = productValue(p, l, x, spec.seed);
                // The marker is replaced so that missing pixels match the _FillValue written
                // above. The exact comparison holds because productValue returns this very
                // constant.
                if (spec.floats && line[x] == -32767.0f) line[x] = -999.0f;
            }
            // Packed products turn one line of floats into codes according to info, and the result
            // is written before the next line is scaled.
            const void *data =
                spec.floats ? line.data() : scale_sds(line.data(), info, spec.pixels);
            if (writeDS(g, name.c_str(), data, l, 0, 0, 1, spec.pixels, 0) != 0) {
                return fail("cannot write " + name);
            }
        }
    }
    if (createDS(g, 0, "l2_flags", sizes, dims) != 0) return fail("cannot create l2_flags");
    std::vector<int32_t> flags(static_cast<size_t>(spec.pixels));
    for (int l = 0; l < spec.lines; ++l) {
        for (int x = 0; x < spec.pixels; ++x)
            flags[x] = (l * 3 + x + static_cast<int>(spec.seed)) % 16;
        writeDS(g, "l2_flags", flags.data(), l, 0, 0, 1, spec.pixels, 0);
    }
    closeGroupDS(g);

    dsHandle nav = openGroupDS(h, netcdf ? "navigation_data" : "Navigation Data");
    if (nav.fid == -1) return fail("cannot open the navigation group");
    for (const char *name : {"latitude", "longitude"}) {
        if (defineDS(nav, name, typeCodeDS(format, "float"), 2, sizes, dims) != 0) {
            return fail(std::string("cannot define ") + name);
        }
        dsHandle a = nav;
        a.sid = selectDS(nav, name);
        // The second letter tells the two names apart: 'a' in latitude, 'o' in longitude.
        const char *units = name[1] == 'a' ? "degrees_north" : "degrees_east";
        setAttr(a, "units", typeCodeDS(format, "char"), static_cast<int32_t>(std::strlen(units)),
                units);
        const float range[2] = {name[1] == 'a' ? -90.0f : -180.0f, name[1] == 'a' ? 90.0f : 180.0f};
        setAttr(a, "valid_min", typeCodeDS(format, "float"), 1, &range[0]);
        setAttr(a, "valid_max", typeCodeDS(format, "float"), 1, &range[1]);
        if (!netcdf) endaccessDS(a);
        for (int l = 0; l < spec.lines; ++l) {
            for (int x = 0; x < spec.pixels; ++x) {
                line[x] = name[1] == 'a' ? 30.0f + 0.01f * l : -120.0f + 0.013f * x + 0.001f * l;
            }
            writeDS(nav, name, line.data(), l, 0, 0, 1, spec.pixels, 0);
        }
    }
    closeGroupDS(nav);
    // The close is checked as well, since a granule counts as written only once its file is closed
    // without an error.
    if (endDS(h) != 0) return fail("cannot close " + path);
    return true;
}

}  // namespace kmtool
