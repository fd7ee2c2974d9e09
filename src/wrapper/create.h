// Per-format halves of product-driven creation.
#pragma once

#include <cstdint>

#include "kelmora.h"

namespace km {

// A dimNames slot is 80 characters; a name fills it at most, with or without a NUL.
inline constexpr int kDimNameSlot = 80;

// The name held by a dimNames slot, NUL-terminated: the slot's characters up to its first NUL,
// and never beyond the slot's 80.
struct SlotName {
    char text[kDimNameSlot + 1];
};

inline SlotName slotName(const char *slot) {
    SlotName name{};
    for (int i = 0; i < kDimNameSlot && slot[i] != '\0'; ++i) {
        name.text[i] = slot[i];
    }
    return name;
}

// A text for a message: "(null)" for a null pointer.
inline const char *printable(const char *text) { return text != nullptr ? text : "(null)"; }

}  // namespace km

namespace km::h4 {
// createDS2 for an HDF4 file: CreateSDS's result.
int32_t createFromRecord(int32_t fid, const char *prodName, const productInfo &info,
                         const int32_t *dimSizes, const char (*dimNames)[kDimNameSlot]);
}  // namespace km::h4

namespace km::nc4 {

// The arguments of CreateNCDF.
struct Variable {
    int32_t ncid;
    int32_t deflate;
    const char *varName;
    const char *longName;
    const char *standardName;
    const char *flagValues;
    double validMin;
    double validMax;
    float scaleFactor;
    float addOffset;
    const char *flagMeanings;
    const char *reference;
    const char *comment;
    const char *units;
    int32_t fillValue;
    int32_t ncType;
    int32_t rank;
    const int32_t *dimids;
};

// CreateNCDF: 0, or 4 after the unsupported-type report.
int32_t defineVariable(const Variable &v);

// createDS2 for a netCDF-4 file: CreateNCDF's result.
int32_t createFromRecord(int32_t ncid, int32_t deflate, const char *prodName,
                         const productInfo &info, const char (*dimNames)[kDimNameSlot]);

}  // namespace km::nc4
