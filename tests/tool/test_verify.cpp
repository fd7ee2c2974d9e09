// The converter's check of what it wrote: an output changed after it was written (a value, a
// NaN's bits, an attribute), between the copy and the check, is caught and named; an
// unchanged one passes.
#include <gtest/gtest.h>
#include <kelmora.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "convert.h"
#include "granule.h"
#include "granule_maker.h"
#include "harness.h"
#include "patch_files.h"

namespace fs = std::filesystem;
using kelmora_tool::CopyOptions;

namespace {

// A granule holds 40 * 30 = 1200 values per product, so flat indexes run from 0 to 1199, and
// indexes 0 to 29 lie in row 0.
constexpr int kLines = 40, kPixels = 30;

bool isNc(const std::string &path) { return fs::path(path).extension() == ".nc"; }

// The group of the navigation datasets and of the products, in the format of path.
std::string navigation(const std::string &path) {
    return isNc(path) ? "navigation_data" : "Navigation Data";
}
std::string products(const std::string &path) {
    return isNc(path) ? KELMORA_PRODUCTS_NCDF4 : KELMORA_PRODUCTS_HDF4;
}

// The HDF4 branch passes on neither group nor size: there the dataset is found by name alone, and
// value must already have the dataset's own type.
bool patchValue(const std::string &path, const std::string &group, const std::string &name,
                size_t index, const void *value, size_t size) {
    return isNc(path) ? kmtool::patchValueNc(path, group, name, index, value, size)
                      : kmtool::patchValueH4(path, name, index, value);
}

// An empty group and name address the attributes of the file itself, as the "added" case does.
bool patchText(const std::string &path, const std::string &group, const std::string &name,
               const std::string &attr, const std::string &text) {
    return isNc(path) ? kmtool::patchTextNc(path, group, name, attr, text)
                      : kmtool::patchTextH4(path, name, attr, text);
}

// Copies the bits as they are. A cast would convert the number instead, turning 0x7fc00000 into a
// large ordinary float and not a NaN.
float nanOfBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The two NaNs differ in their lowest bit only. A NaN compares unequal even to itself, so == can't
// tell a kept NaN from a changed one; only a comparison of the bits can.
const float kQuietNan = nanOfBits(0x7fc00000u);
const float kOtherNan = nanOfBits(0x7fc00001u);

// One row drives all three tests: prepare runs on the input before the copy, change becomes the
// copy's beforeCheck hook, and caught is searched for as a substring of the failure's text.
struct Case {
    const char *label;
    const char *input;   // its extension gives its format
    const char *output;  // likewise
    bool pack;           // a pack (float products in, packed codes out), else a conversion
    // Prepares the input (nullptr: nothing to prepare).
    std::function<void(const std::string &input)> prepare;
    // Changes the written output behind the converter's back.
    std::function<void(const std::string &output)> change;
    const char *caught;  // the check's failure names this
};

// Returns void because ASSERT_TRUE needs it. A failed patch ends this helper only, and the calling
// test runs on with the failure recorded.
void setProductCode(const std::string &out, size_t index) {
    const int16_t code = 31111;  // no code the fixture's values pack to
    ASSERT_TRUE(patchValue(out, products(out), kmtool::productName(0), index, &code, sizeof code));
}

void setLatitude(const std::string &path, size_t index, float value) {
    ASSERT_TRUE(patchValue(path, navigation(path), "latitude", index, &value, sizeof value));
}

// Labels repeat, so a row must differ from the others in label, input or output for its test name
// to be unique. The expected text is "differ from row 0" even for index 1199, which lies in row
// 39: the message doesn't give the row of the changed value.
const Case kCases[] = {
    {"a product's code", "in.hdf", "out.nc", false, nullptr,
     [](const std::string &out) { setProductCode(out, 17); }, "differ from row 0"},
    {"a product's code", "in.nc", "out.hdf", false, nullptr,
     [](const std::string &out) { setProductCode(out, 17); }, "differ from row 0"},
    {"the very last value", "in.nc", "out.hdf", false, nullptr,
     [](const std::string &out) { setProductCode(out, kLines * kPixels - 1); },
     "differ from row 0"},
    {"a NaN's bits", "in.nc", "out.hdf", false,
     [](const std::string &in) { setLatitude(in, 3, kQuietNan); },
     [](const std::string &out) { setLatitude(out, 3, kOtherNan); }, "latitude differ"},
    {"a NaN's bits", "in.hdf", "out.nc", false,
     [](const std::string &in) { setLatitude(in, 3, kQuietNan); },
     [](const std::string &out) { setLatitude(out, 3, kOtherNan); }, "latitude differ"},
    {"a dataset's attribute", "in.hdf", "out.nc", false, nullptr,
     [](const std::string &out) {
         // The expected message says Navigation Data, the group's name in the HDF4 input, although
         // the patched netCDF-4 output calls it navigation_data.
         ASSERT_TRUE(patchText(out, navigation(out), "latitude", "units", "degrees_south"));
     },
     "attribute units of dataset Navigation Data/latitude differs"},
    {"an attribute added to the file", "in.nc", "out.hdf", false, nullptr,
     [](const std::string &out) { ASSERT_TRUE(patchText(out, "", "", "added", "x")); },
     "the file has another attribute, added"},
    {"a packed code", "in.nc", "out.nc", true, nullptr,
     [](const std::string &out) { setProductCode(out, 5); }, "differ from row 0"},
    {"a packed code", "in.hdf", "out.hdf", true, nullptr,
     [](const std::string &out) { setProductCode(out, kLines * kPixels - 2); },
     "differ from row 0"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// otherwise failures show the parameter as raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.label << " (" << c.input << " to " << c.output << (c.pack ? ", packed" : "") << ")";
}

class Verification : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        table_ = dir_.file("products.xml");
        kmtool::writeProductTable(table_, 4);
        // The final 1 overwrites the value left by an earlier test, which names a table in that
        // test's own directory.
        setenv("KELMORA_PRODUCT_TABLE", table_.c_str(), 1);
        kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
    }
    // The case's input, made and prepared.
    std::string input() {
        const Case &c = GetParam();
        kmtool::GranuleSpec spec;
        spec.lines = kLines;
        spec.pixels = kPixels;
        spec.floats = c.pack;
        const std::string in = dir_.file(c.input);
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(kmtool::makeGranule(in, spec));
        // Calling an empty std::function throws std::bad_function_call, hence the test for cases
        // with nullptr.
        if (c.prepare) c.prepare(in);
        return in;
    }
    // Built anew on each call and without a beforeCheck hook, so a later checkComplete doesn't
    // repeat the change.
    CopyOptions options() const {
        CopyOptions o;
        o.to = isNc(GetParam().output) ? FF_NCDF4 : FF_HDF4;
        o.pack = GetParam().pack;
        return o;
    }
    kmtest::TempDir dir_;
    std::string table_;
};

TEST_P(Verification, UnchangedOutputPasses) {
    const std::string in = input();
    const std::string out = dir_.file(GetParam().output);
    EXPECT_NO_THROW(kelmora_tool::copyGranule(in, out, options()));
    // And an existing output is taken as complete.
    EXPECT_NO_THROW(kelmora_tool::checkComplete(in, out, options()));
}

// The first half changes the output from inside copyGranule; the second needs that changed file
// still in place after the failure, and checks it again without the hook.
TEST_P(Verification, ChangedOutputIsCaughtAndNamed) {
    const std::string in = input();
    const std::string out = dir_.file(GetParam().output);
    CopyOptions o = options();
    o.beforeCheck = GetParam().change;
    try {
        kelmora_tool::copyGranule(in, out, o);
        ADD_FAILURE() << "the change was not caught";
    } catch (const kelmora_tool::Failure &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().caught), std::string::npos) << e.what();
        // rfind from position 0 can match only at the start, so this requires the prefix to open
        // the message.
        EXPECT_EQ(std::string(e.what()).rfind("verification: ", 0), 0u) << e.what();
    }
    // The same change found in an existing output (--skip-existing's check).
    try {
        kelmora_tool::checkComplete(in, out, options());
        ADD_FAILURE() << "the existing output was taken as complete";
    } catch (const kelmora_tool::Failure &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().caught), std::string::npos) << e.what();
    }
}

TEST_P(Verification, NoVerifyLeavesTheOutputUnread) {
    const std::string in = input();
    const std::string out = dir_.file(GetParam().output);
    CopyOptions o = options();
    o.verify = false;
    bool called = false;
    // The hook records only that it was reached; with verify off it must not run at all.
    o.beforeCheck = [&](const std::string &) { called = true; };
    EXPECT_NO_THROW(kelmora_tool::copyGranule(in, out, o));
    EXPECT_FALSE(called);
    // What it wrote is the complete copy all the same.
    EXPECT_NO_THROW(kelmora_tool::checkComplete(in, out, options()));
}

// GoogleTest takes only letters, digits and underscores in these names: "a product's code" from
// in.hdf to out.nc becomes a_product_s_code_in_hdf_to_out_nc.
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    std::string name =
        info.param.label + std::string("_") + info.param.input + "_to_" + info.param.output;
    for (char &ch : name) {
        // The cast matters where char is signed: isalnum is undefined for negative values other
        // than EOF.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Changes, Verification, ::testing::ValuesIn(kCases), caseName);

}  // namespace
