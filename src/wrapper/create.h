// What both halves of product-driven creation share: the dimension-name slots.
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
