// Packing geophysical floats into scaled integer codes, and unpacking stored values: the
// constants of each packed storage type and the element-by-element arithmetic.  Every path
// (the strided loops here and the vector kernels of pack_kernels.h) gives exactly these
// results.
//
// geophysical value = code * scale + offset.  Codes are decided in single precision; stored
// values are unpacked in double precision and rounded once to single precision.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "../../common/types.h"

namespace km::pack {

// The float that marks a missing value in geophysical data (compared in single precision).
inline constexpr float kMissing = -32767.0f;

// The codes of one packed storage type (its row in types.h, chosen by the code's C type).
// Codes in [min, max] stand for values; fill marks a missing value and lies outside that
// range.
using PackedType = StorageType;

template <class Code>
constexpr const PackedType &packedType() {
    static_assert(storageOf<Code>.packed, "no packed storage type for this code");
    return storageOf<Code>;
}

// What one packing run needs per element.
struct PackParams {
    float scale;
    float offset;
    float upper;  // values at or above get the maximum code
    float lower;  // values at or below (and not above upper) get the minimum code
};

// The thresholds, each product and sum rounded to single precision.  For the unsigned types
// the lower threshold is the offset itself (0 * scale is not 0 for an infinite scale).
template <class Code>
inline PackParams packParams(float scale, float offset) {
    const PackedType &t = packedType<Code>();
    const float upper = static_cast<float>(t.max) * scale + offset;
    const float lower =
        std::is_unsigned_v<Code> ? offset : static_cast<float>(t.min) * scale + offset;
    return {scale, offset, upper, lower};
}

// The code of one value.
//
// A NaN (an input NaN, or a NaN quotient from NaN or infinite parameters) is a missing
// value and gets the fill code.  The quotient is saturated to [min, max] before it is
// rounded and narrowed: for finite results it cannot leave that range by more than a
// rounding error, but when v - offset overflows to an infinity it does, and the conversion
// of an infinity to an integer is undefined.  Saturating first gives the same codes as
// saturating roundf(q), as roundf is monotonic and the end codes are whole; within
// [min, max] the truncation and the fraction q - trunc(q) are exact, and a fraction of at
// least one half away from zero rounds away from zero, as roundf does.
template <class Code>
inline Code packOne(float v, const PackParams &p) {
    constexpr PackedType t = packedType<Code>();
    if (v == kMissing) {
        return static_cast<Code>(t.fill);
    }
    if (v >= p.upper) {
        return static_cast<Code>(t.max);
    }
    if (v <= p.lower) {
        return static_cast<Code>(t.min);
    }
    const float q = (v - p.offset) / p.scale;
    if (std::isnan(q)) {
        return static_cast<Code>(t.fill);
    }
    float s = q > static_cast<float>(t.max) ? static_cast<float>(t.max) : q;
    s = s < static_cast<float>(t.min) ? static_cast<float>(t.min) : s;
    const auto whole = static_cast<int32_t>(s);
    const float frac = s - static_cast<float>(whole);
    return static_cast<Code>(whole + (frac >= 0.5f ? 1 : 0) - (frac <= -0.5f ? 1 : 0));
}

// The geophysical value of one stored value: a double multiply and a double add, each
// rounded, then one rounding to single precision.
template <class Stored>
inline float unpackOne(Stored v, double scale, double offset) {
    const double product = static_cast<double>(v) * scale;
    const double sum = product + offset;
    return static_cast<float>(sum);
}

}  // namespace km::pack
