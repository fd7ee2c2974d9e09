// Helpers of the packing tests: calling a packer by kind and reading its codes, and a product
// record filled by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "kelmora.h"

namespace kmtest {

// Lets one test loop run over all four packers: a Packer value selects the library function, and
// the same value later tells how to read the untyped buffer it returned. packRaw makes the call,
// codesAt turns the buffer into plain integers, and pack chains the two. The kind given to codesAt
// must be the one that filled the buffer, because the void pointer carries no element type.
// product builds the record that unscale_sds takes.
enum class Packer { int8, uint8, int16, uint16 };

inline const char *packerName(Packer k) {
    switch (k) {
        case Packer::int8:
            return "float2int8";
        case Packer::uint8:
            return "float2uint8";
        case Packer::int16:
            return "float2int16";
        case Packer::uint16:
            return "float2uint16";
    }
    return "?";
}

// A null buffer gives an empty vector; otherwise count must not be negative or exceed the buffer.
// Copying into int32_t keeps codes such as -32768 and 65535 exact, and the result outlives later
// reuse of the buffer.
template <class Code>
std::vector<int32_t> widen(const Code *codes, int32_t count) {
    if (codes == nullptr) {
        return {};
    }
    return std::vector<int32_t>(codes, codes + count);
}

// Calls the packer k and returns the address of its buffer.
inline const void *packRaw(Packer k, const float *data, int32_t start, int32_t count,
                           int32_t stride, float scale, float offset) {
    switch (k) {
        case Packer::int8:
            return float2int8(data, start, count, stride, scale, offset);
        case Packer::uint8:
            return float2uint8(data, start, count, stride, scale, offset);
        case Packer::int16:
            return float2int16(data, start, count, stride, scale, offset);
        case Packer::uint16:
            return float2uint16(data, start, count, stride, scale, offset);
    }
    return nullptr;
}

// The first count codes of the packer's buffer, as plain integers.
inline std::vector<int32_t> codesAt(Packer k, const void *buf, int32_t count) {
    switch (k) {
        case Packer::int8:
            return widen(static_cast<const int8_t *>(buf), count);
        case Packer::uint8:
            return widen(static_cast<const uint8_t *>(buf), count);
        case Packer::int16:
            return widen(static_cast<const int16_t *>(buf), count);
        case Packer::uint16:
            return widen(static_cast<const uint16_t *>(buf), count);
    }
    return {};
}

inline std::vector<int32_t> pack(Packer k, const std::vector<float> &data, int32_t start,
                                 int32_t count, int32_t stride, float scale, float offset) {
    return codesAt(k, packRaw(k, data.data(), start, count, stride, scale, offset), count);
}

// Fields not set here are zero. The casts only satisfy the non-const members: the name is a string
// literal, so nothing may write to or free it.
inline productInfo product(const char *dataType, double scaleFactor = 1.0, double addOffset = 0.0) {
    productInfo info{};
    info.dataType = const_cast<char *>(dataType);
    info.productName = const_cast<char *>("chlor_a");
    info.productId = 42;
    info.scaleFactor = scaleFactor;
    info.addOffset = addOffset;
    return info;
}

}  // namespace kmtest
