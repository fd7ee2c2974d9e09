// make_granule OUT [LINES PIXELS PRODUCTS [float] [SEED]]: writes a synthetic Level-2 granule
// (netCDF-4 for a name ending in .nc, HDF4 otherwise) and, unless KELMORA_PRODUCT_TABLE is
// set, its product table as OUT.xml.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "granule_maker.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_granule OUT [LINES PIXELS PRODUCTS [float] [SEED]]\n");
        return 2;
    }
    kmtool::GranuleSpec spec;
    if (argc >= 5) {
        spec.lines = std::atoi(argv[2]);
        spec.pixels = std::atoi(argv[3]);
        spec.products = std::atoi(argv[4]);
    }
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "float") == 0) {
            spec.floats = true;
        } else {
            spec.seed = static_cast<unsigned>(std::atoi(argv[i]));
        }
    }
    const char *table = std::getenv("KELMORA_PRODUCT_TABLE");
    if (table == nullptr || table[0] == '\0') {
        const std::string path = std::string(argv[1]) + ".xml";
        kmtool::writeProductTable(path, spec.products);
        setenv("KELMORA_PRODUCT_TABLE", path.c_str(), 1);
    }
    return kmtool::makeGranule(argv[1], spec) ? 0 : 1;
}
