// The product list of HDF4 and netCDF-4 Level-2 files over a table of both formats: the
// start common to both, what each format's product container gives, and the list's single
// allocation.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "error_mode.h"
#include "formats.h"
#include "harness.h"
#include "kelmora.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Outside the sanitizers, calloc is wrapped so that the tests see the allocations libkelmora
// itself makes (their number and size) and can make them fail.  AddressSanitizer owns the
// allocator in a sanitized build; there its shadow memory shows the exact size instead.
#if !defined(__SANITIZE_ADDRESS__)
#define KMTEST_CALLOC_PROBE 1
extern "C" void *__libc_calloc(size_t nmemb, size_t size);

namespace {
struct CallocProbe {
    const void *kelmora = nullptr;  // load address of libkelmora; null while disarmed
    bool fail = false;              // make libkelmora's allocations fail
    int calls = 0;
    size_t bytes = 0;  // size of the last one
} probe;
}  // namespace

extern "C" void *calloc(size_t nmemb, size_t size) noexcept {
    if (probe.kelmora != nullptr) {
        Dl_info info;
        if (dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fbase == probe.kelmora) {
            ++probe.calls;
            probe.bytes = nmemb * size;
            if (probe.fail) {
                return nullptr;
            }
        }
    }
    return __libc_calloc(nmemb, size);
}
#endif

namespace {

namespace h4 = kmtest::h4;
using kmtest::Entry;
using kmtest::runInChild;
using kmtest::TempDir;

constexpr int32_t kUntouched = -12345;  // the caller's *flagsType before the call

// Counts the open file descriptors of this process.
size_t openFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// The allocation that getProdlist made for a list of the given size in bytes.
void expectAllocation([[maybe_unused]] const char *list, [[maybe_unused]] size_t bytes) {
#if defined(KMTEST_CALLOC_PROBE)
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.bytes, bytes);
#else
    EXPECT_FALSE(__asan_address_is_poisoned(list + bytes - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(list + bytes));
#endif
}

struct Listed {
    std::string text;
    int32_t flagsType;
};

// Lists path's products, checking the result, the allocation, that the file was closed
// again and that the list can be freed.
Listed listProducts(const std::string &path, size_t expectedBytes) {
    char *list = nullptr;
    int32_t flagsType = kUntouched;
    const size_t filesBefore = openFiles();
#if defined(KMTEST_CALLOC_PROBE)
    Dl_info info;
    EXPECT_NE(dladdr(reinterpret_cast<void *>(&getProdlist), &info), 0);
    probe = CallocProbe{info.dli_fbase};
#endif
    EXPECT_EQ(getProdlist(path.c_str(), &list, &flagsType), 0);
#if defined(KMTEST_CALLOC_PROBE)
    probe.kelmora = nullptr;
#endif
    EXPECT_EQ(openFiles(), filesBefore);
    if (list == nullptr) {
        ADD_FAILURE() << "no list";
        return {"", flagsType};
    }
    expectAllocation(list, expectedBytes);
    Listed r{list, flagsType};
    std::free(list);
    return r;
}

// One byte per name and comma, and the terminator.
size_t listBytes(const std::vector<std::string> &products) {
    size_t total = 0;
    for (const std::string &p : products) {
        total += p.size() + 1;
    }
    return total + 1;
}

// What the product-list tests know of a format.
struct ProdlistFormat {
    const kmtest::Format *format;
    // Files whose product container is missing or not where it belongs.
    std::vector<kmtest::NamedFile> (*filesWithoutProducts)();
};

void PrintTo(const ProdlistFormat &f, std::ostream *os) { *os << f.format->name; }

const ProdlistFormat kHdf4Lists{
    &kmtest::kHdf4,
    [] {
        return std::vector<kmtest::NamedFile>{
            {"no Vgroup",
             [](const std::string &p) {
                 h4::writeLevel2(p, {{"a", h4::kTypes.float32}, {"l2_flags", h4::kTypes.int32}},
                                 nullptr);
             }},
            {"a Vgroup of another name",
             [](const std::string &p) {
                 h4::writeLevel2(p, {{"a", h4::kTypes.float32}, {"l2_flags", h4::kTypes.int32}},
                                 "Navigation Data");
             }},
        };
    },
};

const ProdlistFormat kNetcdfLists{&kmtest::kNetcdf, kmtest::nc::filesWithoutProducts};

class Prodlist : public ::testing::TestWithParam<ProdlistFormat> {
  protected:
    const ProdlistFormat &f = GetParam();
    const kmtest::TypeCodes &types = f.format->types;
    TempDir dir;
    std::string path = dir.file("l2" + std::string(f.format->extension));
};

struct ListCase {
    const char *label;
    std::vector<Entry> entries;
    std::vector<std::string> products;  // what the list holds, in order
    int32_t flagsType;                  // kUntouched: no flag dataset
};

TEST_P(Prodlist, ListsTheProductContainersDatasetsAndReportsTheFlagType) {
    // Neither format library keeps a dataset name of its full maximum length whole (the SD
    // interface's SDstart crashes on the file, netCDF 4.9 delivers it unterminated once the
    // file is reopened), so the longest name tried is one shorter.
    const std::string longName(static_cast<size_t>(f.format->maxName - 1), 'n');
    const ListCase cases[] = {
        {"flags among products",
         {{"a", types.float32},
          {"bb", types.int16},
          {"l2_flags", types.int32},
          {"ccc", types.uint8}},
         {"a", "bb", "ccc"},
         types.int32},
        {"flags first, stored as short",
         {{"l2_flags", types.int16}, {"x1", types.float32}},
         {"x1"},
         types.int16},
        {"flags last, stored as ubyte",
         {{"chlor_a", types.float32}, {"l2_flags", types.uint8}},
         {"chlor_a"},
         types.uint8},
        {"flags last, stored as uint",
         {{"chlor_a", types.float32}, {"l2_flags", types.uint32}},
         {"chlor_a"},
         types.uint32},
        {"only flags", {{"l2_flags", types.int32}}, {}, types.int32},
        {"no flags", {{"a", types.float32}, {"b", types.float64}}, {"a", "b"}, kUntouched},
        {"names near the flag name",
         {{"L2_flags", types.int32}, {"l2_flags2", types.int32}, {"l2_flag", types.int32}},
         {"L2_flags", "l2_flags2", "l2_flag"},
         kUntouched},
        {"single product", {{"x", types.float32}}, {"x"}, kUntouched},
        {"longest name",
         {{longName, types.float32}, {"b", types.int8}},
         {longName, "b"},
         kUntouched},
        {"empty container", {}, {}, kUntouched},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.file("l2" + std::string(f.format->extension));
        f.format->writeLevel2(path, c.entries);
        std::string expected;
        for (const std::string &p : c.products) {
            expected += (expected.empty() ? "" : ",") + p;
        }
        const Listed r = listProducts(path, listBytes(c.products));
        EXPECT_EQ(r.text, expected);
        EXPECT_EQ(r.flagsType, c.flagsType);
    }
}

TEST_P(Prodlist, SucceedsSilently) {
    f.format->writeLevel2(path, {{"a", types.float32},
                                 {"bb", types.int16},
                                 {"l2_flags", types.int32},
                                 {"ccc", types.float32}});
    const auto r = runInChild([&] {
        char *list = nullptr;
        int32_t flagsType = kUntouched;
        const int32_t rc = getProdlist(path.c_str(), &list, &flagsType);
        std::printf("%d %s %d\n", rc, list, flagsType);
        std::free(list);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 a,bb,ccc " + std::to_string(types.int32) + "\n");
    EXPECT_EQ(r.err, "");
}

// Files without the product container give the empty list: they hold no products.
TEST_P(Prodlist, AFileWithoutTheProductContainerHasNoProducts) {
    for (const kmtest::NamedFile &l : f.filesWithoutProducts()) {
        SCOPED_TRACE(l.label);
        TempDir dir;
        const std::string path = dir.file("l2" + std::string(f.format->extension));
        l.write(path);
        const Listed r = listProducts(path, 1);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.flagsType, kUntouched);
    }
}

// Files that cannot be listed end the process before anything is allocated.
TEST_P(Prodlist, UnreadableFilesEndTheProcess) {
    for (const kmtest::UnreadableFile &c : f.format->unreadableFiles(dir)) {
        SCOPED_TRACE(c.label);
        if (c.make != nullptr) {
            c.make(c.path);
        }
        const auto r = runInChild([&] {
            char *list = nullptr;
            int32_t flagsType = kUntouched;
            getProdlist(c.path.c_str(), &list, &flagsType);
            std::printf("returned\n");
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(kmtest::ownStandardError(r.err), "");
    }
}

TEST_P(Prodlist, FailedAllocationEndsTheProcess) {
#if defined(KMTEST_CALLOC_PROBE)
    f.format->writeLevel2(path, {{"a", types.float32}, {"l2_flags", types.int32}});
    const auto r = runInChild([&] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&getProdlist), &info) == 0) {
            std::abort();
        }
        probe = CallocProbe{info.dli_fbase, true};
        char *list = nullptr;
        int32_t flagsType = kUntouched;
        getProdlist(path.c_str(), &list, &flagsType);
        std::printf("returned\n");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("-E- [^/ ]+ [0-9]+: out of memory\n"))) << r.out;
    EXPECT_EQ(r.err, "");
#else
    GTEST_SKIP() << "the sanitizers' allocator cannot be made to fail here";
#endif
}

INSTANTIATE_TEST_SUITE_P(, Prodlist, ::testing::Values(kHdf4Lists, kNetcdfLists),
                         kmtest::FormatName());

}  // namespace
