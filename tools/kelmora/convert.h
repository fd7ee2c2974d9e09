// kelmora convert and kelmora pack: a granule copied whole into a new file of either format,
// every product, navigation dataset and attribute with it, then read back and compared.
#pragma once

#include <cstdint>
#include <string>

namespace kelmora_tool {

struct CopyOptions {
    int32_t to = -1;      // output format: FF_HDF4 or FF_NCDF4
    int32_t deflate = 5;  // netCDF-4 deflate level
    bool pack = false;    // pack float products as the product table prescribes
};

// Writes the copy of input to output (a temporary name; the caller renames it) and verifies
// it; Failure with the reason otherwise (output then removed).
void copyGranule(const std::string &input, const std::string &output, const CopyOptions &options);

}  // namespace kelmora_tool
