// The format dispatch of every exported function that takes a dsHandle, over the two format
// halves (hdf4/h4_half.h and netcdf/nc_half.h).
//
// fftype FF_HDF4 runs the HDF4 branch and FF_NCDF4 the netCDF branch; any other value prints
// "-E- <file> <line> fftype not defined" on standard output, naming the exported function's
// own call site, and ends the process with exit status 1.  A function with a reaction of its
// own to an unknown code passes it as a third branch, which must end the process.  The
// dispatch is the exported function's boundary (km::guarded): a process-ending failure in a
// branch ends the process there, and an exhausted heap prints a "-E- " message naming the
// exported function's call site and ends it with status 1.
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

}  // namespace km
