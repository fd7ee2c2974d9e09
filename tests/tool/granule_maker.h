// Synthetic Level-2 granules for the command's tests and benchmark, written through the
// library's public interface only.
#pragma once

#include <string>

namespace kmtool {

struct GranuleSpec {
    int lines = 40;
    int pixels = 30;
    int products = 4;     // packed products (short, ushort, ubyte, byte in turn)
    bool floats = false;  // products stored as floats (for pack), not as packed codes
    int deflate = 5;
    unsigned seed = 1;            // varies the values between granules
    bool unlimitedLines = false;  // the line dimension unlimited (it grows as lines are written)
};

// Writes the product table describing the products of such granules to path.
void writeProductTable(const std::string &path, int products);

// The name of product i.
std::string productName(int i);

// The geophysical value of product p at (line, pixel); -32767 marks a missing pixel.
float productValue(int p, int line, int pixel, unsigned seed);

// Writes a granule in the format its extension names (.nc: netCDF-4, else HDF4), its
// products created from the product table in KELMORA_PRODUCT_TABLE (or packed floats);
// returns false after a message on standard error.
bool makeGranule(const std::string &path, const GranuleSpec &spec);

}  // namespace kmtool
