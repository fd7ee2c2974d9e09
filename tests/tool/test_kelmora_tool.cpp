// The kelmora command from the outside: granules made through the library (and an HDF4 file
// made through the HDF4 V and SD interfaces), converted, packed and described by the
// installed-style binary, the results read back through the library and compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kelmora.h>
#include <mfhdf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "granule_maker.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------- running the command --------

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs the command in a child process and collects its status and both streams. A sizeLimit caps,
// in bytes, each file the command may write.
ToolRun kelmora(const std::vector<std::string> &args, rlim_t sizeLimit = RLIM_INFINITY) {
    const kmtest::ChildResult r = kmtest::runInChild([&] {
        if (sizeLimit != RLIM_INFINITY) {
            // Resource limits survive execv and pass to child processes, so the limit binds the
            // command but not the test itself.
            const rlimit limit{sizeLimit, sizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char *> argv;
        std::string self = KELMORA_TOOL;
        argv.push_back(self.data());
        // execv takes pointers to mutable text, so the arguments are copied. The vector must not
        // change once argv points into its strings.
        std::vector<std::string> copy = args;
        for (std::string &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers and
        // flushing the buffers inherited from the test.
        _exit(127);
    });
    return {r.exited ? r.status : 128 + r.signal, r.out, r.err};
}

// --------------------------------------------------- reading a granule through the library --

struct Attr {
    std::string type;
    int32_t count;
    std::vector<unsigned char> bytes;
    // Compares the type's name, the count and the raw bytes, so floating-point attributes are
    // equal only bit for bit.
    bool operator==(const Attr &) const = default;
};
using Attrs = std::map<std::string, Attr>;

// One dataset as read back. The type is kept by name because the type codes belong to a format,
// and the values are raw bytes in the storage type.
struct Data {
    std::string type;
    int32_t rank = 0;
    std::vector<int32_t> dims;
    std::vector<int32_t> unlimited;  // 1 for each dimension that grows with its records
    Attrs attrs;
    std::vector<unsigned char> values;
};

struct Contents {
    // Stays -1 when the file could not be opened, which matches no format a test expects.
    int32_t format = -1;
    Attrs globals;
    std::map<std::string, Data> datasets;  // "<group>/<name>", groups under netCDF-4 names
    std::string products;
    int32_t flagsType = -1;
};

// The names are those typeNameDS returns. A name not listed counts as one byte, as char, byte and
// ubyte are.
size_t sizeOf(const std::string &t) {
    if (t == "short" || t == "ushort") return 2;
    if (t == "int" || t == "uint" || t == "float") return 4;
    if (t == "double") return 8;
    return 1;
}

// Collects the attributes of whatever h addresses, the file or a selected dataset, by index until
// attrNameDS finds no more.
Attrs attributesOf(dsHandle h, int32_t format) {
    Attrs out;
    char name[KELMORA_MAX_NAME];
    for (int32_t i = 0; attrNameDS(h, i, name, sizeof name) == 0; ++i) {
        int32_t type = 0, count = 0;
        EXPECT_EQ(infoAttr(h, name, &type, &count), 0) << name;
        const char *t = typeNameDS(format, type);
        EXPECT_NE(t, nullptr) << name;
        // The buffer has 8 bytes to spare, which are cut off again after the read so that the
        // comparison sees the elements alone: 3 ints are read into 20 bytes and kept as 12. An
        // unknown type becomes "?" after its failed expectation, so no null pointer reaches the
        // string.
        Attr a{t ? t : "?", count, std::vector<unsigned char>(count * sizeOf(t ? t : "") + 8)};
        EXPECT_EQ(readAttr(h, name, a.bytes.data()), 0) << name;
        a.bytes.resize(count * sizeOf(a.type));
        out[name] = a;
    }
    return out;
}

// Group names as the netCDF-4 side writes them, so that both formats compare.
std::string commonGroup(const std::string &g) {
    if (g == KELMORA_PRODUCTS_HDF4) return KELMORA_PRODUCTS_NCDF4;
    if (g == "Navigation Data") return "navigation_data";
    return g;
}

// Reads one dataset completely: shape, kinds of dimension, values and attributes. The failures
// recorded here do not stop the test, so a report can name several differences.
Data datasetOf(dsHandle g, int32_t format, const std::string &name) {
    Data d;
    EXPECT_EQ(getRankDS(g, name.c_str(), &d.rank), 0);
    int32_t type = 0;
    EXPECT_EQ(getTypeDS(g, name.c_str(), &type), 0);
    d.type = typeNameDS(format, type);
    // The call gets room for three dimensions, and the vector is cut to the rank afterwards.
    d.dims.assign(3, 0);
    if (d.rank > 0) {
        EXPECT_EQ(getDimsDS(g, name.c_str(), d.dims.data()), 0);
    }
    d.dims.resize(d.rank);
    // Starts at -1 so that an entry the call does not set cannot pass for 0 (fixed) or 1
    // (unlimited).
    d.unlimited.assign(3, -1);
    if (d.rank > 0) {
        EXPECT_EQ(getUnlimitedDS(g, name.c_str(), d.unlimited.data()), 0);
    }
    d.unlimited.resize(d.rank);
    // Counts bytes, starting from the size of one element: a short dataset of 40 by 30 needs 2 *
    // 40 * 30 = 2400. With rank 0 it stays at one element.
    size_t n = sizeOf(d.type);
    int32_t start[3] = {0, 0, 0}, count[3] = {0, 0, 0};
    for (int32_t i = 0; i < d.rank; ++i) {
        n *= d.dims[i];
        count[i] = d.dims[i];
    }
    d.values.resize(n);
    EXPECT_EQ(readDS(g, name.c_str(), start, nullptr, count, d.values.data()), 0) << name;
    dsHandle a = g;
    a.sid = selectDS(g, name.c_str());
    a.fid = -g.fid;
    d.attrs = attributesOf(a, format);
    // Ended after the attributes are read, because they are reached through this access id.
    if (format == FF_HDF4) endaccessDS(a);
    return d;
}

// Reads a whole granule into memory: file attributes, the datasets of each group, those outside
// the groups, and the product list. Both formats give the same keys, so the results can be
// compared directly.
Contents contentsOf(const std::string &path) {
    Contents c;
    dsHandle h = openDS(path.c_str());
    EXPECT_NE(h.fid, -1) << path;
    // An unreadable file gives empty contents, so a comparison with a good granule fails in the
    // test instead of going on with a bad handle.
    if (h.fid == -1) return c;
    c.format = h.fftype;
    c.globals = attributesOf(h, h.fftype);
    char name[KELMORA_MAX_NAME];
    std::vector<std::string> grouped;
    for (int32_t i = 0; groupNameDS(h, i, name, sizeof name) == 0; ++i) {
        // The inner loop reuses name for the dataset names, so the group's name must be copied
        // first.
        const std::string group = name;
        dsHandle g = openGroupDS(h, name);
        EXPECT_NE(g.fid, -1);
        for (int32_t j = 0; datasetNameDS(g, j, name, sizeof name) == 0; ++j) {
            c.datasets[commonGroup(group) + "/" + name] = datasetOf(g, h.fftype, name);
            grouped.emplace_back(name);
        }
        closeGroupDS(g);
    }
    for (int32_t i = 0; datasetNameDS(h, i, name, sizeof name) == 0; ++i) {
        // HDF4 dataset names are file-wide, so the listing at file level can repeat datasets
        // already read through a group. Such names are left out here and keep their single entry
        // under the group.
        if (std::find(grouped.begin(), grouped.end(), name) == grouped.end()) {
            c.datasets[std::string("/") + name] = datasetOf(h, h.fftype, name);
        }
    }
    endDS(h);
    char *list = nullptr;
    // Works from the path, after the handle is closed. The list it returns belongs to the caller
    // and is freed below; no list counts as an empty one.
    getProdlist(path.c_str(), &list, &c.flagsType);
    c.products = list ? list : "";
    std::free(list);
    return c;
}

// The attributes a dataset's copy carries in a file of format to: on HDF4 outputs a
// "missing_value" equal to "_FillValue" where there is none (the documented addition).
Attrs carried(Attrs attrs, int32_t to) {
    if (to == FF_HDF4 && attrs.count("_FillValue") == 1 && attrs.count("missing_value") == 0) {
        attrs["missing_value"] = attrs.at("_FillValue");
    }
    return attrs;
}

// Every value and attribute of a equals b's (types by their storage names); b is a's copy,
// through an HDF4 copy on the way when throughHdf4 is set.
void expectSameGranule(const std::string &a, const std::string &b, bool throughHdf4 = false) {
    const Contents x = contentsOf(a), y = contentsOf(b);
    // Equal sizes together with every name of x being found in y rule out extra attributes in the
    // copy as well.
    EXPECT_EQ(x.globals.size(), y.globals.size());
    for (const auto &[name, attr] : x.globals) {
        ASSERT_EQ(y.globals.count(name), 1u) << "file attribute " << name;
        EXPECT_TRUE(attr == y.globals.at(name)) << "file attribute " << name;
    }
    EXPECT_EQ(x.products, y.products);
    // The codes of one type can differ between the formats, so the names are compared.
    EXPECT_STREQ(typeNameDS(x.format, x.flagsType), typeNameDS(y.format, y.flagsType));
    ASSERT_EQ(x.datasets.size(), y.datasets.size());
    for (const auto &[key, d] : x.datasets) {
        // Stops before at() below, which would throw for a key that is not there.
        ASSERT_EQ(y.datasets.count(key), 1u) << key;
        const Data &e = y.datasets.at(key);
        EXPECT_EQ(d.type, e.type) << key;
        EXPECT_EQ(d.dims, e.dims) << key;
        EXPECT_EQ(d.unlimited, e.unlimited) << key;
        EXPECT_TRUE(d.values == e.values) << "values of " << key;
        // A netCDF copy that passed through HDF4 keeps the missing_value added on the way, so
        // throughHdf4 asks for it although y itself is netCDF.
        const Attrs expected = carried(d.attrs, throughHdf4 ? FF_HDF4 : y.format);
        EXPECT_EQ(expected.size(), e.attrs.size()) << key;
        for (const auto &[name, attr] : expected) {
            ASSERT_EQ(e.attrs.count(name), 1u) << key << " attribute " << name;
            EXPECT_TRUE(attr == e.attrs.at(name)) << key << " attribute " << name;
        }
    }
}

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // A directory is listed in no particular order; sorting lets the tests compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test an empty directory and a product table of its own.
class Tool : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = dir_.file("products.xml");
        // Six products cover the largest granule made here; a default granule uses the first four.
        kmtool::writeProductTable(table_, 6);
        // Both sides read the variable: the library in this process when make() creates products,
        // and the command, which inherits the environment.
        setenv("KELMORA_PRODUCT_TABLE", table_.c_str(), 1);
    }
    // Makes a granule in the test's directory, its format following from the extension in name,
    // and returns the path even when making it failed and the failure was recorded.
    std::string make(const std::string &name, kmtool::GranuleSpec spec = {}) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(kmtool::makeGranule(path, spec)) << path;
        return path;
    }
    kmtest::TempDir dir_;
    std::string table_;
};

// ------------------------------------------------------------------------ round trips ------

TEST_F(Tool, RoundTripsKeepEveryValueAndAttribute) {
    for (const char *start : {"granule.hdf", "granule.nc"}) {
        SCOPED_TRACE(start);
        const std::string in = make(start);
        const bool hdf = fs::path(in).extension() == ".hdf";
        // From granule.hdf the path leads over middle.nc to back.hdf, from granule.nc over
        // middle.hdf to back.nc, so both directions of conversion are run twice.
        const std::string middle = dir_.file(hdf ? "middle.nc" : "middle.hdf");
        const std::string back = dir_.file(hdf ? "back.hdf" : "back.nc");
        ToolRun r = kelmora({"convert", in, middle, "--quiet"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // --quiet: nothing but failures
        r = kelmora({"convert", middle, back, "--quiet"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the file names asked for a format, so this shows that the extension of the output
        // decides it.
        EXPECT_EQ(contentsOf(middle).format, hdf ? FF_NCDF4 : FF_HDF4);
        expectSameGranule(in, middle);
        // A granule that started as netCDF has been HDF4 in between and may have gained
        // missing_value attributes.
        expectSameGranule(in, back, !hdf);
        // Two empty product lists would also compare equal, so the list must be shown to hold
        // something.
        EXPECT_FALSE(contentsOf(in).products.empty());
        fs::remove(in);
        fs::remove(middle);
        fs::remove(back);
    }
}

// An HDF4 granule as the HDF4 interfaces write it, with what the library itself does not
// write: a dataset in no Vgroup, a 3-D product, and attributes of every integer width, arrays
// among them; and, on demand, what the library does not read: a Vdata beside the products in
// their Vgroup, an attribute of that Vgroup, a dimension scale.
enum class Extra { none, vdata, vgroupAttribute, dimensionScale };

// Works in two stages: the SD interface writes datasets and attributes and closes the file, then
// the V interface opens it again to put three of the datasets into the product Vgroup.
void writeHdf4Fixture(const std::string &path, Extra with = Extra::none) {
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    ASSERT_NE(sd, FAIL);
    const char title[] = "fixture written with the HDF4 interfaces";
    SDsetattr(sd, "title", DFNT_CHAR8, static_cast<int32>(sizeof title - 1), title);
    // 4000000000 is above 2147483647, so a reader that took the attribute as signed would change
    // it.
    const uint32 counts[2] = {4000000000u, 7u};
    SDsetattr(sd, "counts", DFNT_UINT32, 2, counts);

    auto create = [&](const char *name, int32 type, int32 rank, int32 *dims) {
        const int32 sds = SDcreate(sd, name, type, rank, dims);
        EXPECT_NE(sds, FAIL) << name;
        return sds;
    };
    // The lengths give 30, 60 and 6 elements, which the vectors below have to match.
    int32 dims2[2] = {6, 5}, dims3[3] = {2, 6, 5}, dims1[1] = {6};
    const int32 chl = create("chlor_a", DFNT_FLOAT32, 2, dims2);
    const int32 cube = create("reflectance", DFNT_INT16, 3, dims3);
    const int32 flags = create("l2_flags", DFNT_UINT16, 2, dims2);
    const int32 extra = create("extra_counts", DFNT_UINT32, 1, dims1);
    std::vector<float> f(30);
    // Elements 0, 7, 14, 21 and 28 are missing and carry the value set as _FillValue further down.
    for (int i = 0; i < 30; ++i) f[i] = i % 7 == 0 ? -32767.0f : 0.1f * i;
    std::vector<int16> c(60);
    for (int i = 0; i < 60; ++i) c[i] = static_cast<int16>(i * 100 - 3000);
    std::vector<uint16> fl(30);
    // The last value is 29 * 2000 = 58000, beyond the signed 16-bit range, so the unsigned type
    // has to survive the trip.
    for (int i = 0; i < 30; ++i) fl[i] = static_cast<uint16>(i * 2000);
    std::vector<uint32> e(6);
    for (int i = 0; i < 6; ++i) e[i] = 4000000000u + i;
    int32 start[3] = {0, 0, 0};
    SDwritedata(chl, start, nullptr, dims2, f.data());
    SDwritedata(cube, start, nullptr, dims3, c.data());
    SDwritedata(flags, start, nullptr, dims2, fl.data());
    SDwritedata(extra, start, nullptr, dims1, e.data());
    const float fill = -32767.0f;
    SDsetattr(chl, "_FillValue", DFNT_FLOAT32, 1, &fill);
    // Both ends of the signed byte range, in an attribute of more than one element.
    const int8 bias[3] = {-128, 0, 127};
    SDsetattr(cube, "bias", DFNT_INT8, 3, bias);
    const float64 wavelengths[2] = {412.5, 443.25};
    SDsetattr(cube, "wavelengths", DFNT_FLOAT64, 2, wavelengths);
    const uint8 mask = 255;
    SDsetattr(flags, "mask", DFNT_UINT8, 1, &mask);
    const char units[] = "mg m^-3";
    SDsetattr(chl, "units", DFNT_CHAR8, static_cast<int32>(sizeof units - 1), units);

    if (with == Extra::dimensionScale) {
        const float32 scale[6] = {0, 1, 2, 3, 4, 5};
        // The dimension was given no name, so HDF4 names it fakeDim0, which the expected message
        // quotes. The 6 scale values match its length.
        SDsetdimscale(SDgetdimid(chl, 0), 6, DFNT_FLOAT32, const_cast<float32 *>(scale));
    }
    std::vector<int32> refs;
    // SDidtoref needs open dataset ids, so the reference numbers are taken before SDendaccess.
    // They identify the datasets within the file and still hold after it is reopened. extra is
    // left out and so ends up in no Vgroup.
    for (int32 sds : {chl, cube, flags}) refs.push_back(SDidtoref(sds));
    for (int32 sds : {chl, cube, flags, extra}) SDendaccess(sds);
    SDend(sd);

    // The SD interface has closed the file by now, so the Vgroup is added to datasets that are
    // completely written.
    const int32 file = Hopen(path.c_str(), DFACC_WRITE, 0);
    ASSERT_NE(file, FAIL);
    Vstart(file);
    const int32 vg = Vattach(file, -1, "w");
    Vsetname(vg, KELMORA_PRODUCTS_HDF4);
    // A Vgroup member is named by tag and reference number, and DFTAG_NDG is the tag of an SD
    // dataset.
    for (int32 ref : refs) Vaddtagref(vg, DFTAG_NDG, ref);
    if (with == Extra::vdata) {
        const int32 vd = VSattach(file, -1, "w");
        VSsetname(vd, "Scan Line Info");
        VSfdefine(vd, "year", DFNT_INT16, 1);
        VSsetfields(vd, "year");
        int16 years[2] = {2026, 2026};
        VSwrite(vd, reinterpret_cast<uint8 *>(years), 2, FULL_INTERLACE);
        // Puts the Vdata beside the products in the group, while both are still attached.
        Vinsert(vg, vd);
        VSdetach(vd);
    }
    if (with == Extra::vgroupAttribute) {
        const char source[] = "instrument";
        Vsetattr(vg, "source", DFNT_CHAR8, static_cast<int32>(sizeof source - 1), source);
    }
    // The group is detached before the V interface ends, and that before the file is closed.
    Vdetach(vg);
    Vend(file);
    Hclose(file);
}

// A line dimension that grows with its records stays unlimited through both formats (it was
// made fixed); netCDF-4's unlimited dimensions beyond the first have no HDF4 form and fail the
// granule, named.
TEST_F(Tool, UnlimitedDimensionsStayUnlimited) {
    kmtool::GranuleSpec spec;
    spec.unlimitedLines = true;
    for (const char *start : {"granule.hdf", "granule.nc"}) {
        SCOPED_TRACE(start);
        const std::string in = make(start, spec);
        const bool hdf = std::string(start).ends_with(".hdf");
        const std::string there = dir_.file(hdf ? "there.nc" : "there.hdf");
        const std::string back = dir_.file(hdf ? "back.hdf" : "back.nc");
        ToolRun r = kelmora({"convert", in, there, "-q", "--overwrite"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = kelmora({"convert", there, back, "-q", "--overwrite"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Contents c = contentsOf(in);
        ASSERT_EQ(c.datasets.count("/scan_time"), 1u);
        EXPECT_EQ(c.datasets.at("/scan_time").unlimited, (std::vector<int32_t>{1}));
        // info says so too, in both forms.
        const ToolRun info = kelmora({"info", back});
        // The dimension names show where the granule came from: the blanks of the HDF4 names have
        // become underscores on the way through netCDF-4, while the netCDF names come back as they
        // were.
        EXPECT_NE(info.out.find(hdf ? "(Number_of_Scan_Lines (unlimited), Pixels_per_Scan_Line)"
                                    : "(number_of_lines (unlimited), pixels_per_line)"),
                  std::string::npos)
            << info.out;
        const ToolRun json = kelmora({"info", "--json", back});
        EXPECT_NE(json.out.find("\"unlimited\": true"), std::string::npos) << json.out;
        // An existing output equal in every value but with a fixed line dimension is no
        // complete copy: verification compares the dimensions' kinds too.
        kmtool::GranuleSpec fixedSpec = spec;
        // Everything else in the spec, the seed included, stays the same, so the two granules
        // differ in nothing but the kind of the line dimension.
        fixedSpec.unlimitedLines = false;
        const std::string fixedIn = make(hdf ? "fixed.hdf" : "fixed.nc", fixedSpec);
        const std::string fixedOut = dir_.file(hdf ? "fixed_there.nc" : "fixed_there.hdf");
        r = kelmora({"convert", fixedIn, fixedOut, "-q", "--overwrite"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = kelmora({"convert", in, fixedOut, "--skip-existing"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("has another type or shape"), std::string::npos) << r.err;
        expectSameGranule(in, there);
        expectSameGranule(in, back, !hdf);
    }

    const std::string inner = dir_.file("inner.nc");
    {
        dsHandle h = startDS(inner.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        // The fixed dimension comes first and the unlimited one second. In HDF4 only the first
        // dimension of a dataset can be unlimited.
        ASSERT_EQ(defineDimDS(h, "lines", 2), 0);
        ASSERT_EQ(defineDimDS(h, "samples", 0), 0);
        const char names[3][80] = {"lines", "samples", ""};
        ASSERT_EQ(defineDS(h, "series", typeCodeDS(FF_NCDF4, "short"), 2, nullptr, names), 0);
        const short values[4] = {1, 2, 3, 4};
        // Writes 2 lines of 2 samples, which makes the unlimited dimension 2 long.
        ASSERT_EQ(writeRawDS(h, "series", values, 0, 0, 0, 2, 2, 0), 0);
        // Leaves an empty product container in the file. A netCDF-4 file without one is refused as
        // no Level-2 file, and the dimension would then not be what fails.
        const dsHandle g = openGroupDS(h, KELMORA_PRODUCTS_NCDF4);
        ASSERT_NE(g.fid, -1);
        closeGroupDS(g);
        ASSERT_EQ(endDS(h), 0);
    }
    const std::string out = dir_.file("inner.hdf");
    const ToolRun r = kelmora({"convert", inner, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unlimited dimension samples of dataset series cannot be carried"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Tool, Hdf4FixtureOfTheFormatInterfacesRoundTrips) {
    const std::string in = dir_.file("fixture.hdf");
    writeHdf4Fixture(in);
    ToolRun r = kelmora({"convert", in, dir_.file("fixture.nc"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = kelmora({"convert", dir_.file("fixture.nc"), dir_.file("back.hdf"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameGranule(in, dir_.file("fixture.nc"));
    expectSameGranule(in, dir_.file("back.hdf"));
    const Contents c = contentsOf(dir_.file("fixture.nc"));
    // Only the products are listed: l2_flags is in the same Vgroup but does not count as one, and
    // extra_counts is outside it.
    EXPECT_EQ(c.products, "chlor_a,reflectance");
    // A dataset in no Vgroup lands in the root group of the netCDF file.
    EXPECT_EQ(c.datasets.count("/extra_counts"), 1u);
}

// What the library does not read fails the granule, named; nothing is left out silently.
TEST_F(Tool, WhatTheLibraryDoesNotReadFailsTheGranuleNamingIt) {
    // Pairs each addition to the fixture with the part of the message that must name it.
    const std::pair<Extra, std::string> cases[] = {
        {Extra::vdata, "Vdata \"Scan Line Info\" cannot be carried"},
        {Extra::vgroupAttribute,
         "attribute \"source\" of group \"Geophysical Data\" cannot be carried"},
        {Extra::dimensionScale, "the scale or attributes of dimension \"fakeDim0\""},
    };
    for (const auto &[extra, reason] : cases) {
        SCOPED_TRACE(reason);
        const std::string in = dir_.file("extra.hdf"), out = dir_.file("extra.nc");
        writeHdf4Fixture(in, extra);
        const ToolRun r = kelmora({"convert", in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kelmora: " + in + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        const ToolRun info = kelmora({"info", in});
        // Describing such a file succeeds; info notes what is not read, where convert refuses.
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("not read through the library"), std::string::npos) << info.out;
        fs::remove(in);
    }
}

// ------------------------------------------------------------------------ batches ----------

TEST_F(Tool, BatchReportsEachBadGranuleAndConvertsTheOthers) {
    kmtool::GranuleSpec spec;
    std::vector<std::string> good;
    for (int i = 0; i < 3; ++i) {
        // Different seeds give each granule its own values, so an output made from the wrong input
        // would be noticed in the comparison.
        spec.seed = static_cast<unsigned>(i + 1);
        // The middle one is netCDF, so a single batch converts in both directions.
        good.push_back(make("good" + std::to_string(i) + (i == 1 ? ".nc" : ".hdf"), spec));
    }
    // A truncated HDF4 file, a file of neither format, a netCDF-4 file without the product
    // container and a missing file.
    std::string bytes;
    {
        std::ifstream in(good[0], std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The first third keeps the beginning of the file, so it still starts like HDF4 and the damage
    // shows only further on.
    kmtest::writeFile(dir_.file("truncated.hdf"), bytes.substr(0, bytes.size() / 3));
    kmtest::writeFile(dir_.file("text.nc"), "not a granule\n");
    {
        dsHandle h = startDS(dir_.file("plain.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        SetChrGA(h, "title", "no products here");
        endDS(h);
    }
    // And an HDF4 file whose 256-character dataset name crashes the HDF4 library's SDstart.
    {
        const int32 sd = SDstart(dir_.file("crashing.hdf").c_str(), DFACC_CREATE);
        int32 dims[2] = {4, 4};
        const std::string name(256, 'n');
        const int32 sds = SDcreate(sd, name.c_str(), DFNT_INT16, 2, dims);
        int16 values[16] = {};
        int32 start[2] = {0, 0};
        SDwritedata(sds, start, nullptr, dims, values);
        SDendaccess(sds);
        SDend(sd);
    }
    // Only the name is formed here; the directory is left for the command to create.
    const std::string out = dir_.file("out");
    const std::vector<std::string> bad = {dir_.file("truncated.hdf"), dir_.file("text.nc"),
                                          dir_.file("plain.nc"), dir_.file("missing.hdf"),
                                          dir_.file("crashing.hdf")};
    std::vector<std::string> args = {"convert", "--output-dir", out, "--jobs", "3"};
    for (const std::string &in :
         {good[0], bad[0], bad[1], good[1], bad[2], bad[4], bad[3], good[2]}) {
        args.push_back(in);
    }
    const ToolRun r = kelmora(args);
    // One failed granule is enough for status 1, although three were converted.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("crashing.hdf: crashed ("), std::string::npos) << r.err;
    // Not a terminal: one plain line per converted granule.
    EXPECT_NE(r.err.find("] " + good[1] + " -> " + out + "/good1.hdf\n"), std::string::npos)
        << r.err;
    for (const std::string &b : bad) {
        EXPECT_NE(r.err.find("kelmora: " + b + ": "), std::string::npos) << b << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("not a Level-2 file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 of 8 granules converted, 5 failed"), std::string::npos) << r.err;
    // The complete listing also shows that the five failures left neither outputs nor temporaries
    // behind.
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"good0.nc", "good1.hdf", "good2.nc"}));
    expectSameGranule(good[0], out + "/good0.nc");
    expectSameGranule(good[1], out + "/good1.hdf");
    expectSameGranule(good[2], out + "/good2.nc");
}

TEST_F(Tool, ExistingOutputIsReplacedOnlyWithOverwrite) {
    const std::string in = make("a.hdf");
    const std::string out = dir_.file("a.nc");
    // The text is no granule, so any write to the file would show.
    kmtest::writeFile(out, "precious");
    ToolRun r = kelmora({"convert", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists (use --overwrite"), std::string::npos) << r.err;
    std::ifstream kept(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
    r = kelmora({"convert", in, out, "--overwrite", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectSameGranule(in, out);
    // The whole directory is listed, which also shows that neither run left a temporary.
    EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"a.hdf", "a.nc", "products.xml"}));
}

// --no-verify writes the same outputs, in both directions and for pack, and an existing one
// is still read back under --skip-existing.
TEST_F(Tool, NoVerifyWritesTheSameCopies) {
    kmtool::GranuleSpec floats;
    floats.floats = true;
    struct Run {
        const char *input, *output;
        bool floats;
        const char *sub;
    };
    for (const Run &c :
         {Run{"a.hdf", "a.nc", false, "convert"}, Run{"b.nc", "b.hdf", false, "convert"},
          Run{"c.nc", "c_packed.nc", true, "pack"}}) {
        SCOPED_TRACE(c.output);
        const std::string in = make(c.input, c.floats ? floats : kmtool::GranuleSpec{});
        const std::string out = dir_.file(c.output);
        std::vector<std::string> args = {c.sub, in, out};
        if (c.floats) args.insert(args.end(), {"--products", table_});
        // This option has to stay last, because the second run replaces args.back().
        args.push_back("--no-verify");
        ToolRun r = kelmora(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("1 of 1 granules"), std::string::npos) << r.err;
        // Packing changes the types of the products, so only conversions can be compared with
        // their input.
        if (!c.floats) expectSameGranule(in, out);
        // The second run finds the output of the first and must judge it complete without
        // --no-verify.
        args.back() = "--skip-existing";
        r = kelmora(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("0 of 1 granules " + std::string(c.floats ? "packed" : "converted") +
                             ", 1 skipped (complete already)"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(Tool, InterruptedBatchLeavesNoPartialOutput) {
    kmtool::GranuleSpec spec;
    // The granules are large and many, so that the batch is still running when the signal arrives.
    spec.lines = 700;
    spec.pixels = 600;
    spec.products = 6;
    std::vector<std::string> inputs;
    for (int i = 0; i < 8; ++i) {
        spec.seed = static_cast<unsigned>(i);
        inputs.push_back(make("big" + std::to_string(i) + ".hdf", spec));
    }
    const std::string out = dir_.file("out");
    fs::create_directory(out);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        // Clears the outputs of the previous signal, so that everything found later comes from
        // this run.
        for (const auto &e : fs::directory_iterator(out)) fs::remove(e.path());
        // Otherwise the child would inherit text still waiting in the stdio buffers.
        std::fflush(nullptr);
        // Forks here instead of calling kelmora(), which returns only after the command has ended;
        // the signal needs the process id while it runs.
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            std::vector<std::string> args = {KELMORA_TOOL, "convert", "-d", out, "-j", "2"};
            args.insert(args.end(), inputs.begin(), inputs.end());
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Interrupt once a temporary is being written.
        bool writing = false;
        // Looks every 5 ms, up to 3000 times or at least 15 seconds, and stops at the first
        // temporary. A signal sent earlier could hit the command before there is anything to clean
        // up.
        for (int wait = 0; wait < 3000 && !writing; ++wait) {
            for (const std::string &n : filesIn(out))
                writing |= n.find(".tmp") != std::string::npos;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(writing);
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        // The command has to catch the signal, clean up and exit by itself; dying of the signal
        // would fail here. The expected status is 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for
        // SIGTERM.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        const std::vector<std::string> left = filesIn(out);
        // A full set of outputs would mean that the batch had finished before the signal.
        EXPECT_LT(left.size(), inputs.size());
        for (const std::string &n : left) {
            ASSERT_EQ(n.find(".tmp"), std::string::npos) << n;
            // An output under its final name must be a complete copy: big3.nc is compared with
            // big3.hdf.
            expectSameGranule(dir_.file(fs::path(n).stem().string() + ".hdf"), out + "/" + n);
        }
    }
}

TEST_F(Tool, FailedWriteLeavesNeitherOutputNorTemporary) {
    // A file size limit makes the writes fail as a full disk does.
    kmtool::GranuleSpec spec;
    spec.lines = 300;
    spec.pixels = 300;
    // Made by the test process, to which the size limit does not apply.
    const std::string in = make("g.hdf", spec);
    const std::string out = dir_.file("out");
    // Without compression a single product of shorts takes 300 * 300 * 2 = 180000 bytes, well
    // above the limit of 65536.
    const ToolRun r = kelmora({"convert", "-d", out, in, "--deflate", "0"}, 64 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kelmora: " + in + ": "), std::string::npos) << r.err;
    // The listing includes temporaries, so an empty directory covers both.
    EXPECT_TRUE(filesIn(out).empty());
}

// ------------------------------------------------------------------------ pack -------------

TEST_F(Tool, PackKeepsEveryValueWithinHalfACodeStep) {
    for (const char *name : {"floats.nc", "floats.hdf"}) {
        SCOPED_TRACE(name);
        kmtool::GranuleSpec spec;
        spec.floats = true;
        const std::string in = make(name, spec);
        const std::string out = dir_.file(std::string("packed_") + name);
        const ToolRun r = kelmora({"pack", in, out, "--products", table_, "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Both granules are read once per format; source serves to compare the product list and
        // the datasets that packing leaves alone.
        const Contents packed = contentsOf(out), source = contentsOf(in);
        EXPECT_EQ(packed.products, source.products);
        productInfo info{};
        for (int p = 0; p < spec.products; ++p) {
            const std::string product = kmtool::productName(p);
            ASSERT_EQ(findProductInfo(product.c_str(), 0, &info), 1);
            // contentsOf files the groups of both formats under their netCDF-4 names, so one key
            // serves the HDF4 granule too.
            const Data &d = packed.datasets.at("geophysical_data/" + product);
            EXPECT_EQ(d.type, info.dataType) << product;
            const float *geo = unscale_sds(d.values.data(), &info, 0, spec.lines * spec.pixels, 1);
            // The 40 * 30 = 1200 unpacked values are copied out before the next product is
            // unpacked.
            std::vector<float> values(geo, geo + spec.lines * spec.pixels);
            int missing = 0;
            for (int l = 0; l < spec.lines; ++l) {
                for (int x = 0; x < spec.pixels; ++x) {
                    // The reference is computed anew instead of being read from the input. Missing
                    // pixels show here as -32767, although the float granule stores them as -999.
                    const float v = kmtool::productValue(p, l, x, spec.seed);
                    const size_t i = static_cast<size_t>(l * spec.pixels + x);
                    if (v == -32767.0f) {
                        ++missing;
                        continue;
                    }
                    // Rounding to the nearest code is off by at most half a step: 0.005 / 2 =
                    // 0.0025 for surface_temperature. The added 1e-5 allows for float arithmetic.
                    EXPECT_LE(std::fabs(values[i] - v), info.scaleFactor / 2 + 1e-5)
                        << product << " at " << l << "," << x;
                }
            }
            // Shows that the granule did have missing pixels to pack.
            EXPECT_GT(missing, 0);
            if (packed.format == FF_NCDF4) {
                EXPECT_EQ(d.attrs.count("scale_factor"), 1u) << product;
                EXPECT_EQ(d.attrs.count("_FillValue"), 1u) << product;
            }
        }
        // The navigation and flag datasets are copied unchanged.
        for (const char *same :
             {"navigation_data/latitude", "geophysical_data/l2_flags", "/scan_time"}) {
            EXPECT_TRUE(packed.datasets.at(same).values == source.datasets.at(same).values) << same;
        }
    }
}

TEST_F(Tool, PackRefusesAProductTheTableLacks) {
    kmtool::GranuleSpec spec;
    spec.floats = true;
    const std::string in = make("floats.nc", spec);
    const std::string small = dir_.file("small.xml");
    // The granule has four products and this table knows the first two, so the third,
    // cloud_fraction, is the first one it lacks.
    kmtool::writeProductTable(small, 2);
    const ToolRun r = kelmora({"pack", in, dir_.file("packed.nc"), "--products", small});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kelmora: " + in + ": product cloud_fraction is not in the product table"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_.file("packed.nc")));
}

// ------------------------------------------------------------------------ command line -----

TEST_F(Tool, HelpVersionAndUsage) {
    for (const char *sub : {"info", "convert", "pack"}) {
        const ToolRun r = kelmora({sub, "--help"});
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("--help"), std::string::npos) << sub;
    }
    EXPECT_NE(kelmora({"convert", "--help"}).out.find("--output-dir"), std::string::npos);
    EXPECT_NE(kelmora({"convert", "--help"}).out.find("--no-verify"), std::string::npos);
    EXPECT_NE(kelmora({"pack", "--help"}).out.find("--products"), std::string::npos);
    const ToolRun v = kelmora({"--version"});
    EXPECT_EQ(v.status, 0);
    // rfind from position 0 can match only at the start, so this tests the beginning of the line.
    EXPECT_EQ(v.out.rfind("kelmora ", 0), 0u) << v.out;
    // Usage errors end with status 2, apart from the 1 of a failed granule. These files do not
    // exist, so the arguments are judged before any input is opened.
    EXPECT_EQ(kelmora({"convert", "only-one.hdf"}).status, 2);
    EXPECT_EQ(kelmora({"convert", "a.hdf", "b.nc", "--to", "grib"}).status, 2);
    EXPECT_EQ(kelmora({"pack", "a.hdf", "b.nc"}).status, 2);  // no --products
    EXPECT_EQ(kelmora({}).status, 2);
}

TEST_F(Tool, InfoListsProductsDatasetsAndAttributes) {
    const std::string in = make("granule.hdf");
    const ToolRun r = kelmora({"info", in});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fragments follow from the default GranuleSpec: 40 lines, 4 products, and seed 1 as the
    // last orbit number. A change to those defaults has to be made here too.
    for (const char *text :
         {"HDF4 Level-2 granule, 4 products and l2_flags (int)",
          "products: surface_temperature aerosol_optical_thickness", "group \"Geophysical Data\"",
          "scan_time  double [40]", "title = \"Synthetic Level-2 granule\"",
          "orbit_numbers = 12345, 12346, 1 (int)"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // A file that cannot be read does not keep the other from being described, but it sets the
    // status to 1.
    const ToolRun bad = kelmora({"info", in, dir_.file("missing.nc")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("Geophysical Data"), std::string::npos);
    EXPECT_NE(bad.err.find("missing.nc: No such file"), std::string::npos) << bad.err;
}

}  // namespace
