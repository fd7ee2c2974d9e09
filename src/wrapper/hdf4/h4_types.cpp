// The type facts of types.h checked against the HDF4 library's own codes.
#include <mfhdf.h>

#include "types.h"

namespace km {

// clang-format off
static_assert(storage::kByte.hdf4   == DFNT_INT8);
// The signed and unsigned codes of one width must not be swapped: the byte 0xFF is 255 as
// DFNT_UINT8 but -1 as DFNT_INT8.
static_assert(storage::kUByte.hdf4  == DFNT_UINT8);
static_assert(storage::kShort.hdf4  == DFNT_INT16);
static_assert(storage::kUShort.hdf4 == DFNT_UINT16);
static_assert(storage::kInt.hdf4    == DFNT_INT32);
static_assert(storage::kUInt.hdf4   == DFNT_UINT32);
static_assert(storage::kFloat.hdf4  == DFNT_FLOAT32);
static_assert(storage::kDouble.hdf4 == DFNT_FLOAT64);

// Text takes the character code, not an 8-bit integer one, though each is one byte wide; a row
// that disagrees with the library stops the compilation here.
static_assert(GlobalRowOf<GlobalKind::Text>::type::hdf4    == DFNT_CHAR8);
static_assert(GlobalRowOf<GlobalKind::Float64>::type::hdf4 == DFNT_FLOAT64);
static_assert(GlobalRowOf<GlobalKind::Float32>::type::hdf4 == DFNT_FLOAT32);
static_assert(GlobalRowOf<GlobalKind::Int16>::type::hdf4   == DFNT_INT16);
static_assert(GlobalRowOf<GlobalKind::UInt8>::type::hdf4   == DFNT_UINT8);
static_assert(GlobalRowOf<GlobalKind::Int32>::type::hdf4   == DFNT_INT32);
// clang-format on

}  // namespace km
