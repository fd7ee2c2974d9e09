// Error-return mode: every failure that ends the process in the described mode returns
// instead, silently, with its failure value and the described message as the last failure;
// the library goes on working, and nothing of the failed call stays open.  The switch and the
// format-neutral families first, then the cases of both formats over a table, then those of
// each format alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "error_mode.h"
#include "fixtures.h"
#include "formats.h"
#include "harness.h"
#include "kelmora.h"
#include "nc_helper.h"

// The library calls these through the dynamic linker, so the definitions below, exported by
// the test program, are the ones it reaches.
#define SEAM __attribute__((visibility("default")))

namespace {
bool failAllocation = false;  // allocateProductInfo gives no record
}  // namespace

extern "C" SEAM productInfo *allocateProductInfo(void) noexcept {
    if (failAllocation) {
        return nullptr;
    }
    using Real = productInfo *(void);
    return reinterpret_cast<Real *>(dlsym(RTLD_NEXT, "allocateProductInfo"))();
}

#include "failing_allocation.h"

namespace {

namespace nc = kmtest::nc;
using kmtest::expectReturnsInstead;
using kmtest::FailureCase;
using kmtest::Format;
using kmtest::Outcome;
using kmtest::outcome;
using kmtest::ReturnMode;
using kmtest::TempDir;

constexpr int32_t kBadFormat = 7;
const dsHandle kBad{1, -1, kBadFormat, 0};

// The netCDF-4 file of nc::writeFillFile, in dir.
std::string makeFile(const TempDir &dir) {
    const std::string path = dir.file("f.nc");
    nc::writeFillFile(path);
    return path;
}

// A file opened for writing by the netCDF library itself, outside the library's records.
dsHandle openWritable(const std::string &path) {
    return dsHandle{nc::openWritable(path), -1, FF_NCDF4, 0};
}

size_t openFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// The library at work after a failure: a product created, packed, written, closed, reopened
// and read back, in error-return mode, every call leaving no failure behind.
void expectLibraryWorks(const Format &f = kmtest::kNetcdf) {
    SCOPED_TRACE("the library afterwards");
    ReturnMode mode;
    TempDir dir;
    const std::string path = dir.file("after" + std::string(f.extension));
    const dsHandle h = startDS(path.c_str(), f.fftype, ACCESS_CREATE, 0);
    ASSERT_GE(h.fid, 0);
    EXPECT_EQ(defineDimDS(h, "lines", 2), 0);
    EXPECT_EQ(defineDimDS(h, "pixels", 2), 0);
    const productInfo info = kmtest::record("short", 2);
    const int32_t sizes[3] = {2, 2, 0};
    EXPECT_EQ(createDS2(h, "p", &info, sizes, kmtest::Slots("lines", "pixels", "").get()), 0);
    const float geo[4] = {1, 2, -32767, 4};
    const void *codes = scale_sds(const_cast<float *>(geo), &info, 4);
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(writeDS(h, "p", codes, 0, 0, 0, 2, 2, 0), 0);
    EXPECT_EQ(endDS(h), 0);
    const dsHandle r = openDS(path.c_str());
    EXPECT_EQ(r.fftype, f.fftype);
    short back[4] = {};
    const int32_t start[3] = {0, 0, 0}, count[3] = {2, 2, 0};
    EXPECT_EQ(readDS(r, "p", start, nullptr, count, back), 0);
    EXPECT_EQ(std::vector<short>(back, back + 4), (std::vector<short>{1, 2, -32767, 4}));
    EXPECT_EQ(endDS(r), 0);
    EXPECT_STREQ(kelmoraLastError(), "");
    EXPECT_TRUE(kmtest::handled.empty());
}

void expectAll(const std::vector<FailureCase> &cases, const Format &f = kmtest::kNetcdf) {
    for (const FailureCase &c : cases) {
        expectReturnsInstead(c);
    }
    expectLibraryWorks(f);
}

// ---- the switch ----------------------------------------------------------------------------

TEST(ErrorMode, SwitchReturnsThePreviousModeAndRefusesUnknownOnes) {
    EXPECT_EQ(kelmoraSetErrorMode(KELMORA_ERRORS_EXIT), KELMORA_ERRORS_EXIT);  // the default
    EXPECT_EQ(kelmoraSetErrorMode(KELMORA_ERRORS_RETURN), KELMORA_ERRORS_EXIT);
    EXPECT_EQ(kelmoraSetErrorMode(2), -1);
    EXPECT_EQ(kelmoraSetErrorMode(-1), -1);
    EXPECT_EQ(kelmoraSetErrorMode(KELMORA_ERRORS_RETURN), KELMORA_ERRORS_RETURN);  // unchanged
    // a failure, then a mode change: the last failure is gone
    int32_t type = 0;
    EXPECT_NE(getTypeDS(dsHandle{123456, -1, FF_NCDF4, 0}, "v", &type), 0);
    EXPECT_STRNE(kelmoraLastError(), "");
    EXPECT_EQ(kelmoraLastStatus(), nc::kEBadId);
    EXPECT_EQ(kelmoraSetErrorMode(7), -1);  // an unknown mode changes nothing, clears nothing
    EXPECT_STRNE(kelmoraLastError(), "");
    EXPECT_EQ(kelmoraSetErrorMode(KELMORA_ERRORS_EXIT), KELMORA_ERRORS_RETURN);
    EXPECT_STREQ(kelmoraLastError(), "");
    EXPECT_EQ(kelmoraLastStatus(), -1);
}

TEST(ErrorMode, EveryCallClearsTheLastFailureWhenItStarts) {
    ReturnMode mode;
    int32_t type = 0;
    const dsHandle closed{123456, -1, FF_NCDF4, 0};
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"s2u",
         [] {
             char t[2] = "a";
             s2u(t, t);
         }},
        {"endaccessDS",
         [] {
             endaccessDS(dsHandle{-1, -1, FF_NCDF4, 0});
         }},
        {"selectDS (absent)", [&] { EXPECT_EQ(selectDS(closed, "v"), -1); }},
        {"findAttr (absent)", [&] { EXPECT_EQ(findAttr(closed, "a"), -1); }},
        {"readAttrStr (absent)", [&] { EXPECT_EQ(readAttrStr(closed, "a"), nullptr); }},
        {"getDataTypeInt",
         [] {
             const productInfo info = kmtest::record("short", 2);
             EXPECT_EQ(getDataTypeInt(&info), 22);
         }},
        {"findProductInfo",
         [] {
             productInfo info{};
             findProductInfo("no such product", 0, &info);
         }},
        {"kelmoraSetThreads (refused)", [] { EXPECT_EQ(kelmoraSetThreads(-1), -1); }},
    };
    for (const auto &[name, call] : calls) {
        EXPECT_NE(getTypeDS(closed, "v", &type), 0);
        ASSERT_STRNE(kelmoraLastError(), "");
        call();
        EXPECT_STREQ(kelmoraLastError(), "") << name;
        EXPECT_EQ(kelmoraLastStatus(), -1) << name;
    }
}

// A failure the described mode survives prints nothing here either, is handed over once, and
// is the last failure with its status; a warning goes to the handler alone.
TEST(ErrorMode, ReportedFailuresAndWarningsGoToTheHandlerOnly) {
    const dsHandle closed{123456, -1, FF_NCDF4, 0};
    const kmtest::ChildResult described = kmtest::runInChild([&] {
        int32_t dims[1];
        getDimsDS(closed, "v", dims);
    });
    const std::string message = kmtest::withoutOuterNewlines(described.out);
    ASSERT_NE(message, "");
    ReturnMode mode;
    int32_t dims[1] = {0};
    float data[2] = {1, 2};
    productInfo asFloat = kmtest::record("float", 2);
    asFloat.productName = kmtest::mutableText("sst");
    const kmtest::Captured streams = kmtest::captureStreams([&] {
        EXPECT_EQ(getDimsDS(closed, "v", dims), nc::kEBadId);
        EXPECT_EQ(kelmoraLastError(), message);
        EXPECT_EQ(kelmoraLastStatus(), nc::kEBadId);
        EXPECT_EQ(scale_sds(data, &asFloat, 2), data);
        EXPECT_STREQ(kelmoraLastError(), "");  // a warning is no failure
    });
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "");
    ASSERT_EQ(kmtest::handled.size(), 2u);
    EXPECT_EQ(kmtest::handled[0], (kmtest::Message{'E', message}));
    EXPECT_EQ(kmtest::handled[1].severity, 'W');
    // the inner line break stays; the trailing one goes
    EXPECT_TRUE(std::regex_match(
        kmtest::handled[1].text,
        std::regex("-W- [^/ ]+ Line [0-9]+: Stubbornly refusing to scale floating point data: "
                   "\n\tsst")))
        << kmtest::handled[1].text;
}

TEST(ErrorMode, TheDescribedModeNeverCallsTheHandler) {
    const kmtest::ChildResult r = kmtest::runInChild([] {
        kmtest::handled.clear();  // what earlier cases of this process left
        kelmoraSetMessageHandler(kmtest::recordMessage, &kmtest::handled);
        const productInfo info = kmtest::record("Short", 2);
        std::atexit([] { std::printf("handled %zu\n", kmtest::handled.size()); });
        getDataTypeInt(&info);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("-E- [^/ ]+ [0-9]+: datatype Short is not valid\nhandled 0\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

// ---- the process-ending cases, family by family ----------------------------------------------

TEST(ErrorModeCases, TheDispatchFailureOfEveryDispatchedFunction) {
    TempDir dir;
    const productInfo info = kmtest::record("short", 2);
    const int32_t zeros[3] = {0, 0, 0};
    int32_t a = 0, b = 0, dims[3];
    short values[4] = {};
    char name[KELMORA_MAX_NAME];
    char slots[3][80];
    expectAll({
        {"startDS", [&] { return outcome(startDS(dir.file("x").c_str(), kBadFormat, 1, 0)); },
         "fid -1"},
        {"endDS", [&] { return outcome(endDS(kBad)); }, "-1"},
        {"selectDS", [&] { return outcome(selectDS(kBad, "v")); }, "-1"},
        {"checkDS", [&] { return outcome(checkDS(kBad, "v")); }, "-1"},
        {"fileInfo", [&] { return outcome(fileInfo(kBad, &a, &b)); }, "-1"},
        {"getDimsDS", [&] { return outcome(getDimsDS(kBad, "v", dims)); }, "-1"},
        {"getTypeDS", [&] { return outcome(getTypeDS(kBad, "v", &a)); }, "-1"},
        {"readDS", [&] { return outcome(readDS(kBad, "v", zeros, zeros, zeros, values)); }, "-1"},
        {"writeDS", [&] { return outcome(writeDS(kBad, "v", values, 0, 0, 0, 1, 0, 0)); }, "-1"},
        {"findAttr", [&] { return outcome(findAttr(kBad, "a")); }, "-1"},
        {"readAttr", [&] { return outcome(readAttr(kBad, "a", values)); }, "-1"},
        {"readAttrStr", [&] { return outcome(readAttrStr(kBad, "a")); }, "NULL"},
        {"infoAttr", [&] { return outcome(infoAttr(kBad, "a", &a, &b)); }, "-1"},
        {"setAttr", [&] { return outcome(setAttr(kBad, "a", nc::kTypes.int16, 1, values)); }, "-1"},
        {"SetChrGA", [&] { return outcome(SetChrGA(kBad, "a", "t")); }, "-1"},
        {"SetF64GA", [&] { return outcome(SetF64GA(kBad, "a", 1.0)); }, "-1"},
        {"SetF32GA", [&] { return outcome(SetF32GA(kBad, "a", 1.0f)); }, "-1"},
        {"SetI16GA", [&] { return outcome(SetI16GA(kBad, "a", 1)); }, "-1"},
        {"SetI8GA", [&] { return outcome(SetI8GA(kBad, "a", 1)); }, "-1"},
        {"SetI32GA", [&] { return outcome(SetI32GA(kBad, "a", 1)); }, "-1"},
        {"createDS2",
         [&] {
             return outcome(
                 createDS2(kBad, "v", &info, zeros, kmtest::Slots("lines", "pixels", "").get()));
         },
         "-1"},
        {"defineDimDS", [&] { return outcome(defineDimDS(kBad, "d", 3)); }, "-1"},
        {"openGroupDS", [&] { return outcome(openGroupDS(kBad, "g")); }, "fid -1"},
        {"openProductsDS", [&] { return outcome(openProductsDS(kBad)); }, "fid -1"},
        {"closeGroupDS", [&] { return outcome(closeGroupDS(kBad)); }, "-1"},
        {"defineDS",
         [&] {
             return outcome(defineDS(kBad, "v", nc::kTypes.int16, 2, zeros,
                                     kmtest::Slots("lines", "pixels", "").get()));
         },
         "-1"},
        {"groupNameDS", [&] { return outcome(groupNameDS(kBad, 0, name, sizeof name)); }, "-1"},
        {"datasetNameDS", [&] { return outcome(datasetNameDS(kBad, 0, name, sizeof name)); }, "-1"},
        {"attrNameDS", [&] { return outcome(attrNameDS(kBad, 0, name, sizeof name)); }, "-1"},
        {"getRankDS", [&] { return outcome(getRankDS(kBad, "v", &a)); }, "-1"},
        {"getDimNamesDS", [&] { return outcome(getDimNamesDS(kBad, "v", slots)); }, "-1"},
    });
}

TEST(ErrorModeCases, WriteDsNetcdf) {
    TempDir dir;
    const std::string path = makeFile(dir);
    const std::string old = dir.file("old.nc");
    nc::writeOldClassicFile(old);
    const short values[15] = {};
    const long long wide[3] = {};
    // what the netCDF library says to a write into a file opened read-only
    const int32_t readOnly = nc::readOnlyWriteStatus(path);
    ASSERT_NE(readOnly, nc::kNoErr);
    auto writing = [&](const char *name, const void *data, int32_t c0, int32_t c1, int32_t c2) {
        return [&, name, data, c0, c1, c2] {
            const dsHandle h = openWritable(path);
            const Outcome o = outcome(writeDS(h, name, data, 0, 0, 0, c0, c1, c2));
            nc::close(h.fid);
            return o;
        };
    };
    expectAll({
        {"unknown variable", writing("nosuch", values, 4, 3, 0), std::to_string(nc::kENotVar),
         nc::kENotVar},
        {"read-only file",
         [&] {
             const dsHandle h = openDS(path.c_str());
             const Outcome o = outcome(writeDS(h, "v", values, 0, 0, 0, 1, 3, 0));
             endDS(h);
             return o;
         },
         std::to_string(readOnly), readOnly},
        {"past the end", writing("v", values, 5, 3, 0), std::to_string(nc::kEEdge), nc::kEEdge},
        {"a fill value of a type it cannot stage", writing("wide", wide, 3, 0, 0), "-1"},
        {"a fill value of two values",
         [&] {
             const dsHandle h = openWritable(old);
             const Outcome o = outcome(writeDS(h, "v", values, 0, 0, 0, 3, 0, 0));
             nc::close(h.fid);
             return o;
         },
         "-1"},
        // checked against the dimensions before anything is staged
        {"a huge slab", writing("v", values, INT32_MAX, INT32_MAX, INT32_MAX),
         std::to_string(nc::kEEdge), nc::kEEdge},
    });
}

TEST(ErrorModeCases, ProductDrivenCreation) {
    TempDir dir;
    const std::string path = makeFile(dir);
    const std::string table = dir.file("products.xml");
    kmtest::writeFile(table, R"(<?xml version="1.0"?>
<productTable><product name="badtype"><dataType>Float</dataType></product></productTable>
)");
    setenv("KELMORA_PRODUCT_TABLE", table.c_str(), 1);
    const int32_t sizes[3] = {4, 3, 0};
    const kmtest::Slots slots("lines", "pixels", "");
    auto creating = [&](const char *name, productInfo info, const char(*names)[80]) {
        return [&, name, info, names] {
            const dsHandle h = openWritable(path);
            const Outcome o = outcome(createDS2(h, name, &info, nullptr, names));
            nc::close(h.fid);
            return o;
        };
    };
    auto fromTable = [&](const char *product) {
        return [&, product] {
            const dsHandle h = openWritable(path);
            const Outcome o = outcome(createDS(h, 0, product, sizes, slots.get()));
            nc::close(h.fid);
            return o;
        };
    };
    const kmtest::Slots missing("lines", "no such", "");
    productInfo rank4 = kmtest::record("short", 4);
    productInfo badType = kmtest::record("Short", 2);
    expectAll({
        // first: the record of createDS is allocated once per process
        {"no product record",
         [&] {
             failAllocation = true;
             const Outcome o = fromTable("sst")();
             failAllocation = false;
             return o;
         },
         "-1"},
        {"a product the table does not hold", fromTable("unknown"), "-1"},
        {"a product of an invalid type", fromTable("badtype"), "-1"},
        {"no product name", fromTable(nullptr), "-1"},
        {"no dataset name", creating(nullptr, kmtest::record("short", 2), slots.get()), "-1"},
        {"rank above 3", creating("n", rank4, slots.get()), "-1"},
        {"no dimension names", creating("n", kmtest::record("short", 2), nullptr), "-1"},
        {"no record",
         [&] {
             const dsHandle h = openWritable(path);
             const Outcome o = outcome(createDS2(h, "n", nullptr, nullptr, slots.get()));
             nc::close(h.fid);
             return o;
         },
         "-1"},
        {"a missing dimension", creating("n", kmtest::record("short", 2), missing.get()),
         std::to_string(nc::kEBadDim), nc::kEBadDim},
        {"an invalid type", creating("n", badType, slots.get()), "-1"},
        {"a variable of that name exists", creating("v", kmtest::record("short", 2), slots.get()),
         std::to_string(nc::kENameInUse), nc::kENameInUse},
        {"CreateNCDF in a read-only file",
         [&] {
             const dsHandle h = openDS(path.c_str());
             const int dimids[1] = {0};
             const Outcome o =
                 outcome(CreateNCDF(h, "n", "L", nullptr, nullptr, 0, 1, 1, 0, nullptr, nullptr,
                                    nullptr, nullptr, -1, nc::kTypes.int16, 1, dimids));
             endDS(h);
             return o;
         },
         std::to_string(nc::kEPerm), nc::kEPerm},
    });
    // a failed definition in define mode leaves the file usable: it closes, and holds v still
    const dsHandle h = openDS(path.c_str());
    EXPECT_GE(selectDS(h, "v"), 0);
    EXPECT_EQ(selectDS(h, "n"), -1);
    EXPECT_EQ(endDS(h), 0);
}

// A table that cannot be read gives its table error alone, not also a "not found".
TEST(ErrorModeCases, TheProductCatalogue) {
    TempDir dir;
    const std::string path = makeFile(dir);
    const std::string product = "<product name=\"a\"><dataType>short</dataType>";
    const struct {
        const char *name;
        const char *text;  // nullptr: no file
    } tables[] = {
        {"unreadable", nullptr},
        {"malformed", "<productTable><product name=\"a\">"},
        {"not a table", "<other/>"},
        {"not a number",
         "<productTable><product name=\"a\"><dataType>short</dataType>"
         "<validMin>1.5x</validMin></product></productTable>"},
        {"rank outside 0 to 3",
         "<productTable><product name=\"a\"><dataType>short</dataType><rank>4</rank>"
         "</product></productTable>"},
        {"no dataType",
         "<productTable><product name=\"a\"><rank>1</rank></product></productTable>"},
    };
    std::vector<FailureCase> cases;
    for (const auto &t : tables) {
        const std::string table = dir.file(std::string(t.name) + ".xml");
        if (t.text != nullptr) {
            kmtest::writeFile(table, t.text);
        }
        cases.push_back({std::string("findProductInfo: ") + t.name,
                         [table] {
                             setenv("KELMORA_PRODUCT_TABLE", table.c_str(), 1);
                             productInfo info{};
                             info.rank = 99;
                             const Outcome o = outcome(findProductInfo("a", 0, &info));
                             EXPECT_EQ(info.rank, 99);  // left as it was
                             return o;
                         },
                         "0"});
        cases.push_back({std::string("createDS: ") + t.name,
                         [table, path] {
                             setenv("KELMORA_PRODUCT_TABLE", table.c_str(), 1);
                             const dsHandle h = openWritable(path);
                             const int32_t sizes[3] = {4, 3, 0};
                             const kmtest::Slots slots("lines", "pixels", "");
                             const Outcome o = outcome(createDS(h, 0, "a", sizes, slots.get()));
                             nc::close(h.fid);
                             return o;
                         },
                         "-1"});
    }
    cases.push_back({"the netCDF helper's check",
                     [] {
                         check_err(nc::kEBadId, 12, "caller.c");
                         return outcome(std::string("returned"));
                     },
                     "returned", nc::kEBadId});
    expectAll(cases);
    unsetenv("KELMORA_PRODUCT_TABLE");
}

// ---- the cases of both formats ---------------------------------------------------------------

class ErrorModeEachFormat : public ::testing::TestWithParam<const Format *> {
  protected:
    const Format &f = *GetParam();
    TempDir dir;
};

// A file the product list cannot read; what of it the format library keeps open for good
// stays, nothing else.
TEST_P(ErrorModeEachFormat, ProductList) {
    auto listing = [](std::string path) {
        return [path] {
            char *list = reinterpret_cast<char *>(1);  // must come back NULL
            int32_t flagsType = -5;
            const Outcome o = outcome(getProdlist(path.c_str(), &list, &flagsType));
            return Outcome{
                o.value + (list == nullptr ? " NULL" : " set") + " " + std::to_string(flagsType),
                o.lastError, o.lastStatus};
        };
    };
    for (const kmtest::UnreadableFile &file : f.unreadableFiles(dir)) {
        if (file.make != nullptr) {
            file.make(file.path);
        }
        const size_t filesBefore = openFiles();
        expectReturnsInstead({file.label, listing(file.path), "-1 NULL -5"});
        EXPECT_EQ(openFiles(), filesBefore + file.keptOpen) << file.label << ": a file left open";
    }
    expectLibraryWorks(f);
}

TEST_P(ErrorModeEachFormat, AFailedTextAllocation) {
#if KM_FAILING_ALLOCATION
    const std::string path = dir.file("t" + std::string(f.extension));
    const char text[] = "a text of a known length";
    {
        const dsHandle h = startDS(path.c_str(), f.fftype, ACCESS_CREATE, 0);
        ASSERT_EQ(SetChrGA(h, "long", text), 0);
        ASSERT_EQ(endDS(h), 0);
    }
    expectReturnsInstead({"readAttrStr",
                          [&] {
                              const dsHandle h = openDS(path.c_str());
                              int32_t type = 0, count = 0;
                              // the metadata read before the failure: the text and its NUL
                              EXPECT_EQ(infoAttr(h, "long", &type, &count), 0);
                              EXPECT_EQ(count, static_cast<int32_t>(sizeof text));
                              failBytes = static_cast<size_t>(count) + 1;  // and a terminator
                              const Outcome o = outcome(readAttrStr(h, "long"));
                              failBytes = 0;
                              endDS(h);
                              return o;
                          },
                          "NULL"});
    expectLibraryWorks(f);
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocator";
#endif
}

INSTANTIATE_TEST_SUITE_P(, ErrorModeEachFormat, ::testing::Values(&kmtest::kHdf4, &kmtest::kNetcdf),
                         [](const auto &info) { return std::string(info.param->name); });

// ---- the format-neutral families, continued --------------------------------------------------

TEST(ErrorModeCases, PackingAndUnpacking) {
    const productInfo invalid = kmtest::record("Short", 2);
    float data[2] = {1, 2};
    const short codes[2] = {1, 2};
    expectAll({
        {"getDataTypeInt", [&] { return outcome(static_cast<int32_t>(getDataTypeInt(&invalid))); },
         "-1"},
        {"scale_sds", [&] { return outcome(scale_sds(data, &invalid, 2)); }, "NULL"},
        {"unscale_sds", [&] { return outcome(unscale_sds(codes, &invalid, 0, 2, 1)); }, "NULL"},
    });
}

// ---- failed allocations ----------------------------------------------------------------------

TEST(ErrorModeCases, FailedAllocations) {
#if KM_FAILING_ALLOCATION
    TempDir dir;
    const std::string path = makeFile(dir);
    const productInfo shortProduct = kmtest::record("short", 2);
    // A run of 2^31 - 1 floats cannot get its buffer in 1 GiB of address space.
    auto limited = [](const std::function<const void *()> &call) {
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        const rlimit limit{1UL << 30, saved.rlim_max};
        setrlimit(RLIMIT_AS, &limit);
        const void *p = call();
        const Outcome o = outcome(p);
        setrlimit(RLIMIT_AS, &saved);
        return o;
    };
    expectAll({
        {"getProdlist",
         [&] {
             char *list = reinterpret_cast<char *>(1);
             int32_t flagsType = 0;
             Dl_info self;
             EXPECT_NE(dladdr(reinterpret_cast<void *>(&getProdlist), &self), 0);
             failCallocIn = self.dli_fbase;  // libkelmora's own callocs fail
             const int32_t rc = getProdlist(path.c_str(), &list, &flagsType);
             failCallocIn = nullptr;
             const Outcome o = outcome(rc);
             return outcome(o.value + (list == nullptr ? " NULL" : " set"));
         },
         "-1 NULL"},
        {"float2int8",
         [&] {
             return limited([] {
                 return static_cast<const void *>(float2int8(nullptr, 0, INT32_MAX, 1, 1, 0));
             });
         },
         "NULL"},
        {"unscale_sds",
         [&] {
             return limited([&] {
                 return static_cast<const void *>(
                     unscale_sds(nullptr, &shortProduct, 0, INT32_MAX, 1));
             });
         },
         "NULL"},
    });
    // The buffers that could not grow are consistent: a short run allocates anew and works.
    ReturnMode mode;
    const float geo[3] = {1, 2, 3};
    const int8_t *packed = float2int8(geo, 0, 3, 1, 1, 0);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(std::vector<int8_t>(packed, packed + 3), (std::vector<int8_t>{1, 2, 3}));
    const short stored[2] = {5, 6};
    const float *unpacked = unscale_sds(stored, &shortProduct, 0, 2, 1);
    ASSERT_NE(unpacked, nullptr);
    EXPECT_EQ(std::vector<float>(unpacked, unpacked + 2), (std::vector<float>{5, 6}));
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocator";
#endif
}

// ---- chunks that cannot be stored ----------------------------------------------------------

// The file size limit lowered to 64 KiB (room for a file's start, not for its chunks) for the
// object's life, SIGXFSZ ignored; both restored afterwards.
class FileSizeLimit {
  public:
    FileSizeLimit() : previous_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        const rlimit limit{64 * 1024, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

  private:
    rlimit saved_{};
    void (*previous_)(int);
};

// The thread setting n for the object's life.
struct Threads {
    explicit Threads(int32_t n) : previous(kelmoraSetThreads(n)) {}
    ~Threads() { kelmoraSetThreads(previous); }
    int32_t previous;
};

constexpr int kNoiseLines = 256, kNoisePixels = 4096, kNoiseChunkLines = 16;

// A file created by startDS with int "noise"(lines, pixels), chunked 16 lines by every pixel,
// deflated: its whole lines go to the chunk engine.
dsHandle createNoise(const std::string &path) {
    const dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    nc::defineNoise(h.fid, kNoiseLines, kNoisePixels, kNoiseChunkLines);
    return h;
}

// Line l of "noise": values that do not compress.
std::vector<int> noiseLine(int l) {
    std::vector<int> values(kNoisePixels);
    uint32_t state = static_cast<uint32_t>(l) * 2654435761u + 1;
    for (auto &v : values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int>(state);
    }
    return values;
}

// The result of the first of lines [first, last) of "noise" whose writeDS fails, or 0.
int32_t writeNoise(const dsHandle &h, int first, int last) {
    for (int l = first; l < last; ++l) {
        if (const int32_t rc =
                writeDS(h, "noise", noiseLine(l).data(), l, 0, 0, 1, kNoisePixels, 0);
            rc != 0) {
            return rc;
        }
    }
    return 0;
}

// The descriptors of this process open on path.
int openDescriptors(const std::string &path) {
    const std::filesystem::path target = std::filesystem::canonical(path);
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(entry.path(), ec) == target;
    }
    return n;
}

// A chunk that cannot be stored is the failure of the call during which it is found (writeDS,
// readDS or endDS); the file's pending chunks go with it, endDS still closes the file, and
// another file written through the chunk engine is whole.
TEST(ErrorModeCases, ChunksThatCannotBeStored) {
    TempDir dir;
    const std::string hdfError = std::to_string(nc::kEHdfErr);
    using Call = std::function<Outcome(const dsHandle &)>;
    // With n threads: a new file, written by before and then, while it may not grow, by the
    // failing call.  Afterwards (reached in error-return mode only), once the file may grow
    // again, endDS fails as well (a chunk that could not be stored fails its file: no later
    // call reports success), closes the file and leaves nothing of it open.  Its message is the
    // endDS's own, not the case's.
    auto whileFull = [&](int32_t n, const char *file,
                         const std::function<void(const dsHandle &)> &before, const Call &failing) {
        return [&dir, n, file, before, failing] {
            const Threads threads(n);
            const std::string path = dir.file(file);
            const dsHandle h = createNoise(path);
            before(h);
            Outcome o;
            {
                const FileSizeLimit full;
                o = failing(h);
            }
            const size_t reported = kmtest::handled.size();
            EXPECT_EQ(endDS(h), nc::kEHdfErr);
            EXPECT_TRUE(std::regex_search(kelmoraLastError(), std::regex("for noise of .*\\.nc$")))
                << kelmoraLastError();
            kmtest::handled.resize(std::min(kmtest::handled.size(), reported));
            EXPECT_FALSE(nc::isOpen(h.fid)) << "the file is closed";
            EXPECT_EQ(openDescriptors(path), 0);
            return o;
        };
    };
    auto nothing = [](const dsHandle &) {};
    expectAll({
        {"writeDS of lines that complete bands",
         whileFull(2, "bands.nc", nothing,
                   [](const dsHandle &h) { return outcome(writeNoise(h, 0, kNoiseLines)); }),
         hdfError, nc::kEHdfErr},
        {"writeDS that the direct path takes, after pending lines",
         whileFull(
             1, "direct.nc",
             [](const dsHandle &h) {
                 EXPECT_EQ(writeNoise(h, 0, kNoiseChunkLines - 1), 0);  // pending: nothing stored
             },
             [](const dsHandle &h) {
                 // Part of a line: the pending band is stored first.
                 return outcome(writeDS(h, "noise", noiseLine(0).data(), 0, 0, 0, 1, 8, 0));
             }),
         hdfError, nc::kEHdfErr},
        {"writeDS or readDS, whichever stores the band",
         whileFull(4, "read.nc", nothing,
                   [](const dsHandle &h) {
                       if (const int32_t written = writeNoise(h, 0, kNoiseChunkLines);
                           written != 0) {
                           return outcome(written);
                       }
                       int32_t back[kNoisePixels];
                       const int32_t start[3] = {0, 0, 0}, count[3] = {1, kNoisePixels, 0};
                       return outcome(readDS(h, "noise", start, nullptr, count, back));
                   }),
         hdfError, nc::kEHdfErr},
        {"endDS of a band still being assembled",
         [&] {
             const Threads threads(2);
             const dsHandle h = createNoise(dir.file("end.nc"));
             EXPECT_EQ(writeNoise(h, 0, kNoiseChunkLines / 2), 0);
             Outcome o;
             {
                 const FileSizeLimit full;
                 o = outcome(endDS(h));
             }
             // netCDF keeps a file whose close could not be written; it closes once it can.
             EXPECT_EQ(nc::close(h.fid), nc::kNoErr);
             return o;
         },
         hdfError, nc::kEHdfErr},
    });
    // The chunk engine at work afterwards, in error-return mode.
    ReturnMode mode;
    const Threads threads(2);
    const std::string good = dir.file("good.nc");
    const dsHandle h = createNoise(good);
    EXPECT_EQ(writeNoise(h, 0, kNoiseLines), 0);
    EXPECT_EQ(endDS(h), 0);
    EXPECT_STREQ(kelmoraLastError(), "");
    const std::vector<std::vector<int>> lines =
        nc::intLines(good, "noise", kNoiseLines, kNoisePixels);
    for (int l = 0; l < kNoiseLines; ++l) {
        EXPECT_EQ(lines[static_cast<size_t>(l)], noiseLine(l)) << "line " << l;
    }
}

// ---- nothing lost ------------------------------------------------------------------------------

// Lines written before a failed write are in the file after endDS, and the handle goes on
// working between: a write to an unknown variable, a huge one and one past the end fail, the
// lines around them stay.
TEST(ErrorModeKeeps, DataWrittenBeforeAFailure) {
    TempDir dir;
    const std::string path = makeFile(dir);
    const short line[3][3] = {{1, 2, 3}, {4, -32767, 6}, {7, 8, 9}};
    const short tooMany[15] = {};
    {
        ReturnMode mode;
        const dsHandle h = openWritable(path);
        EXPECT_EQ(writeDS(h, "v", line[0], 0, 0, 0, 1, 3, 0), 0);
        EXPECT_EQ(writeDS(h, "nosuch", line[1], 1, 0, 0, 1, 3, 0), nc::kENotVar);
        EXPECT_EQ(writeDS(h, "v", line[1], 1, 0, 0, 1, 3, 0), 0);
        EXPECT_EQ(writeDS(h, "v", line[2], 0, 0, 0, INT32_MAX, INT32_MAX, 2), nc::kEEdge);
        EXPECT_EQ(writeDS(h, "v", tooMany, 0, 0, 0, 5, 3, 0), nc::kEEdge);
        EXPECT_EQ(writeDS(h, "v", line[2], 2, 0, 0, 1, 3, 0), 0);  // the staging buffer holds
        EXPECT_STREQ(kelmoraLastError(), "");
        EXPECT_EQ(endDS(h), 0);
        EXPECT_EQ(kmtest::handled.size(), 3u);
    }
    const dsHandle r = openDS(path.c_str());
    short back[12] = {};
    const int32_t start[3] = {0, 0, 0}, count[3] = {4, 3, 0};
    ASSERT_EQ(readDS(r, "v", start, nullptr, count, back), 0);
    EXPECT_EQ(std::vector<short>(back, back + 12),
              (std::vector<short>{1, 2, 3, 4, -999, 6, 7, 8, 9, -999, -999, -999}));
    EXPECT_EQ(endDS(r), 0);
}

// ---- HDF4's own cases ----------------------------------------------------------------------

TEST(ErrorModeCasesHdf4, ProductDrivenCreation) {
    TempDir dir;
    const std::string path = dir.file("c.hdf");
    const int32_t sizes[3] = {2, 2, 0};
    const kmtest::Slots slots("lines", "pixels", "");
    auto creating = [&](productInfo info, const int32_t *dimSizes) {
        return [&, info, dimSizes] {
            const dsHandle h = startDS(path.c_str(), FF_HDF4, ACCESS_CREATE, 0);
            const Outcome o = outcome(createDS2(h, "n", &info, dimSizes, slots.get()));
            endDS(h);
            return o;
        };
    };
    expectAll(
        {
            {"an invalid type", creating(kmtest::record("Short", 2), sizes), "-1"},
            {"no dimension lengths", creating(kmtest::record("short", 2), nullptr), "-1"},
        },
        kmtest::kHdf4);
}

}  // namespace
