// What both halves of the attribute functions share: the object a reader addresses and the
// kinds of the global setters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace km {

// The object whose attributes a reader works on, by the sign of the handle's fid: a fid
// above 0 names the file's own attributes, 0 or below those of dataset sid of file -fid.
// (The writers take the handle's fields as they stand and do not use this.)
struct AttrOwner {
    bool file;    // the file's own (global) attributes
    int32_t fid;  // the file: fid as given for file addressing, -fid for dataset addressing
    int32_t sid;  // the dataset, for dataset addressing
};

constexpr AttrOwner attrOwner(int32_t fid, int32_t sid) {
    if (fid > 0) {
        return {true, fid, sid};
    }
    // Negated in unsigned arithmetic: the most negative fid stays an invalid identifier
    // instead of overflowing.
    return {false, static_cast<int32_t>(0u - static_cast<uint32_t>(fid)), sid};
}

// The six global setters, one kind each.  Each kind is one row in three tables: its C value
// type here, its HDF4 number type in h4_attr.cpp and its typed netCDF call in nc_attr.cpp.
enum class GlobalKind { Text, Float64, Float32, Int16, UInt8, Int32 };

template <GlobalKind K>
struct GlobalValue;
// clang-format off
template <> struct GlobalValue<GlobalKind::Text>    { using type = char; };  // a run of characters
template <> struct GlobalValue<GlobalKind::Float64> { using type = double; };
template <> struct GlobalValue<GlobalKind::Float32> { using type = float; };
template <> struct GlobalValue<GlobalKind::Int16>   { using type = int16_t; };
template <> struct GlobalValue<GlobalKind::UInt8>   { using type = uint8_t; };
template <> struct GlobalValue<GlobalKind::Int32>   { using type = int32_t; };
// clang-format on
template <GlobalKind K>
using GlobalValueT = typename GlobalValue<K>::type;

}  // namespace km
