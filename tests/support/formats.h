// Test support: the two file formats side by side, for test programs that cover both.  The
// codes and statuses of each format library, the record a test over both formats is
// parameterised with, and the helpers that make or read a file through a format library's own
// API (defined in hdf4_files.cpp and netcdf_files.cpp).  This header includes neither format
// library's header, which clash, so that one test source can reach both formats.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace kmtest {

// What one storage type is called in each format: HDF4 number types, netCDF type codes.
struct TypeCodes {
    int32_t chr, int8, uint8, int16, uint16, int32, uint32, float32, float64;
};

// An attribute as the format library itself reads it back.
struct StoredAttr {
    int32_t type = 0;
    int32_t count = 0;
    std::vector<unsigned char> bytes;
    bool operator==(const StoredAttr &) const = default;
};

// A dataset of a product container, by name and storage type code.
struct Entry {
    std::string name;
    int32_t type;
};

// A file that the product list cannot read: it ends the process with status and message in the
// described mode; the format library keeps keptOpen descriptors of it open for good.
struct UnreadableFile {
    const char *label;
    std::string path;
    void (*make)(const std::string &path);  // nullptr: there is no file
    int status;
    std::string message;
    size_t keptOpen = 0;
};

// A file of a kind that a test makes, with its label.
struct NamedFile {
    const char *label;
    void (*write)(const std::string &path);
};

// ---- HDF4 ------------------------------------------------------------------------------------

namespace h4 {

inline constexpr int32_t kFail = -1;
inline constexpr int32_t kMaxName = 256;  // H4_MAX_NC_NAME
inline constexpr int32_t kUchar8 = 3;
inline constexpr int32_t kInt64 = 26;
inline constexpr TypeCodes kTypes = {4, 20, 21, 22, 23, 24, 25, 5, 6};

// Whether the HDF4 library takes path for an HDF4 file.
bool isHdf(const std::string &path);

// A file with attributes of the file and of its dataset "v" (int16, 3 values): the file's
// "title" ("hello"), "numbers" (int32 7, 8), "bytes" (one unsigned character) and "long"
// (longText characters 'a'); the dataset's "title" ("var title") and "scale" (float 0.5).
void writeAttrFile(const std::string &path, size_t longText);
// A file with n int32 attributes a0, a1, ... of the file and of its dataset "v".
void writeManyAttrs(const std::string &path, int n);
// Attribute name of the file path, or of its dataset (when dataset is given); none when the
// object has no such attribute.
std::optional<StoredAttr> storedAttr(const std::string &path, const char *dataset,
                                     const char *name);

// The SDS id of dataset name of SD interface fid, and its release.
int32_t selectSds(int32_t fid, const char *name);
int32_t endAccess(int32_t sds);
// A new rank-1 dataset of length values of number type, in SD interface fid: its SDS id.
int32_t createSds(int32_t fid, const char *name, int32_t type, int32_t length);
// Whether SD interface fid answers for its counts of datasets and attributes.
bool answersFileInfo(int32_t fid);

// A Level-2 file: its Vgroup vgroupName (none when nullptr) holds entries in this order and
// then strayRefs, references that name no dataset; another dataset lies outside the Vgroup.
void writeLevel2(const std::string &path, const std::vector<Entry> &entries,
                 const char *vgroupName = "Geophysical Data",
                 const std::vector<int32_t> &strayRefs = {});
// Files that look like HDF4 files (their makers check it) and cannot be read, in dir.
std::vector<UnreadableFile> unreadableFiles(const TempDir &dir);
// A Vgroup "Geophysical Data" holding SDSs "a" (with a dimension scale), "l2_flags" and "b",
// a Vdata and a nested Vgroup between them.
void writeMixedVgroup(const std::string &path);
// The names of the SDS entries of the top-level Vgroup vgroupName, read with the V interface.
std::vector<std::string> vgroupDatasets(const std::string &path, const char *vgroupName);

// Dataset name as the SD interface describes it.
struct SdsInfo {
    bool isRecord = false;
    int32_t rank = 0;
    std::vector<int32_t> dims;
    int32_t nattrs = -1;
};
SdsInfo sdsInfo(const std::string &path, const char *name);

}  // namespace h4

// ---- netCDF ----------------------------------------------------------------------------------

namespace nc {

inline constexpr int32_t kGlobal = -1;    // NC_GLOBAL
inline constexpr int32_t kMaxName = 256;  // NC_MAX_NAME
inline constexpr int32_t kInt64 = 10, kUint64 = 11, kString = 12;
inline constexpr TypeCodes kTypes = {2, 1, 7, 3, 8, 4, 9, 5, 6};
inline constexpr int32_t kFormatNetcdf4 = 3;  // NC_FORMAT_NETCDF4

// Statuses of the netCDF library.
inline constexpr int32_t kNoErr = 0, kEBadId = -33, kEInval = -36, kEPerm = -37, kENameInUse = -42,
                         kENotAtt = -43, kEBadType = -45, kEBadDim = -46, kENotVar = -49,
                         kEEdge = -57, kEDimSize = -63, kEHdfErr = -101;

std::string statusText(int32_t status);  // nc_strerror

// A file with attributes of the file and of its variable "v" (short, dimension x of 3): the
// file's "title" ("hello"), "empty" (no characters), "numbers" (int 7, 8), the string
// attributes "three" (first, second, third), "none" (no strings), "nullFirst" (NULL, second),
// "emptyFirst" ("", second) and "long" (longText characters 'a'); the variable's "title"
// ("var title"), "three" (a, b, c) and "scale" (float 0.5).
void writeAttrFile(const std::string &path, size_t longText);
// A file with n int attributes a0, a1, ... of the file and of its variable "v".
void writeManyAttrs(const std::string &path, int n);
std::optional<StoredAttr> storedAttr(const std::string &path, const char *variable,
                                     const char *name);

// The varid of variable name of ncid (-1 when there is none).
int32_t varid(int32_t ncid, const char *name);
// A new variable of type over a new dimension dimName of length, in ncid: its varid.
int32_t defineVariable(int32_t ncid, const char *name, int32_t type, const char *dimName,
                       int32_t length);
// nc_def_dim's status.
int32_t defineDim(int32_t ncid, const char *name, int32_t length);
// The number of dimensions of ncid (-1 when it cannot be asked).
int32_t dimCount(int32_t ncid);
// nc_redef's status.
int32_t redef(int32_t ncid);
// The format of file path (nc_inq_format), -1 when it cannot be opened.
int32_t fileFormat(const std::string &path);

// nc_open's id of path opened for writing, -1 on failure, and nc_close's status.
int32_t openWritable(const std::string &path);
int32_t close(int32_t ncid);
// Whether ncid names an open file.
bool isOpen(int32_t ncid);

// A Level-2 file whose group "geophysical_data" holds scalar variables of entries in this
// order, beside a root variable and a second group that are not products.
void writeLevel2(const std::string &path, const std::vector<Entry> &entries);
// Files that hold no product group, each with its label.
std::vector<NamedFile> filesWithoutProducts();
// Files that are not HDF4 and cannot be opened as netCDF either, in dir.
std::vector<UnreadableFile> unreadableFiles(const TempDir &dir);

// A variable described by the netCDF library; group is "" for the root group.
struct Variable {
    int32_t type = 0;
    std::vector<std::string> dims;
    int32_t natts = -1;
    int32_t deflate = 0, level = 0;
    std::vector<double> values;  // every value, converted
};
std::optional<Variable> variable(const std::string &path, const char *group, const char *name);
// Text attribute name of group ("" for the root group), when there is one.
std::optional<std::string> textAttr(const std::string &path, const char *group, const char *name);
// The number of unlimited dimensions of path's root group.
int32_t unlimitedDims(const std::string &path);

// A netCDF-4 file: dimensions lines (4) and pixels (3), short "v"(lines, pixels) with a
// "_FillValue" of -999, int64 "wide"(pixels) with one, a file attribute "title".
void writeFillFile(const std::string &path);
// A 64-bit-offset file with short "v"(n of 3) whose "_FillValue" holds two values, as files
// written before the netCDF library checked it may.
void writeOldClassicFile(const std::string &path);
// The status of a write of short "v" into path opened read-only.
int32_t readOnlyWriteStatus(const std::string &path);

// Int "noise"(lines, pixels) in ncid, chunked chunkLines lines by every pixel and deflated.
void defineNoise(int32_t ncid, int32_t lines, int32_t pixels, int32_t chunkLines);
// Every line of int variable name(lines, pixels) of path.
std::vector<std::vector<int>> intLines(const std::string &path, const char *name, int32_t lines,
                                       int32_t pixels);

}  // namespace nc

// ---- a test over both formats ----------------------------------------------------------------

// What a test over both formats knows of each.
struct Format {
    const char *name;       // in the names of the test instances
    int32_t fftype;         // FF_HDF4, FF_NCDF4
    const char *extension;  // of its files' names
    int32_t maxName;        // the longest name of a dataset or attribute
    TypeCodes types;
    int32_t absentAttr;  // readAttr's and infoAttr's status for an attribute that is not there
    std::optional<StoredAttr> (*storedAttr)(const std::string &path, const char *dataset,
                                            const char *name);
    void (*writeLevel2)(const std::string &path, const std::vector<Entry> &entries);
    std::vector<UnreadableFile> (*unreadableFiles)(const TempDir &dir);
};

inline void writeHdf4Level2(const std::string &path, const std::vector<Entry> &entries) {
    h4::writeLevel2(path, entries);
}

inline const Format kHdf4{
    "Hdf4",    FF_HDF4,        ".hdf",          h4::kMaxName,        h4::kTypes,
    h4::kFail, h4::storedAttr, writeHdf4Level2, h4::unreadableFiles,
};
inline const Format kNetcdf{
    "Netcdf",     FF_NCDF4,       ".nc",           nc::kMaxName,        nc::kTypes,
    nc::kENotAtt, nc::storedAttr, nc::writeLevel2, nc::unreadableFiles,
};

inline void PrintTo(const Format *format, std::ostream *os) { *os << format->name; }

// The suffix of a test instance's name: the format's.
struct FormatName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &info) const {
        return info.param.format->name;
    }
};

}  // namespace kmtest
