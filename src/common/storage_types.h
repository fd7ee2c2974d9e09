// The catalogue's storage type names and their codes in both formats.
#pragma once

#include <cstdint>
#include <cstring>

namespace km {

struct StorageType {
    const char *name;  // as the catalogue's dataType spells it
    int16_t hdf4;      // HDF4 number type (DFNT_*)
    int32_t netcdf;    // netCDF external type (NC_*)
};

// In the order in which names are matched: whole and case-sensitive.
inline constexpr StorageType kStorageTypes[] = {
    {"byte", 20, 1}, {"ubyte", 21, 7}, {"short", 22, 3}, {"ushort", 23, 8},
    {"int", 24, 4},  {"uint", 25, 9},  {"float", 5, 5},  {"double", 6, 6},
};

// The row of name, or nullptr when it is none of the eight (a null name included).
inline const StorageType *findStorageType(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const StorageType &t : kStorageTypes) {
        if (std::strcmp(name, t.name) == 0) {
            return &t;
        }
    }
    return nullptr;
}

}  // namespace km
