// The chunk layout of a product of the benchmarks' granule (granule_scene.h) as the engine's
// codec sees it: 256 whole lines of shorts, shuffled, deflated at a netCDF level.  For the
// benchmarks that run the codec alone (they link kelmora_codec).
#pragma once

#include <cstring>

#include "granule_scene.h"
#include "nc_codec.h"

namespace scene {

// fill: the value the codec puts outside the variable (past the last line).
inline km::nc::Layout productLayout(int level, short fill) {
    km::nc::Layout l;
    l.rank = 2;
    l.dims[0] = kLines;
    l.dims[1] = kPixels;
    l.chunk[0] = kChunkLines;
    l.chunk[1] = kPixels;
    l.elem = sizeof(short);
    l.shuffle = true;
    l.level = level;
    l.fill.resize(sizeof(short));
    std::memcpy(l.fill.data(), &fill, sizeof(short));
    l.derive();
    return l;
}

}  // namespace scene
