// The file handle: opening, creating and closing files.
#include "dispatch.h"
#include "kelmora.h"
#include "report.h"

extern "C" {

dsHandle startDS(const char *path, int32_t fftype, int32_t access, int32_t deflate) noexcept {
    dsHandle h{-1, -1, fftype, deflate};
    const bool create = access != ACCESS_READ;
    h.fid = km::dispatchOr(
        -1, h, [&] { return km::h4::start(path, create); },
        [&] { return km::nc::start(path, create); });
    return h;
}

dsHandle openDS(const char *path) noexcept {
    return startDS(path, km::h4::isHdf(path) ? FF_HDF4 : FF_NCDF4, ACCESS_READ, 0);
}

int32_t endaccessDS(dsHandle h) noexcept {
    // Not dispatched: any code but FF_HDF4 takes the netCDF half, which holds nothing open.
    return km::guarded(
        [&] { return h.fftype == FF_HDF4 ? km::h4::endAccess(h.sid) : km::nc::endAccess(h.sid); },
        KM_HERE);
}

int32_t endDS(dsHandle h) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::end(h.fid); }, [&] { return km::nc::end(h.fid); });
}

// SDSs created afterwards through file h (any of its handles) are deflated at h's level.
int32_t kelmoraSetHDF4Deflate(dsHandle h, int32_t on) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::setDeflate(h.fid, on != 0 ? h.deflate : 0); },
        [&]() -> int32_t { return 0; });
}

}  // extern "C"
