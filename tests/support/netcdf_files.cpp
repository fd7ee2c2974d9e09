// Test support: netCDF files made and read through the netCDF library's own API, behind the
// format-neutral declarations of formats.h.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats.h"

namespace kmtest::nc {

// Checks at compile time that the constants other code takes from formats.h equal the library's,
// so a mismatch stops the build instead of skewing a test. The writers then take a path, build a
// file and close it; the readers open a path, copy what they find into plain values and close it
// again, so no id outlives the call. A third kind of function works on an id the caller already
// holds and leaves the file open. Absence comes back as nullopt or -1, while a library call that
// ought to succeed is recorded as a test failure.
static_assert(kGlobal == NC_GLOBAL && kMaxName == NC_MAX_NAME);
static_assert(kInt64 == NC_INT64 && kUint64 == NC_UINT64 && kString == NC_STRING);
static_assert(kTypes.chr == NC_CHAR && kTypes.int8 == NC_BYTE && kTypes.uint8 == NC_UBYTE &&
              kTypes.int16 == NC_SHORT && kTypes.uint16 == NC_USHORT && kTypes.int32 == NC_INT &&
              kTypes.uint32 == NC_UINT && kTypes.float32 == NC_FLOAT &&
              kTypes.float64 == NC_DOUBLE);
static_assert(kFormatNetcdf4 == NC_FORMAT_NETCDF4);
static_assert(kNoErr == NC_NOERR && kEBadId == NC_EBADID && kEInval == NC_EINVAL &&
              kEPerm == NC_EPERM && kENameInUse == NC_ENAMEINUSE && kENotAtt == NC_ENOTATT &&
              kEBadType == NC_EBADTYPE && kEBadDim == NC_EBADDIM && kENotVar == NC_ENOTVAR &&
              kEEdge == NC_EEDGE && kEDimSize == NC_EDIMSIZE && kEHdfErr == NC_EHDFERR);

namespace {

// ASSERT_EQ leaves the enclosing function on failure, so this macro fits only functions and
// lambdas that return void; those that return a value use EXPECT_EQ. It leaves that one function
// alone: when putStrings or defineScalars fails, its caller still goes on to its next line.
#define NCOK(call) ASSERT_EQ((call), NC_NOERR) << #call

// The length comes from the list, so {} stores an attribute of type string with no values, and a
// nullptr element is passed on as a null string.
void putStrings(int ncid, int varid, const char *name, std::vector<const char *> strings) {
    NCOK(nc_put_att_string(ncid, varid, name, strings.size(), strings.data()));
}

// Rank 0 needs no dimension ids, hence the nullptr. No data is written and the ids are dropped:
// only names and types matter to the files made with this.
void defineScalars(int grpid, const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
        int varid = 0;
        NCOK(nc_def_var(grpid, e.name.c_str(), e.type, 0, nullptr, &varid));
    }
}

// The id of group of the file ncid ("" for the root group), -1 when there is none.
int groupOf(int ncid, const char *group) {
    // The root group has no name to look up; its id is the file's own.
    if (*group == '\0') {
        return ncid;
    }
    int grp = -1;
    return nc_inq_ncid(ncid, group, &grp) == NC_NOERR ? grp : -1;
}

}  // namespace

std::string statusText(int32_t status) { return nc_strerror(status); }

void writeAttrFile(const std::string &path, size_t longText) {
    int ncid = 0, dim = 0, varid = 0;
    NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
    NCOK(nc_def_dim(ncid, "x", 3, &dim));
    NCOK(nc_def_var(ncid, "v", NC_SHORT, 1, &dim, &varid));
    // The count leaves out the terminator: five characters are stored, and infoAttr is expected to
    // report 5.
    NCOK(nc_put_att_text(ncid, NC_GLOBAL, "title", 5, "hello"));
    NCOK(nc_put_att_text(ncid, NC_GLOBAL, "empty", 0, ""));
    const int numbers[] = {7, 8};
    NCOK(nc_put_att_int(ncid, NC_GLOBAL, "numbers", NC_INT, 2, numbers));
    putStrings(ncid, NC_GLOBAL, "three", {"first", "second", "third"});
    // Three edge cases of a string attribute: no strings and a null first string must both read as
    // no text, whereas an empty first string must read as "".
    putStrings(ncid, NC_GLOBAL, "none", {});
    putStrings(ncid, NC_GLOBAL, "nullFirst", {nullptr, "second"});
    putStrings(ncid, NC_GLOBAL, "emptyFirst", {"", "second"});
    const std::string text(longText, 'a');
    // Stored without a terminator, so a reader that returns a C string needs longText + 1 bytes;
    // the failing-allocation test relies on that size.
    NCOK(nc_put_att_text(ncid, NC_GLOBAL, "long", longText, text.c_str()));
    // The order of the variable's attributes counts: "title" gets index 0, "three" 1 and "scale"
    // 2, which is the position findAttr is expected to give. The text differs from the file's
    // "title" to show which owner was read.
    NCOK(nc_put_att_text(ncid, varid, "title", 9, "var title"));
    putStrings(ncid, varid, "three", {"a", "b", "c"});
    const float scale = 0.5f;
    NCOK(nc_put_att_float(ncid, varid, "scale", NC_FLOAT, 1, &scale));
    NCOK(nc_close(ncid));
}

void writeManyAttrs(const std::string &path, int n) {
    int ncid = 0, dim = 0, varid = 0;
    NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
    NCOK(nc_def_dim(ncid, "x", 1, &dim));
    NCOK(nc_def_var(ncid, "v", NC_INT, 1, &dim, &varid));
    for (int i = 0; i < n; ++i) {
        // The number in the name equals the attribute's index on both owners. With n = 300, "a256"
        // sits at index 256, which an index cut to one byte would turn into 0.
        const std::string name = "a" + std::to_string(i);
        NCOK(nc_put_att_int(ncid, NC_GLOBAL, name.c_str(), NC_INT, 1, &i));
        NCOK(nc_put_att_int(ncid, varid, name.c_str(), NC_INT, 1, &i));
    }
    NCOK(nc_close(ncid));
}

std::optional<StoredAttr> storedAttr(const std::string &path, const char *variable,
                                     const char *name) {
    // Without a variable name the id stays NC_GLOBAL, so the file's own attributes are searched.
    int ncid = -1, varid = NC_GLOBAL;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
    if (variable != nullptr) {
        EXPECT_EQ(nc_inq_varid(ncid, variable, &varid), NC_NOERR) << variable;
    }
    std::optional<StoredAttr> s;
    nc_type type = NC_NAT;
    size_t length = 0, size = 0;
    // A missing attribute is an answer, not a failure: tests use the nullopt to show that a write
    // did not land on the wrong owner.
    if (nc_inq_att(ncid, varid, name, &type, &length) == NC_NOERR) {
        EXPECT_EQ(nc_inq_type(ncid, type, nullptr, &size), NC_NOERR);
        // Room for the values in their stored type: two doubles take 2 * 8 = 16 bytes.
        s = StoredAttr{type, static_cast<int32_t>(length),
                       std::vector<unsigned char>(length * size)};
        // nc_get_att converts no type, so the bytes can be compared with those of a C++ value in
        // memory.
        EXPECT_EQ(nc_get_att(ncid, varid, name, s->bytes.data()), NC_NOERR) << name;
    }
    nc_close(ncid);
    return s;
}

int32_t varid(int32_t ncid, const char *name) {
    int id = -1;
    return nc_inq_varid(ncid, name, &id) == NC_NOERR ? id : -1;
}

// Makes the dimension as well as the variable, so dimName must still be free in the file; a second
// call with the same name is a recorded failure.
int32_t defineVariable(int32_t ncid, const char *name, int32_t type, const char *dimName,
                       int32_t length) {
    int dim = -1, id = -1;
    EXPECT_EQ(nc_def_dim(ncid, dimName, static_cast<size_t>(length), &dim), NC_NOERR);
    EXPECT_EQ(nc_def_var(ncid, name, type, 1, &dim, &id), NC_NOERR);
    return id;
}

// Returns the library's status, not the new dimension's id. A length of 0 equals NC_UNLIMITED and
// so asks for an unlimited dimension.
int32_t defineDim(int32_t ncid, const char *name, int32_t length) {
    int dim = -1;
    return nc_def_dim(ncid, name, static_cast<size_t>(length), &dim);
}

int32_t dimCount(int32_t ncid) {
    int ndims = -1;
    return nc_inq_ndims(ncid, &ndims) == NC_NOERR ? ndims : -1;
}

int32_t redef(int32_t ncid) { return nc_redef(ncid); }

int32_t fileFormat(const std::string &path) {
    int ncid = -1, format = -1;
    // A file netCDF cannot open is a valid answer here, so no test failure is recorded.
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) {
        return -1;
    }
    EXPECT_EQ(nc_inq_format(ncid, &format), NC_NOERR);
    nc_close(ncid);
    return format;
}

// The caller owns the id and has to close it.
int32_t openWritable(const std::string &path) {
    int ncid = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR) << path;
    return ncid;
}

int32_t close(int32_t ncid) { return nc_close(ncid); }

bool isOpen(int32_t ncid) {
    int format = 0;
    // Only NC_EBADID means that the id names no open file; the format itself is not used.
    return nc_inq_format(ncid, &format) != NC_EBADID;
}

// The variables are scalars without data. An empty list still leaves a "geophysical_data" group,
// with nothing in it.
void writeLevel2(const std::string &path, const std::vector<Entry> &entries) {
    int ncid = 0, geo = 0, nav = 0;
    NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
    defineScalars(ncid, {{"time", NC_DOUBLE}});
    NCOK(nc_def_grp(ncid, "navigation_data", &nav));
    defineScalars(nav, {{"latitude", NC_FLOAT}, {"longitude", NC_FLOAT}});
    NCOK(nc_def_grp(ncid, "geophysical_data", &geo));
    defineScalars(geo, entries);
    NCOK(nc_close(ncid));
}

// Each entry misses the layout of writeLevel2 in one way: "geophysical_data" is absent, is a
// variable, or is not directly below the root. The files are made only when an entry's function is
// called with a path.
std::vector<NamedFile> filesWithoutProducts() {
    return {
        {"no group",
         [](const std::string &path) {
             int ncid = 0, nav = 0;
             NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
             defineScalars(ncid, {{"l2_flags", NC_INT}, {"a", NC_FLOAT}});
             NCOK(nc_def_grp(ncid, "navigation_data", &nav));
             defineScalars(nav, {{"latitude", NC_FLOAT}});
             NCOK(nc_close(ncid));
         }},
        {"a variable of the group's name",
         [](const std::string &path) {
             int ncid = 0;
             NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
             defineScalars(ncid, {{"geophysical_data", NC_FLOAT}});
             NCOK(nc_close(ncid));
         }},
        {"the group below another group",
         [](const std::string &path) {
             int ncid = 0, outer = 0, geo = 0;
             NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
             NCOK(nc_def_grp(ncid, "outer", &outer));
             NCOK(nc_def_grp(outer, "geophysical_data", &geo));
             defineScalars(geo, {{"a", NC_FLOAT}, {"l2_flags", NC_INT}});
             NCOK(nc_close(ncid));
         }},
        {"a classic file",
         [](const std::string &path) {
             int ncid = 0;
             // NC_CLOBBER sets no format flag, so the library makes its default classic format,
             // which has no groups.
             NCOK(nc_create(path.c_str(), NC_CLOBBER, &ncid));
             defineScalars(ncid, {{"a", NC_FLOAT}, {"l2_flags", NC_INT}});
             NCOK(nc_close(ncid));
         }},
    };
}

// Paths and messages are fixed here, but the files are made later by each entry's function, so dir
// must outlive the list. The missing path has nullptr in that place, as nothing may be created
// there.
std::vector<UnreadableFile> unreadableFiles(const TempDir &dir) {
    const auto neither = [](const std::string &p) {
        return "-E- Can not open NetCDF file " + p + "\n";
    };
    return {
        {"missing path", dir.file("missing.nc"), nullptr, 1,
         "-E- File " + dir.file("missing.nc") + " does not exist\n"},
        {"text file", dir.file("notes.txt"),
         [](const std::string &p) { writeFile(p, "neither HDF4 nor netCDF\n"); }, 1,
         neither(dir.file("notes.txt"))},
        {"empty file", dir.file("empty.nc"), [](const std::string &p) { writeFile(p, ""); }, 1,
         neither(dir.file("empty.nc"))},
        {"directory", dir.file("sub"),
         [](const std::string &p) { std::filesystem::create_directory(p); }, 1,
         neither(dir.file("sub"))},
        // Its size is -1 when cut to 32 bits: the file exists all the same.
        {"file of 4 GiB - 1 bytes", dir.file("big.nc"),
         [](const std::string &p) {
             // resize_file works only on an existing file, so an empty one is made first.
             writeFile(p, "");
             // 0xFFFFFFFF is 4294967295 bytes. The added range reads as zeros and takes little
             // disk space where the file system supports sparse files.
             std::filesystem::resize_file(p, 0xFFFFFFFFull);
         },
         1, neither(dir.file("big.nc"))},
    };
}

std::optional<Variable> variable(const std::string &path, const char *group, const char *name) {
    int ncid = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
    std::optional<Variable> v;
    const int grp = groupOf(ncid, group);
    int id = -1;
    if (grp >= 0 && nc_inq_varid(grp, name, &id) == NC_NOERR) {
        v.emplace();
        nc_type type = NC_NAT;
        int ndims = 0, dimids[NC_MAX_VAR_DIMS], shuffle = 0;
        EXPECT_EQ(nc_inq_var(grp, id, nullptr, &type, &ndims, dimids, &v->natts), NC_NOERR);
        v->type = type;
        // Starting from 1 gives a scalar its single value; dimensions of 4 and 3 give 12, and one
        // of length 0 gives none.
        size_t count = 1;
        for (int d = 0; d < ndims; ++d) {
            // NC_MAX_NAME does not count the terminator.
            char dimName[NC_MAX_NAME + 1];
            size_t length = 0;
            EXPECT_EQ(nc_inq_dim(grp, dimids[d], dimName, &length), NC_NOERR);
            v->dims.emplace_back(dimName);
            count *= length;
        }
        // shuffle is only a place for the library's answer; it is not passed on.
        EXPECT_EQ(nc_inq_var_deflate(grp, id, &shuffle, &v->deflate, &v->level), NC_NOERR);
        v->values.resize(count);
        // The library converts each stored number to double but applies no scale, offset or fill
        // value, so packed data come back packed. Integers beyond 2^53 may lose digits.
        EXPECT_EQ(nc_get_var_double(grp, id, v->values.data()), NC_NOERR) << name;
    }
    nc_close(ncid);
    return v;
}

std::optional<std::string> textAttr(const std::string &path, const char *group, const char *name) {
    int ncid = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
    std::optional<std::string> text;
    const int grp = groupOf(ncid, group);
    size_t length = 0;
    if (grp >= 0 && nc_inq_attlen(grp, NC_GLOBAL, name, &length) == NC_NOERR) {
        // An attribute of length 0 gives an empty string, distinct from the nullopt of an absent
        // one.
        text.emplace(length, '\0');
        EXPECT_EQ(nc_get_att_text(grp, NC_GLOBAL, name, text->data()), NC_NOERR);
    }
    nc_close(ncid);
    return text;
}

int32_t unlimitedDims(const std::string &path) {
    // n stays -1 when the file cannot be opened, which differs from 0, a file without unlimited
    // dimensions.
    int ncid = -1, unlimited[NC_MAX_DIMS], n = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
    EXPECT_EQ(nc_inq_unlimdims(ncid, &n, unlimited), NC_NOERR);
    nc_close(ncid);
    return n;
}

void writeFillFile(const std::string &path) {
    int ncid = -1, dims[2], v = -1, wide = -1;
    NCOK(nc_create(path.c_str(), NC_NETCDF4, &ncid));
    NCOK(nc_def_dim(ncid, "lines", 4, &dims[0]));
    NCOK(nc_def_dim(ncid, "pixels", 3, &dims[1]));
    NCOK(nc_def_var(ncid, "v", NC_SHORT, 2, dims, &v));
    const short fill = -999;
    // The library requires "_FillValue" to have the variable's own type. As no data are written,
    // all 4 * 3 values of "v" read back as -999.
    NCOK(nc_put_att_short(ncid, v, "_FillValue", NC_SHORT, 1, &fill));
    // One-dimensional over "pixels", so it holds three values, each reading as -1.
    NCOK(nc_def_var(ncid, "wide", NC_INT64, 1, &dims[1], &wide));
    const long long wideFill = -1;
    NCOK(nc_put_att_longlong(ncid, wide, "_FillValue", NC_INT64, 1, &wideFill));
    NCOK(nc_put_att_text(ncid, NC_GLOBAL, "title", 2, "ok"));
    NCOK(nc_close(ncid));
}

// Today's netCDF refuses to store a "_FillValue" of other than one value: the file is made
// with the attribute under a stand-in name of the same length, renamed in the file's header.
void writeOldClassicFile(const std::string &path) {
    int ncid = -1, dim = -1, v = -1;
    NCOK(nc_create(path.c_str(), NC_64BIT_OFFSET, &ncid));
    NCOK(nc_def_dim(ncid, "n", 3, &dim));
    NCOK(nc_def_var(ncid, "v", NC_SHORT, 1, &dim, &v));
    const short two[2] = {-9, -8};
    NCOK(nc_put_att_short(ncid, v, "_FillValuX", NC_SHORT, 2, two));
    // The file must be closed before it is patched, so that the header is on disk and the library
    // no longer holds it.
    NCOK(nc_close(ncid));
    // "r+b" changes bytes in place; a "w" mode would empty the file.
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::string content(4096, '\0');
    // The file may be shorter than the buffer, so the string is cut to the bytes read before it is
    // searched.
    content.resize(std::fread(content.data(), 1, content.size(), f));
    const size_t at = content.find("_FillValuX");
    EXPECT_NE(at, std::string::npos);
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    // Exactly the ten letters, without a terminator: the name's stored length and the offsets
    // after it stay valid.
    std::fwrite("_FillValue", 1, 10, f);
    std::fclose(f);
}

int32_t readOnlyWriteStatus(const std::string &path) {
    int ncid = -1, id = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, "v", &id), NC_NOERR);
    // One line of three values, so "v" must have two dimensions, as in the file of writeFillFile.
    const size_t start[2] = {0, 0}, count[2] = {1, 3};
    const short values[3] = {};
    // The status of the write is kept before the file is closed, since that is the result wanted.
    const int status = nc_put_vara_short(ncid, id, start, count, values);
    nc_close(ncid);
    return status;
}

void defineNoise(int32_t ncid, int32_t lines, int32_t pixels, int32_t chunkLines) {
    int dims[2], id = -1;
    EXPECT_EQ(nc_def_dim(ncid, "lines", static_cast<size_t>(lines), &dims[0]), NC_NOERR);
    EXPECT_EQ(nc_def_dim(ncid, "pixels", static_cast<size_t>(pixels), &dims[1]), NC_NOERR);
    EXPECT_EQ(nc_def_var(ncid, "noise", NC_INT, 2, dims, &id), NC_NOERR);
    // A chunk spans whole lines: with chunkLines 10 and pixels 1000 it holds 10000 ints, 40000
    // bytes before compression. The library refuses a chunk longer than a fixed dimension, so
    // chunkLines may not exceed lines.
    const size_t chunk[2] = {static_cast<size_t>(chunkLines), static_cast<size_t>(pixels)};
    EXPECT_EQ(nc_def_var_chunking(ncid, id, NC_CHUNKED, chunk), NC_NOERR);
    // No shuffle, deflate on, level 1.
    EXPECT_EQ(nc_def_var_deflate(ncid, id, 0, 1, 1), NC_NOERR);
}

std::vector<std::vector<int>> intLines(const std::string &path, const char *name, int32_t lines,
                                       int32_t pixels) {
    int ncid = -1, id = -1;
    // Starts as zeros, so a line whose read fails keeps them beside the recorded failure.
    std::vector<std::vector<int>> all(static_cast<size_t>(lines),
                                      std::vector<int>(static_cast<size_t>(pixels)));
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, name, &id), NC_NOERR);
    for (size_t l = 0; l < all.size(); ++l) {
        // One whole line per read: for l = 2 and three pixels, start is {2, 0} and count {1, 3}.
        // Asking for more than the variable's extent is an error.
        const size_t start[2] = {l, 0}, count[2] = {1, all[l].size()};
        EXPECT_EQ(nc_get_vara_int(ncid, id, start, count, all[l].data()), NC_NOERR);
    }
    nc_close(ncid);
    return all;
}

}  // namespace kmtest::nc
