// writeRawDS on netCDF files: the values stored exactly as given (the suite's markers and
// NaNs of any bits kept), through netCDF and through the chunk engine, with every failure
// of writeDS the same: status, exit, stream and message.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;

// ASSERT_EQ returns from the enclosing function, so this macro fits only functions that return
// void. defineVar and readBack return a value and therefore check with EXPECT_EQ. The text of the
// call is added to the failure message.
#define NCOK(call) ASSERT_EQ((call), NC_NOERR) << #call

using Bytes = std::vector<unsigned char>;

template <class T>
Bytes bytesOf(std::initializer_list<T> values) {
    // The elements are copied as their raw object bytes, so two Bytes compare bit for bit. A NaN
    // then equals itself when its bits are the same, which == on floats would deny.
    Bytes b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.begin(), b.size());
    return b;
}

template <class T>
Bytes bytesOf(T value) {
    // For a braced argument overload resolution prefers the initializer_list overload, so this
    // does not call itself. bytesOf<short>(-1) gives the two bytes of one element.
    return bytesOf<T>({value});
}

// Wraps an id from nc_open in the library's handle, with no dataset selected (sid -1) and no
// deflate level.
dsHandle ncHandle(int ncid) { return dsHandle{ncid, -1, FF_NCDF4, 0}; }

// The file is closed before the function returns, so a child process can open it afresh. A failing
// step ends makeFile but not the test that called it, because ASSERT leaves only the current
// function.
void makeFile(const std::string &path, const std::function<void(int)> &define) {
    int ncid = -1;
    NCOK(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid));
    define(ncid);
    NCOK(nc_close(ncid));
}

// Each variable gets a dimension of its own, named after it, so several variables of different
// lengths can share a file. An empty fill leaves the variable without a _FillValue attribute.
int defineVar(int ncid, const char *name, nc_type type, size_t n, const Bytes &fill) {
    int dimid = -1, varid = -1;
    EXPECT_EQ(nc_def_dim(ncid, (std::string(name) + "_n").c_str(), n, &dimid), NC_NOERR);
    EXPECT_EQ(nc_def_var(ncid, name, type, 1, &dimid, &varid), NC_NOERR);
    if (!fill.empty()) {
        // netCDF wants _FillValue in the variable's own type and set before the first data is
        // written, so fill must hold exactly one element of that type.
        EXPECT_EQ(nc_put_att(ncid, varid, "_FillValue", type, 1, fill.data()), NC_NOERR);
    }
    return varid;
}

// Opens the file anew and reads the whole variable in its own type, so netCDF converts nothing and
// the bytes come back as stored.
Bytes readBack(const std::string &path, const char *name) {
    int ncid = -1, varid = -1, ndims = 0, dimids[NC_MAX_VAR_DIMS];
    nc_type type = NC_NAT;
    size_t size = 0, n = 1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR);
    EXPECT_EQ(nc_inq_var(ncid, varid, nullptr, &type, &ndims, dimids, nullptr), NC_NOERR);
    EXPECT_EQ(nc_inq_type(ncid, type, nullptr, &size), NC_NOERR);
    for (int i = 0; i < ndims; ++i) {
        size_t len = 0;
        EXPECT_EQ(nc_inq_dimlen(ncid, dimids[i], &len), NC_NOERR);
        n *= len;
    }
    // The element count is the product of the dimension lengths: 3 shorts make a buffer of 6
    // bytes.
    Bytes values(n * size);
    EXPECT_EQ(nc_get_var(ncid, varid, values.data()), NC_NOERR);
    nc_close(ncid);
    return values;
}

using Writer = int32_t (*)(dsHandle, const char *, const void *, int32_t, int32_t, int32_t, int32_t,
                           int32_t, int32_t) noexcept;

// One write in a child on the file opened with mode; prints "changed" when the caller's
// values were modified, and the status it returned.
ChildResult writeInChild(Writer write, const std::string &path, int mode, const char *name,
                         const Bytes &values, int32_t start, int32_t count,
                         bool returnErrors = false) {
    // A failing write may end the process, so it runs in a child and the test sees its exit,
    // signal and output.
    return runInChild([&] {
        if (returnErrors) kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
        int ncid = -1;
        // An exit status of its own keeps a file that does not open from passing as a result of
        // the write.
        if (nc_open(path.c_str(), mode, &ncid) != NC_NOERR) std::exit(99);
        // The write gets a copy, which is compared with the untouched values afterwards.
        Bytes mine = values;
        const int32_t status = write(ncHandle(ncid), name, mine.data(), start, 0, 0, count, 0, 0);
        if (mine != values) std::printf("changed\n");
        std::printf("returned %d", status);
        if (returnErrors) std::printf(" [%s] %d", kelmoraLastError(), kelmoraLastStatus());
        std::printf("\n");
        nc_close(ncid);
    });
}

const float kNanF = std::numeric_limits<float>::quiet_NaN();

// A NaN of other bits than the usual quiet NaN: a NaN is stored as its bits.
float payloadNan() {
    // The exponent bits are all ones and the quiet bit is set, as in the usual 0x7fc00000, but the
    // low bits 0x1234 differ. memcpy moves the pattern without any arithmetic that could replace
    // it.
    const uint32_t bits = 0x7fc01234u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

struct RawCase {
    const char *name;
    nc_type type;
    Bytes fill, values;  // values are stored exactly as they are
};

// T is named at each call, so plain integer literals become elements of the netCDF type's width
// instead of ints.
template <class T>
RawCase raw(const char *name, nc_type type, T fill, std::initializer_list<T> values) {
    return {name, type, bytesOf(fill), bytesOf(values)};
}

TEST(WriteRawNetcdf, MarkersAndNansAreStoredAsGiven) {
    // The values take in extremes of the types and, in several cases, the fill value itself: the
    // ushort case has fill 0 and stores 65535, 65534 and 0. Each must come back with the same
    // bits.
    const RawCase cases[] = {
        raw<signed char>("byte", NC_BYTE, 7, {-128, -127, 127, 0}),
        raw<unsigned char>("ubyte", NC_UBYTE, 0, {255, 254, 0}),
        raw<short>("short, fill 0", NC_SHORT, 0, {5, -32767, -32768, 32767}),
        raw<short>("short, fill -32768", NC_SHORT, -32768, {-32767, -32768}),
        raw<unsigned short>("ushort, fill 0", NC_USHORT, 0, {65535, 65534, 0}),
        raw<int>("int", NC_INT, -1, {-32767, -2147483647}),
        raw<unsigned>("uint", NC_UINT, 7, {65535, 4294967295u}),
        raw<float>("float, NaN fill", NC_FLOAT, kNanF, {-32767.0f, kNanF, payloadNan(), 1.5f}),
        raw<double>("double", NC_DOUBLE, 1e300, {-32767.0, 2.5}),
    };
    for (const RawCase &c : cases) {
        TempDir dir;
        const std::string path = dir.file("r.nc");
        size_t size = 0;
        ASSERT_EQ(nc_inq_type(NC_GLOBAL, c.type, nullptr, &size), NC_NOERR) << c.name;
        // The count follows from the bytes: the ushort case has 6 bytes of 2-byte elements, so n
        // is 3.
        const int32_t n = static_cast<int32_t>(c.values.size() / size);
        makeFile(path, [&](int ncid) { defineVar(ncid, "v", c.type, n, c.fill); });
        const ChildResult r = writeInChild(writeRawDS, path, NC_WRITE, "v", c.values, 0, n);
        EXPECT_TRUE(r.exited && r.status == 0) << c.name << r.out << r.err;
        // The exact match also shows that the caller's buffer was left alone, as "changed" would
        // otherwise come first.
        EXPECT_EQ(r.out, "returned 0\n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(readBack(path, "v"), c.values) << c.name;
    }
}

// Whole lines of a chunked, deflated variable of a file created by startDS go through the
// chunk engine (threads 2) and come back as they were given.
TEST(WriteRawNetcdf, TheChunkEngineStoresTheValuesAsGiven) {
    TempDir dir;
    const std::string path = dir.file("c.nc");
    const ChildResult r = runInChild([&] {
        // Set inside the child, so the thread count does not reach the other tests of this
        // process.
        kelmoraSetThreads(2);
        dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 5);
        defineDimDS(h, "lines", 64);
        defineDimDS(h, "pixels", 50);
        const char names[3][80] = {"lines", "pixels", ""};
        const int32_t sizes[3] = {64, 50, 0};
        defineDS(h, "v", typeCodeDS(FF_NCDF4, "short"), 2, sizes, names);
        // Attributes go to the dataset in sid, so a copy of the handle carries the selection while
        // h keeps standing for the file.
        dsHandle v = h;
        v.sid = selectDS(h, "v");
        const short fill = 0;
        setAttr(v, "_FillValue", typeCodeDS(FF_NCDF4, "short"), 1, &fill);
        std::vector<short> line(50);
        for (int32_t l = 0; l < 64; ++l) {
            for (int32_t x = 0; x < 50; ++x) line[x] = x % 3 == 0 ? -32767 : (l * 50 + x) % 700;
            // One whole line is written per call. Exit status 3 stands for a failed write and 4
            // for a failed close.
            if (writeRawDS(h, "v", line.data(), l, 0, 0, 1, 50, 0) != 0) std::exit(3);
        }
        std::exit(endDS(h) == 0 ? 0 : 4);
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    const Bytes stored = readBack(path, "v");
    std::vector<short> values(stored.size() / 2);
    std::memcpy(values.data(), stored.data(), stored.size());
    ASSERT_EQ(values.size(), 64u * 50u);
    for (int32_t l = 0; l < 64; ++l) {
        for (int32_t x = 0; x < 50; ++x) {
            const short expected = x % 3 == 0 ? -32767 : (l * 50 + x) % 700;
            ASSERT_EQ(values[l * 50 + x], expected) << l << "," << x;
        }
    }
}

// Every failure of writeDS is writeRawDS's too, in both error modes: the same status, exit,
// streams and message (the same statement reports it).
TEST(WriteRawNetcdf, FailsAsWriteDsFails) {
    TempDir dir;
    const std::string path = dir.file("f.nc");
    makeFile(path, [&](int ncid) {
        // One variable with a fill value, one without and one of a 64-bit type, so that the
        // failures are met with and without a _FillValue attribute.
        defineVar(ncid, "v", NC_SHORT, 3, bytesOf<short>(-1));
        defineVar(ncid, "plain", NC_SHORT, 3, {});
        defineVar(ncid, "wide", NC_INT64, 2, bytesOf<long long>(-1));
    });
    struct Case {
        const char *name;
        int mode;
        const char *variable;
        int32_t start, count;
    };
    // Both variables of shorts have 3 elements: start 7 lies wholly past the end, while start 2
    // with count 3 begins inside and would end at 5.
    const Case cases[] = {
        {"a missing name", NC_WRITE, "nosuch", 0, 3},
        {"beyond the variable, with a fill value", NC_WRITE, "v", 7, 3},
        {"beyond the variable, without one", NC_WRITE, "plain", 2, 3},
        {"a read-only file", NC_NOWRITE, "plain", 0, 3},
        {"a read-only file, with a fill value", NC_NOWRITE, "v", 0, 3},
        {"a fill value of an unsupported type", NC_WRITE, "wide", 0, 2},
    };
    // These 24 bytes cover the largest request below, whether it is 3 shorts (6 bytes) or 2 64-bit
    // integers (16 bytes).
    const Bytes values = bytesOf<long long>({-32767, 5, 6});
    for (const Case &c : cases) {
        for (bool returning : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (returning ? ", error-return mode" : ""));
            // writeDS supplies the expected result, so no message text is repeated here and the
            // two functions are held to each other.
            const ChildResult cooked = writeInChild(writeDS, path, c.mode, c.variable, values,
                                                    c.start, c.count, returning);
            const ChildResult rawResult = writeInChild(writeRawDS, path, c.mode, c.variable, values,
                                                       c.start, c.count, returning);
            EXPECT_EQ(rawResult.exited, cooked.exited);
            EXPECT_EQ(rawResult.status, cooked.status);
            EXPECT_EQ(rawResult.signal, cooked.signal);
            EXPECT_EQ(rawResult.out, cooked.out);
            EXPECT_EQ(rawResult.err, cooked.err);
            // Two writes that both succeed would also agree, so the case must be shown to fail,
            // either by a nonzero exit or by a returned status other than 0.
            const bool failed =
                cooked.status != 0 || cooked.out.find("returned 0") == std::string::npos;
            EXPECT_TRUE(failed) << cooked.out;
        }
    }
}

TEST(WriteRawNetcdf, AnUnknownFormatCodeEndsTheProcess) {
    short data[1] = {0};
    const ChildResult r = runInChild([&] {
        // The format code 7 is the point of this call; the message is expected on standard output
        // and the exit status is 1.
        writeRawDS(dsHandle{1, -1, 7, 0}, "v", data, 0, 0, 0, 1, 0, 0);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("fftype not defined"), std::string::npos) << r.out;
}

}  // namespace
