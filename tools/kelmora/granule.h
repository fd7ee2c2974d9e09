// A Level-2 granule as seen through the library's interface: its format, groups, datasets and
// attributes, read by name and index through kelmora.h alone.
#pragma once

#include <kelmora.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmora_tool {

// A granule-level failure: its text is the one-line reason shown for the file.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// what, followed by the message of the library's last failure when the last call failed
// with one.
std::string libraryFailure(const std::string &what);

// Puts the library into its error-return mode (no call ends the process; the child reports
// the failure), its messages sent to standard error.
void returnErrors();

// Bytes per element of a storage type name ("byte" ... "double", "char"), as the library
// states it (typeSizeDS); Failure for another name.
size_t elementSize(const std::string &typeName);

// Calls f with a value of the C type that holds elements of storage type typeName (not
// "char"), chosen by the library's element size and the kind of the type (floating point,
// unsigned integer, signed integer); returns f's result.
template <typename F>
auto withCType(const std::string &typeName, F &&f) {
    const size_t size = elementSize(typeName);
    const bool floating = typeName == "float" || typeName == "double";
    const bool isUnsigned = !floating && typeName.front() == 'u';
    if (floating) return size == 4 ? f(float{}) : f(double{});
    switch (size) {
        case 1:
            return isUnsigned ? f(uint8_t{}) : f(int8_t{});
        case 2:
            return isUnsigned ? f(uint16_t{}) : f(int16_t{});
        default:
            return isUnsigned ? f(uint32_t{}) : f(int32_t{});
    }
}

struct Attribute {
    std::string name;
    std::string type;  // storage type name; "char" for text
    int32_t count = 0;
    std::vector<unsigned char> bytes;
    bool fromString = false;   // a netCDF string attribute, kept as text
    std::string text() const;  // char values up to the first NUL
};

struct Dataset {
    std::string name;
    std::string group;  // "" for the root
    std::string type;
    int32_t rank = 0;
    std::array<int32_t, 3> dims{0, 0, 0};
    std::array<std::string, 3> dimNames;
    std::array<int32_t, 3> unlimited{0, 0, 0};  // 1 where the dimension grows with its records
    std::vector<Attribute> attributes;
    const Attribute *attribute(const std::string &n) const;
    size_t elements() const;
    std::string path() const;  // "group/name", or the name of a root dataset
};

struct Group {
    std::string name;  // its path below the root: "a", or "a/b" for a group inside a
    std::vector<Attribute> attributes;
    std::vector<size_t> datasets;  // indexes into Granule::datasets, container order
};

// An open file (closed by the destructor) and what it holds.
class Granule {
  public:
    // Opens path read-only (format by content) and reads its structure; Failure when it
    // cannot be opened or read.
    explicit Granule(const std::string &path);
    ~Granule();
    Granule(const Granule &) = delete;
    Granule &operator=(const Granule &) = delete;

    const std::string &path() const { return path_; }
    int32_t format() const { return handle_.fftype; }
    const char *formatName() const;
    dsHandle handle() const { return handle_; }

    std::vector<Attribute> globals;
    // What the file holds that the library's calls do not read (otherContentDS): a copy
    // cannot carry it.
    std::vector<std::string> others;
    std::vector<Group> groups;
    std::vector<Dataset> datasets;  // root datasets first, then each group's
    const Group *products() const;  // the Level-2 product container, or nullptr
    const Dataset *dataset(const std::string &group, const std::string &name) const;

    // A handle addressing group (a path; the root for ""); released with the granule.
    dsHandle groupHandle(const std::string &group);

    // Reads rows [row, row + rows) of the dataset (the whole of a dataset of rank 0) into
    // data, in the stored type.
    void read(const Dataset &ds, int32_t row, int32_t rows, void *data);

  private:
    void load();
    void close();
    std::string path_;
    dsHandle handle_{-1, -1, 0, 0};
    std::vector<std::pair<std::string, dsHandle>> open_;
};

// The product container's name in a format, and the name a group takes in the other format.
std::string productsName(int32_t format);
std::string groupNameFor(const std::string &name, int32_t from, int32_t to);

// The product list of a Level-2 file as getProdlist gives it, with the storage type name of
// its "l2_flags" ("" when it has none).
struct ProductList {
    std::vector<std::string> names;
    std::string flagsType;
    bool operator==(const ProductList &) const = default;
};
ProductList listProducts(const std::string &path, int32_t format);

// Reads every attribute of the object h addresses (see attrNameDS); where names it in failures
// ("dataset x").
std::vector<Attribute> readAttributes(dsHandle h, int32_t format, const std::string &where);

// NC_STRING, the netCDF-4 type of string attributes.
constexpr int32_t kNcString = 12;

// The rows per slab that keep one slab of the dataset under a few tens of megabytes.
int32_t rowsPerSlab(const Dataset &ds);

}  // namespace kelmora_tool
