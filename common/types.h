// The type facts, each stated once: the catalogue's storage types (names, HDF4 and netCDF
// codes, element sizes, the packers' codes) and the six global attribute setters (value type,
// HDF4 and netCDF codes).  The format codes are plain numbers here, as this header sees
// neither format library; each half checks them against DFNT_* (hdf4/h4_types.cpp) and NC_*
// (netcdf/nc_types.h) with static_asserts.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace km {

// ---- storage types --------------------------------------------------------------------------

// One storage type.  packed: a packer writes codes of this type, fill marking a missing value
// outside the codes [min, max] that stand for values (all three 0 for the other types).
// marker: the suite's missing-value marker in this type, which writeDS replaces by a netCDF
// variable's fill value: the packers' fill code, the 16-bit codes for the 32-bit integers and
// -32767 for the floating types.  kind: 'i' signed, 'u' unsigned, 'f' floating point, 'c'
// text.
struct StorageType {
    const char *name;  // as the catalogue's dataType spells it
    int16_t hdf4;      // HDF4 number type (DFNT_*)
    int32_t netcdf;    // netCDF external type (NC_*)
    int32_t size;      // bytes per element
    bool packed;
    int32_t fill;
    int32_t max;
    int32_t min;
    int32_t marker;
    char kind;
};

namespace storage {
// clang-format off
//                                    name      HDF4  NC  size packed  fill     max     min  marker kind
inline constexpr StorageType kByte   {"byte",    20,   1,  1,  true,   -128,    127,   -127,   -128, 'i'};
inline constexpr StorageType kUByte  {"ubyte",   21,   7,  1,  true,    255,    254,      0,    255, 'u'};
inline constexpr StorageType kShort  {"short",   22,   3,  2,  true, -32767,  32767, -32766, -32767, 'i'};
inline constexpr StorageType kUShort {"ushort",  23,   8,  2,  true,  65535,  65534,      0,  65535, 'u'};
inline constexpr StorageType kInt    {"int",     24,   4,  4,  false,     0,      0,      0, -32767, 'i'};
inline constexpr StorageType kUInt   {"uint",    25,   9,  4,  false,     0,      0,      0,  65535, 'u'};
inline constexpr StorageType kFloat  {"float",    5,   5,  4,  false,     0,      0,      0, -32767, 'f'};
inline constexpr StorageType kDouble {"double",   6,   6,  8,  false,     0,      0,      0, -32767, 'f'};
// Text (DFNT_CHAR8, NC_CHAR: what SetChrGA stores), beside the catalogue's eight; it shares
// the byte marker 0x80, as writeDS replaces it.
inline constexpr StorageType kText   {"char",     4,   2,  1,  false,     0,      0,      0,   -128, 'c'};
// clang-format on
}  // namespace storage

// In the order in which names are matched: whole and case-sensitive.
inline constexpr const StorageType *kStorageTypes[] = {
    &storage::kByte, &storage::kUByte, &storage::kShort, &storage::kUShort,
    &storage::kInt,  &storage::kUInt,  &storage::kFloat, &storage::kDouble,
};

// Every type the library names in both formats (typeNameDS): the eight and text.
inline constexpr const StorageType *kAllTypes[] = {
    &storage::kByte, &storage::kUByte, &storage::kShort,  &storage::kUShort, &storage::kInt,
    &storage::kUInt, &storage::kFloat, &storage::kDouble, &storage::kText,
};

// The row of name, or nullptr when it is none of the eight (a null name included).
inline const StorageType *findStorageType(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const StorageType *t : kStorageTypes) {
        if (std::strcmp(name, t->name) == 0) {
            return t;
        }
    }
    return nullptr;
}

// The storage type whose elements are C type Value.
template <class Value>
struct StorageOf;
// clang-format off
//                                  C type                       row
template <> struct StorageOf<int8_t>   { static constexpr const StorageType &row = storage::kByte; };
template <> struct StorageOf<uint8_t>  { static constexpr const StorageType &row = storage::kUByte; };
template <> struct StorageOf<int16_t>  { static constexpr const StorageType &row = storage::kShort; };
template <> struct StorageOf<uint16_t> { static constexpr const StorageType &row = storage::kUShort; };
template <> struct StorageOf<int32_t>  { static constexpr const StorageType &row = storage::kInt; };
template <> struct StorageOf<uint32_t> { static constexpr const StorageType &row = storage::kUInt; };
template <> struct StorageOf<float>    { static constexpr const StorageType &row = storage::kFloat; };
template <> struct StorageOf<double>   { static constexpr const StorageType &row = storage::kDouble; };
// clang-format on

template <class Value>
inline constexpr const StorageType &storageOf = StorageOf<Value>::row;

template <class Value>
constexpr bool sizeMatches() {
    return storageOf<Value>.size == static_cast<int32_t>(sizeof(Value));
}
static_assert(sizeMatches<int8_t>() && sizeMatches<uint8_t>() && sizeMatches<int16_t>() &&
              sizeMatches<uint16_t>() && sizeMatches<int32_t>() && sizeMatches<uint32_t>() &&
              sizeMatches<float>() && sizeMatches<double>());

// ---- global attribute setters ---------------------------------------------------------------

// The six global setters (SetChrGA, SetF64GA, SetF32GA, SetI16GA, SetI8GA, SetI32GA).
enum class GlobalKind { Text, Float64, Float32, Int16, UInt8, Int32 };

template <GlobalKind Kind, class Value, int32_t Hdf4, int32_t Netcdf>
struct GlobalRow {
    static constexpr GlobalKind kind = Kind;
    using value_type = Value;                  // the setter's C value type
    static constexpr int32_t hdf4 = Hdf4;      // the HDF4 number type it stores
    static constexpr int32_t netcdf = Netcdf;  // the netCDF type it stores
};

// clang-format off
//                           kind                 C value  HDF4 NC
using GlobalRows = std::tuple<
    GlobalRow<GlobalKind::Text,    char,     4,   2>,   // a run of characters: DFNT_CHAR8, NC_CHAR
    GlobalRow<GlobalKind::Float64, double,   6,   6>,   // DFNT_FLOAT64, NC_DOUBLE
    GlobalRow<GlobalKind::Float32, float,    5,   5>,   // DFNT_FLOAT32, NC_FLOAT
    GlobalRow<GlobalKind::Int16,   int16_t, 22,   3>,   // DFNT_INT16,   NC_SHORT
    GlobalRow<GlobalKind::UInt8,   uint8_t, 21,   1>,   // DFNT_UINT8,   NC_BYTE (stored signed)
    GlobalRow<GlobalKind::Int32,   int32_t, 24,   4>>;  // DFNT_INT32,   NC_INT
// clang-format on

template <class F, class... Rows>
auto visitGlobalIn(std::tuple<Rows...> *, GlobalKind kind, F &f) {
    decltype(f(std::tuple_element_t<0, std::tuple<Rows...>>{})) result{};
    static_cast<void>(((Rows::kind == kind && (result = f(Rows{}), true)) || ...));
    return result;
}

// Calls f(Row{}) with the row of kind and returns what it returns (every kind has a row).
template <class F>
auto visitGlobal(GlobalKind kind, F &&f) {
    return visitGlobalIn(static_cast<GlobalRows *>(nullptr), kind, f);
}

// The row of kind K.
template <GlobalKind K, class Rows = GlobalRows, std::size_t I = 0>
struct GlobalRowOf : GlobalRowOf<K, Rows, I + 1> {};
template <GlobalKind K, class Rows, std::size_t I>
requires(std::tuple_element_t<I, Rows>::kind == K) struct GlobalRowOf<K, Rows, I> {
    using type = std::tuple_element_t<I, Rows>;
};

template <GlobalKind K>
using GlobalValueT = typename GlobalRowOf<K>::type::value_type;

// Text is the type of the text setter.
static_assert(storage::kText.hdf4 == GlobalRowOf<GlobalKind::Text>::type::hdf4 &&
              storage::kText.netcdf == GlobalRowOf<GlobalKind::Text>::type::netcdf);

}  // namespace km
