// The format dispatch of every exported function that takes a dsHandle, over the two format
// halves (hdf4/h4_half.h and netcdf/nc_half.h).
//
// fftype FF_HDF4 runs the HDF4 branch and FF_NCDF4 the netCDF branch; any other value prints
// "-E- <file> <line> fftype not defined" on standard output, naming the exported function's
// own call site, and ends the process with exit status 1.  A function with a reaction of its
// own to an unknown code passes it as a third branch, which must end the process.  The
// dispatch is the exported function's boundary (km::guarded): it clears the last failure
// first; a process-ending failure in a branch ends the process there, and an exhausted heap
// prints a "-E- " message naming the exported function's call site and ends it with status 1.
// In error-return mode both return the function's failure value instead: by default NULL for
// a pointer and the failure's status (or -1) for a status; dispatchOr names another one (a
// handle with fid -1, say).
#pragma once

#include <concepts>

#include "hdf4/h4_half.h"
#include "kelmora.h"
#include "netcdf/nc_half.h"
#include "report.h"

namespace km {

// The dispatch with the unknown-format reaction given: unknown() runs for any fftype other
// than FF_HDF4 and FF_NCDF4 and must not return normally (it ends the process).
template <class Hdf4Branch, class NetcdfBranch, std::invocable Unknown>
auto dispatch(const dsHandle &h, Hdf4Branch &&hdf4, NetcdfBranch &&netcdf, Unknown &&unknown,
              Here at = Here::current()) noexcept {
    return guarded(
        [&] {
            switch (h.fftype) {
                case FF_HDF4:
                    return hdf4();
                case FF_NCDF4:
                    return netcdf();
                default:
                    return unknown();
            }
        },
        at);
}

template <class Hdf4Branch, class NetcdfBranch>
auto dispatch(const dsHandle &h, Hdf4Branch &&hdf4, NetcdfBranch &&netcdf,
              Here at = Here::current()) noexcept {
    return dispatch(
        h, hdf4, netcdf, [&]() -> decltype(hdf4()) { fftypeNotDefined(at); }, at);
}

// dispatch with the failure value given: failed is what the function returns, in error-return
// mode, for a failure that would end the process.
template <class Failed, class Hdf4Branch, class NetcdfBranch>
auto dispatchOr(const Failed &failed, const dsHandle &h, Hdf4Branch &&hdf4, NetcdfBranch &&netcdf,
                Here at = Here::current()) noexcept {
    return guarded(
        [&]() -> decltype(hdf4()) {
            switch (h.fftype) {
                case FF_HDF4:
                    return hdf4();
                case FF_NCDF4:
                    return netcdf();
                default:
                    fftypeNotDefined(at);
            }
        },
        at, failed);
}

}  // namespace km
