// The granule copy: one converter for kelmora convert, kelmora pack and kelmora.batch.  A
// Level-2 granule copied whole into a new file of either format (every group, nested ones
// too, every dataset and attribute, stored values as they are), then read back and compared
// with the input bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelmora_tool {

struct CopyOptions {
    int32_t to = -1;      // output format: FF_HDF4 or FF_NCDF4 (-1: the input's)
    int32_t deflate = 5;  // deflate level of the output, netCDF-4 and HDF4 alike (0: none)
    bool pack = false;    // pack float products as the product table prescribes
    std::string shownAs;  // the output's final name, for messages (else the name written)
    bool verify = true;   // read the output back and compare it with what was copied
    // Called with the written file before it is read back (a test changes it there, to see
    // the check catch the change).
    std::function<void(const std::string &path)> beforeCheck;
};

// Writes the copy of input to output (a temporary name; the caller renames it) and, unless
// options.verify is off, verifies it in one read of the output against digests of the stored
// bytes taken during the copy (the input is read once): every stored value bit for bit (packed
// products: the packers' codes as writeDS stores them), every attribute (HDF4 outputs also carry
// "missing_value" equal to "_FillValue" where the input has no "missing_value"), every group and
// the product list.  Throws Failure with the reason otherwise, naming the file and the dataset,
// group or attribute; what the copy cannot carry fails before anything is written.
void copyGranule(const std::string &input, const std::string &output, const CopyOptions &options);

// Whether output holds what copyGranule(input, ..., options) writes, as it would verify it
// (the input and the output each read once, whatever options.verify says); throws Failure
// with the first difference otherwise.
void checkComplete(const std::string &input, const std::string &output, const CopyOptions &options);

}  // namespace kelmora_tool
