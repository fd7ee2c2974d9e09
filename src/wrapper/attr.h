// What both halves of the attribute functions share: the object a reader addresses.  (The
// global setters' rows are in types.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

namespace km {

// The object whose attributes a reader works on, by the sign of the handle's fid: a fid
// above 0 names the file's own attributes, 0 or below those of dataset sid of file -fid.
// (The writers take the handle's fields as they stand and do not use this.)
struct AttrOwner {
    bool file;    // the file's own (global) attributes
    int32_t fid;  // the file: fid as given for file addressing, -fid for dataset addressing
    int32_t sid;  // the dataset, for dataset addressing
};

constexpr AttrOwner attrOwner(int32_t fid, int32_t sid) {
    if (fid > 0) {
        return {true, fid, sid};
    }
    // Negated in unsigned arithmetic: the most negative fid stays an invalid identifier
    // instead of overflowing.
    return {false, static_cast<int32_t>(0u - static_cast<uint32_t>(fid)), sid};
}

}  // namespace km
