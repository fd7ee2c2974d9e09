// The netCDF types the library handles, as one table of rows: each row names the C type of
// one element, the suite's missing-value marker that writeDS replaces, and the typed
// attribute calls.  visitType hands the row of a type code to a generic piece of code, so
// that per-type behaviour is written once, as a template over the row.
//
// Include only from netCDF sources (netcdf.h clashes with the HDF4 headers).
#pragma once

#include <netcdf.h>

#include <cstddef>
#include <cstdint>

#include "types.h"

namespace km::nc {

template <nc_type Code, class Value, auto Marker, auto GetAtt, auto PutAtt, nc_type Staging = Code>
struct TypeRow {
    static constexpr nc_type code = Code;
    using value_type = Value;
    static constexpr size_t size = sizeof(Value);
    // The suite's missing-value marker for this type (writeDS replaces it by "_FillValue").
    static constexpr Value marker = static_cast<Value>(Marker);
    // Reads an attribute's values as this type: int (int ncid, int varid, name, Value *).
    static constexpr auto getAtt = GetAtt;
    // Writes an attribute of this type: int (ncid, varid, name, nc_type, size_t, const Value *),
    // or nullptr where the library never writes one.
    static constexpr auto putAtt = PutAtt;
    // The type whose writeDS staging buffer this type uses (its own, unless shared).
    static constexpr nc_type staging = Staging;
};

// The markers are the storage types' (types.h): the byte marker 0x80 (-128) is shared by
// NC_BYTE and NC_CHAR, and the 32-bit integer and floating-point types use the 16-bit signed
// and unsigned ones, as the suite's packers write them.  NC_CHAR text is read as text:
// netCDF refuses a text attribute through the numeric accessors.
// clang-format off
//                 code       C type          marker                    get attribute      put attribute     staging
using Byte   = TypeRow<NC_BYTE,   signed char,    storage::kByte.marker,   nc_get_att_schar,  nc_put_att_schar>;
using Char   = TypeRow<NC_CHAR,   char,           storage::kText.marker,   nc_get_att_text,   nullptr,          NC_BYTE>;
using Short  = TypeRow<NC_SHORT,  short,          storage::kShort.marker,  nc_get_att_short,  nc_put_att_short>;
using Int    = TypeRow<NC_INT,    int,            storage::kInt.marker,    nc_get_att_int,    nc_put_att_int>;
using Float  = TypeRow<NC_FLOAT,  float,          storage::kFloat.marker,  nc_get_att_float,  nc_put_att_float>;
using Double = TypeRow<NC_DOUBLE, double,         storage::kDouble.marker, nc_get_att_double, nc_put_att_double>;
using UByte  = TypeRow<NC_UBYTE,  unsigned char,  storage::kUByte.marker,  nc_get_att_uchar,  nc_put_att_uchar>;
using UShort = TypeRow<NC_USHORT, unsigned short, storage::kUShort.marker, nc_get_att_ushort, nc_put_att_ushort>;
using UInt   = TypeRow<NC_UINT,   unsigned int,   storage::kUInt.marker,   nc_get_att_uint,   nc_put_att_uint>;
// clang-format on

// The rows agree with the storage facts of types.h, and those with the netCDF library.
// clang-format off
static_assert(Byte::code   == storage::kByte.netcdf   && Byte::size   == storage::kByte.size);
static_assert(UByte::code  == storage::kUByte.netcdf  && UByte::size  == storage::kUByte.size);
static_assert(Short::code  == storage::kShort.netcdf  && Short::size  == storage::kShort.size);
static_assert(UShort::code == storage::kUShort.netcdf && UShort::size == storage::kUShort.size);
static_assert(Int::code    == storage::kInt.netcdf    && Int::size    == storage::kInt.size);
static_assert(UInt::code   == storage::kUInt.netcdf   && UInt::size   == storage::kUInt.size);
static_assert(Float::code  == storage::kFloat.netcdf  && Float::size  == storage::kFloat.size);
static_assert(Double::code == storage::kDouble.netcdf && Double::size == storage::kDouble.size);
// The markers writeDS replaces are the codes the packers write for a missing value.
static_assert(Byte::marker == -128 && UByte::marker == 255 && Short::marker == -32767 &&
              UShort::marker == 65535 && Char::marker == static_cast<char>(0x80) &&
              Int::marker == -32767 && UInt::marker == 65535 && Float::marker == -32767.0f &&
              Double::marker == -32767.0);
static_assert(storage::kByte.marker == storage::kByte.fill &&
              storage::kUByte.marker == storage::kUByte.fill &&
              storage::kShort.marker == storage::kShort.fill &&
              storage::kUShort.marker == storage::kUShort.fill);
static_assert(GlobalRowOf<GlobalKind::Text>::type::netcdf    == NC_CHAR);
static_assert(GlobalRowOf<GlobalKind::Float64>::type::netcdf == NC_DOUBLE);
static_assert(GlobalRowOf<GlobalKind::Float32>::type::netcdf == NC_FLOAT);
static_assert(GlobalRowOf<GlobalKind::Int16>::type::netcdf   == NC_SHORT);
static_assert(GlobalRowOf<GlobalKind::UInt8>::type::netcdf   == NC_BYTE);
static_assert(GlobalRowOf<GlobalKind::Int32>::type::netcdf   == NC_INT);
// clang-format on

// Calls f(Row{}) with the row of type code, or returns otherwise() for any other code.
template <class F, class Otherwise>
decltype(auto) visitType(nc_type code, F &&f, Otherwise &&otherwise) {
    switch (code) {
        case NC_BYTE:
            return f(Byte{});
        case NC_CHAR:
            return f(Char{});
        case NC_SHORT:
            return f(Short{});
        case NC_INT:
            return f(Int{});
        case NC_FLOAT:
            return f(Float{});
        case NC_DOUBLE:
            return f(Double{});
        case NC_UBYTE:
            return f(UByte{});
        case NC_USHORT:
            return f(UShort{});
        case NC_UINT:
            return f(UInt{});
        default:
            return otherwise();
    }
}

// ---- Variable definition (CreateNCDF) ----------------------------------------------------
//
// How a new variable of each row's type takes its "_FillValue", its "valid_min"/"valid_max"
// and its "flag_values": one companion row per type row.  A piece left Unsupported (and every
// piece of a type without a row here) gets the unsupported-type report instead.
namespace create {

struct Unsupported {};

// "_FillValue" is the row's missing-value marker, whatever the caller's fill value.
struct MarkerFill {};
// "_FillValue" is the caller's 32-bit fill value converted to the type (integers keep their
// low-order bits).
struct CallerFill {};

// The bounds are stored as codes (bound - addOffset) / scaleFactor, rounded half away from
// zero into Intermediate (saturating at its ends, NaN giving 0), then narrowed to the type by
// keeping the low-order bits.
template <class Intermediate>
struct Codes {
    using intermediate = Intermediate;
};
// The bounds are stored unscaled, converted to the type.
struct Bounds {};

// "flag_values" elements are values of the row's own type.
struct OwnType {};

// One rule row: how a type takes its fill value, its valid range and its flag values.
template <class Fill, class Range, class Flags>
struct RuleRow {
    using fill = Fill;
    using range = Range;
    using flags = Flags;
};

// Every type without a row of its own (NC_CHAR) supports none of them.
template <class Row>
struct Rules : RuleRow<Unsupported, Unsupported, Unsupported> {};
// clang-format off
//                 row             fill        valid range      flag values
template <> struct Rules<Byte>   : RuleRow<MarkerFill, Codes<int32_t>, OwnType> {};
template <> struct Rules<UByte>  : RuleRow<MarkerFill, Codes<int32_t>, OwnType> {};
template <> struct Rules<Short>  : RuleRow<CallerFill, Codes<int32_t>, OwnType> {};
template <> struct Rules<UShort> : RuleRow<CallerFill, Codes<int32_t>, OwnType> {};
template <> struct Rules<Int>    : RuleRow<CallerFill, Codes<int32_t>, OwnType> {};
template <> struct Rules<UInt>   : RuleRow<CallerFill, Codes<int64_t>, OwnType> {};
template <> struct Rules<Float>  : RuleRow<CallerFill, Bounds,         Unsupported> {};
template <> struct Rules<Double> : RuleRow<CallerFill, Unsupported,    Unsupported> {};
// clang-format on

}  // namespace create

}  // namespace km::nc
