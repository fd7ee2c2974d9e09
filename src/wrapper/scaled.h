// Packing inside the write: what writeScaledDS hands the netCDF half so that floats are packed
// into a product's codes where they are compressed (the chunk engine's jobs), and the scale_sds
// side that makes it.  Neutral: neither format library's header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "productInfo.h"

namespace km {

// Packs n floats into codes (pack: no state, any thread), as scale_sds packs them with scale
// and offset; the codes are codeSize bytes, of netCDF type ncType.
struct Packing {
    void (*pack)(const float *in, void *out, size_t n, float scale, float offset) = nullptr;
    float scale = 0;
    float offset = 0;
    size_t codeSize = 0;
    int32_t ncType = 0;

    bool operator==(const Packing &) const = default;
};

// The packing of info's storage type; pack is null for a type scale_sds does not pack.  An
// invalid type name ends the process as scale_sds ends it.
Packing packingFor(const productInfo *info);

// What scale_sds(values, info, count) returns: the codes in the packers' buffer, or values
// themselves for a type that is not packed (after scale_sds's warning).  Never null: a packer
// that fails ends the process.
const void *scaledValues(const float *values, const productInfo *info, int32_t count);

}  // namespace km
