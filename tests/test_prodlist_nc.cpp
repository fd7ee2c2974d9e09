// The product list of netCDF-4 Level-2 files, the start common to both formats, and the
// list's single allocation.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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

using kmtest::runInChild;
using kmtest::TempDir;

constexpr int32_t kUntouched = -12345;  // the caller's *flagsType before the call

struct Var {
    std::string name;
    nc_type type;
};

void check(int status) { ASSERT_EQ(status, NC_NOERR) << nc_strerror(status); }

void defineScalars(int grpid, const std::vector<Var> &vars) {
    for (const Var &v : vars) {
        int varid = 0;
        check(nc_def_var(grpid, v.name.c_str(), v.type, 0, nullptr, &varid));
    }
}

// A netCDF-4 Level-2 file whose group "geophysical_data" holds vars in this order, beside a
// root variable and a second group that are not products.
void writeLevel2(const std::string &path, const std::vector<Var> &vars) {
    int ncid = 0, geo = 0, nav = 0;
    check(nc_create(path.c_str(), NC_NETCDF4, &ncid));
    defineScalars(ncid, {{"time", NC_DOUBLE}});
    check(nc_def_grp(ncid, "navigation_data", &nav));
    defineScalars(nav, {{"latitude", NC_FLOAT}, {"longitude", NC_FLOAT}});
    check(nc_def_grp(ncid, "geophysical_data", &geo));
    defineScalars(geo, vars);
    check(nc_close(ncid));
}

// Counts the open file descriptors of this process.
size_t openFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// The allocation that getProdlist made for a list of the given size in bytes.
void expectAllocation([[maybe_unused]] const char *list, size_t bytes) {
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

struct ListCase {
    const char *label;
    std::vector<Var> vars;
    std::vector<std::string> products;  // what the list holds, in order
    int32_t flagsType;                  // kUntouched: no flag variable
};

TEST(ProdlistNetcdf, ListsTheGroupsVariablesAndReportsTheFlagType) {
    // netCDF 4.9 delivers a name of the full NC_MAX_NAME characters unterminated once the
    // file is reopened, so the longest name tried is one shorter.
    const std::string longName(NC_MAX_NAME - 1, 'n');
    const ListCase cases[] = {
        {"flags among products",
         {{"a", NC_FLOAT}, {"bb", NC_SHORT}, {"l2_flags", NC_INT}, {"ccc", NC_UBYTE}},
         {"a", "bb", "ccc"},
         NC_INT},
        {"flags first, stored as short",
         {{"l2_flags", NC_SHORT}, {"x1", NC_FLOAT}},
         {"x1"},
         NC_SHORT},
        {"flags last, stored as uint",
         {{"chlor_a", NC_FLOAT}, {"l2_flags", NC_UINT}},
         {"chlor_a"},
         NC_UINT},
        {"only flags", {{"l2_flags", NC_INT}}, {}, NC_INT},
        {"no flags", {{"a", NC_FLOAT}, {"b", NC_DOUBLE}}, {"a", "b"}, kUntouched},
        {"names near the flag name",
         {{"L2_flags", NC_INT}, {"l2_flags2", NC_INT}, {"l2_flag", NC_INT}},
         {"L2_flags", "l2_flags2", "l2_flag"},
         kUntouched},
        {"single product", {{"x", NC_FLOAT}}, {"x"}, kUntouched},
        {"longest name", {{longName, NC_FLOAT}, {"b", NC_BYTE}}, {longName, "b"}, kUntouched},
        {"empty group", {}, {}, kUntouched},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.file("l2.nc");
        writeLevel2(path, c.vars);
        std::string expected;
        for (const std::string &p : c.products) {
            expected += (expected.empty() ? "" : ",") + p;
        }
        const Listed r = listProducts(path, listBytes(c.products));
        EXPECT_EQ(r.text, expected);
        EXPECT_EQ(r.flagsType, c.flagsType);
    }
}

TEST(ProdlistNetcdf, SucceedsSilently) {
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeLevel2(path, {{"a", NC_FLOAT}, {"bb", NC_SHORT}, {"l2_flags", NC_INT}, {"ccc", NC_FLOAT}});
    const auto r = runInChild([&] {
        char *list = nullptr;
        int32_t flagsType = kUntouched;
        const int32_t rc = getProdlist(path.c_str(), &list, &flagsType);
        std::printf("%d %s %d\n", rc, list, flagsType);
        std::free(list);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 a,bb,ccc 4\n");
    EXPECT_EQ(r.err, "");
}

// Files without the group give the empty list: they hold no products.
TEST(ProdlistNetcdf, FileWithoutTheGroupHasNoProducts) {
    struct Layout {
        const char *label;
        void (*write)(const std::string &path);
    };
    const Layout layouts[] = {
        {"no group",
         [](const std::string &path) {
             int ncid = 0, nav = 0;
             check(nc_create(path.c_str(), NC_NETCDF4, &ncid));
             defineScalars(ncid, {{"l2_flags", NC_INT}, {"a", NC_FLOAT}});
             check(nc_def_grp(ncid, "navigation_data", &nav));
             defineScalars(nav, {{"latitude", NC_FLOAT}});
             check(nc_close(ncid));
         }},
        {"a variable of the group's name",
         [](const std::string &path) {
             int ncid = 0;
             check(nc_create(path.c_str(), NC_NETCDF4, &ncid));
             defineScalars(ncid, {{"geophysical_data", NC_FLOAT}});
             check(nc_close(ncid));
         }},
        {"the group below another group",
         [](const std::string &path) {
             int ncid = 0, outer = 0, geo = 0;
             check(nc_create(path.c_str(), NC_NETCDF4, &ncid));
             check(nc_def_grp(ncid, "outer", &outer));
             check(nc_def_grp(outer, "geophysical_data", &geo));
             defineScalars(geo, {{"a", NC_FLOAT}, {"l2_flags", NC_INT}});
             check(nc_close(ncid));
         }},
        {"a classic file",
         [](const std::string &path) {
             int ncid = 0;
             check(nc_create(path.c_str(), NC_CLOBBER, &ncid));
             defineScalars(ncid, {{"a", NC_FLOAT}, {"l2_flags", NC_INT}});
             check(nc_close(ncid));
         }},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.label);
        TempDir dir;
        const std::string path = dir.file("l2.nc");
        l.write(path);
        const Listed r = listProducts(path, 1);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.flagsType, kUntouched);
    }
}

// Files that cannot be listed end the process before anything is allocated.
TEST(ProdlistNetcdf, UnreadableFilesEndTheProcess) {
    TempDir dir;
    struct Case {
        const char *label;
        std::string path;
        void (*make)(const std::string &path);
        std::string message;
    };
    const auto neither = [](const std::string &p) {
        return "-E- Can not open NetCDF file " + p + "\n";
    };
    const Case cases[] = {
        {"missing path", dir.file("missing.nc"), nullptr,
         "-E- File " + dir.file("missing.nc") + " does not exist\n"},
        {"text file", dir.file("notes.txt"),
         [](const std::string &p) { kmtest::writeFile(p, "neither HDF4 nor netCDF\n"); },
         neither(dir.file("notes.txt"))},
        {"empty file", dir.file("empty.nc"), [](const std::string &p) { kmtest::writeFile(p, ""); },
         neither(dir.file("empty.nc"))},
        {"directory", dir.file("sub"),
         [](const std::string &p) { std::filesystem::create_directory(p); },
         neither(dir.file("sub"))},
        // Its size is -1 when cut to 32 bits: the file exists all the same.
        {"file of 4 GiB - 1 bytes", dir.file("big.nc"),
         [](const std::string &p) {
             kmtest::writeFile(p, "");
             std::filesystem::resize_file(p, 0xFFFFFFFFull);
         },
         neither(dir.file("big.nc"))},
    };
    for (const Case &c : cases) {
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
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ProdlistNetcdf, FailedAllocationEndsTheProcess) {
#if defined(KMTEST_CALLOC_PROBE)
    TempDir dir;
    const std::string path = dir.file("l2.nc");
    writeLevel2(path, {{"a", NC_FLOAT}, {"l2_flags", NC_INT}});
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

}  // namespace
