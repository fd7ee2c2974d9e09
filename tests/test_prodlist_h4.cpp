// The product list of HDF4 Level-2 files.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using kmtest::runInChild;
using kmtest::TempDir;

constexpr int32_t kUntouched = -12345;  // the caller's *flagsType before the call

struct Sds {
    std::string name;
    int32 type;
};

struct Layout {
    std::vector<Sds> entries;                     // the Vgroup's datasets, in its order
    const char *vgroupName = "Geophysical Data";  // nullptr: no Vgroup
    std::vector<int32> strayRefs = {};            // appended entries that name no dataset
};

// An HDF4 Level-2 file.  The datasets are created in the reverse of the Vgroup's order, so
// that only the Vgroup gives the listed order, and one more dataset stays outside it.
void writeLevel2(const std::string &path, const Layout &layout) {
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    ASSERT_NE(sd, FAIL);
    const int32 fid = Hopen(path.c_str(), DFACC_WRITE, 0);
    ASSERT_NE(fid, FAIL);
    int32 dims[1] = {2};
    const auto create = [&](const Sds &s) {
        const int32 sds = SDcreate(sd, s.name.c_str(), s.type, 1, dims);
        EXPECT_NE(sds, FAIL) << s.name;
        const int32 ref = SDidtoref(sds);
        SDendaccess(sds);
        return ref;
    };
    create({"longitude", DFNT_FLOAT32});
    std::vector<int32> refs(layout.entries.size());
    for (size_t i = layout.entries.size(); i-- > 0;) {
        refs[i] = create(layout.entries[i]);
    }
    ASSERT_NE(Vstart(fid), FAIL);
    if (layout.vgroupName != nullptr) {
        const int32 vg = Vattach(fid, -1, "w");
        ASSERT_NE(vg, FAIL);
        EXPECT_NE(Vsetname(vg, layout.vgroupName), FAIL);
        for (const int32 ref : refs) {
            EXPECT_NE(Vaddtagref(vg, DFTAG_NDG, ref), FAIL);
        }
        for (const int32 ref : layout.strayRefs) {
            EXPECT_NE(Vaddtagref(vg, DFTAG_NDG, ref), FAIL);
        }
        Vdetach(vg);
    }
    Vend(fid);
    EXPECT_EQ(SDend(sd), SUCCEED);
    EXPECT_EQ(Hclose(fid), SUCCEED);
}

size_t openFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Standard error of a child that ended the process, without the summary LeakSanitizer adds
// when the format libraries' own allocations, left behind by the exit, were suppressed.
std::string ownStandardError(const std::string &err) {
#if defined(__SANITIZE_ADDRESS__)
    static const std::regex summary("-+\nSuppressions used:\n(.*\n)*-+\n\n$");
    return std::regex_replace(err, summary, "");
#else
    return err;
#endif
}

struct Listed {
    std::string text;
    int32_t flagsType;
};

// Lists path's products, checking that the file was closed again, that the list takes
// exactly bytes (seen where AddressSanitizer shows it) and that it can be freed.
Listed listProducts(const std::string &path, [[maybe_unused]] size_t bytes) {
    char *list = nullptr;
    int32_t flagsType = kUntouched;
    const size_t filesBefore = openFiles();
    EXPECT_EQ(getProdlist(path.c_str(), &list, &flagsType), 0);
    EXPECT_EQ(openFiles(), filesBefore);
    if (list == nullptr) {
        ADD_FAILURE() << "no list";
        return {"", flagsType};
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_FALSE(__asan_address_is_poisoned(list + bytes - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(list + bytes));
#endif
    Listed r{list, flagsType};
    std::free(list);
    return r;
}

struct ListCase {
    const char *label;
    std::vector<Sds> entries;
    std::vector<std::string> products;  // what the list holds, in order
    int32_t flagsType;                  // kUntouched: no flag dataset
};

TEST(ProdlistHdf4, ListsTheVgroupsDatasetsAndReportsTheFlagType) {
    // SDstart crashes on a file holding a dataset name of the full H4_MAX_NC_NAME
    // characters, so the longest name tried is one shorter.
    const std::string longName(H4_MAX_NC_NAME - 1, 'n');
    const ListCase cases[] = {
        {"flags among products",
         {{"a", DFNT_FLOAT32}, {"bb", DFNT_INT16}, {"l2_flags", DFNT_INT32}, {"ccc", DFNT_UINT8}},
         {"a", "bb", "ccc"},
         DFNT_INT32},
        {"flags first, stored as int16",
         {{"l2_flags", DFNT_INT16}, {"x1", DFNT_FLOAT32}},
         {"x1"},
         DFNT_INT16},
        {"flags last, stored as uint8",
         {{"chlor_a", DFNT_FLOAT32}, {"l2_flags", DFNT_UINT8}},
         {"chlor_a"},
         DFNT_UINT8},
        {"only flags", {{"l2_flags", DFNT_INT32}}, {}, DFNT_INT32},
        {"no flags", {{"a", DFNT_FLOAT32}, {"b", DFNT_FLOAT64}}, {"a", "b"}, kUntouched},
        {"names near the flag name",
         {{"L2_flags", DFNT_INT32}, {"l2_flags2", DFNT_INT32}, {"l2_flag", DFNT_INT32}},
         {"L2_flags", "l2_flags2", "l2_flag"},
         kUntouched},
        {"single product", {{"x", DFNT_FLOAT32}}, {"x"}, kUntouched},
        {"longest name", {{longName, DFNT_FLOAT32}, {"b", DFNT_INT8}}, {longName, "b"}, kUntouched},
        {"empty Vgroup", {}, {}, kUntouched},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.file("l2.hdf");
        writeLevel2(path, {c.entries});
        std::string expected;
        size_t bytes = 1;
        for (const std::string &p : c.products) {
            expected += (expected.empty() ? "" : ",") + p;
            bytes += p.size() + 1;
        }
        const Listed r = listProducts(path, bytes);
        EXPECT_EQ(r.text, expected);
        EXPECT_EQ(r.flagsType, c.flagsType);
    }
}

TEST(ProdlistHdf4, SucceedsSilently) {
    TempDir dir;
    const std::string path = dir.file("l2.hdf");
    writeLevel2(path, {{{"a", DFNT_FLOAT32},
                        {"bb", DFNT_INT16},
                        {"l2_flags", DFNT_INT32},
                        {"ccc", DFNT_FLOAT32}}});
    const auto r = runInChild([&] {
        char *list = nullptr;
        int32_t flagsType = kUntouched;
        const int32_t rc = getProdlist(path.c_str(), &list, &flagsType);
        std::printf("%d %s %d\n", rc, list, flagsType);
        std::free(list);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 a,bb,ccc 24\n");
    EXPECT_EQ(r.err, "");
}

// Files without the Vgroup give the empty list: they hold no products.
TEST(ProdlistHdf4, FileWithoutTheVgroupHasNoProducts) {
    const std::vector<Sds> datasets = {{"a", DFNT_FLOAT32}, {"l2_flags", DFNT_INT32}};
    const struct {
        const char *label;
        Layout layout;
    } cases[] = {
        {"no Vgroup", {datasets, nullptr}},
        {"a Vgroup of another name", {datasets, "Navigation Data"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.file("l2.hdf");
        writeLevel2(path, c.layout);
        const Listed r = listProducts(path, 1);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.flagsType, kUntouched);
    }
}

TEST(ProdlistHdf4, UnreadableFilesEndTheProcess) {
    TempDir dir;
    struct Case {
        const char *label;
        std::string path;
        void (*make)(const std::string &path);
        int status;
        std::string message;
    };
    const Case cases[] = {
        // The HDF4 signature and nothing else: Hishdf takes it, Hopen cannot read it.
        {"signature only", dir.file("sig.hdf"),
         [](const std::string &p) { kmtest::writeFile(p, "\x0e\x03\x13\x01"); }, 1,
         "\n" + dir.file("sig.hdf") + " not found or is corrupt.\n"},
        // A dataset group whose dimension record is missing: Hopen opens the file, SDstart
        // refuses it.
        {"dataset group without its dimension record", dir.file("ndg.hdf"),
         [](const std::string &p) {
             const int32 fid = Hopen(p.c_str(), DFACC_CREATE, 0);
             ASSERT_NE(fid, FAIL);
             const uint8 ndg[4] = {DFTAG_SDD >> 8, DFTAG_SDD & 0xff, 0, 1};
             ASSERT_NE(Hputelement(fid, DFTAG_NDG, 1, ndg, sizeof ndg), FAIL);
             ASSERT_EQ(Hclose(fid), SUCCEED);
         },
         255, "Error opening (SDstart) " + dir.file("ndg.hdf") + "\n"},
        {"an entry that names no dataset", dir.file("stray.hdf"),
         [](const std::string &p) {
             writeLevel2(p, {{{"a", DFNT_FLOAT32}}, "Geophysical Data", {999}});
         },
         255, "Error accessing SDS (reference #: 999) in: " + dir.file("stray.hdf") + " .\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.make(c.path);
        ASSERT_EQ(Hishdf(c.path.c_str()), TRUE);
        const auto r = runInChild([&] {
            char *list = nullptr;
            int32_t flagsType = kUntouched;
            getProdlist(c.path.c_str(), &list, &flagsType);
            std::printf("returned\n");
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(ownStandardError(r.err), "");
    }
}

}  // namespace
