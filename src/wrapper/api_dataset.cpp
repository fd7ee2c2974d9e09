// Dataset lookup and shape queries.

#include "dispatch.h"
#include "kelmora.h"
#include "report.h"

extern "C" {

// The third callable replaces dispatch's usual handling of an undefined format. Its int32_t result
// is spelled out because a body without a return statement would otherwise yield void, unlike the
// two branches.
int32_t selectDS(dsHandle h, const char *dsName) noexcept {
    // The one format message that shows the offending code.
    return km::dispatch(
        h, [&] { return km::h4::select(h.fid, dsName); },
        [&] { return km::nc::select(h.fid, dsName); },
        [&]() -> int32_t { km::fftypeNotDefined(KM_HERE, h.fftype); });
}

int32_t checkDS(dsHandle h, const char *dsName) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::check(h.fid, dsName); },
        [&] { return km::nc::check(h.fid, dsName); });
}

int32_t fileInfo(dsHandle h, int32_t *nDatasets, int32_t *nAttrs) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::fileInfo(h.fid, nDatasets, nAttrs); },
        [&] { return km::nc::fileInfo(h.fid, nDatasets, nAttrs); });
}

// No capacity is passed with dims, so the caller must size it beforehand; getRankDS supplies the
// rank.
int32_t getDimsDS(dsHandle h, const char *dsName, int32_t *dims) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::dims(h.fid, dsName, dims); },
        [&] { return km::nc::dims(h.fid, dsName, dims); });
}

// The code is not translated here, so interpret it together with h.fftype, as typeNameDS does.
int32_t getTypeDS(dsHandle h, const char *dsName, int32_t *type) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::type(h.fid, dsName, type); },
        [&] { return km::nc::type(h.fid, dsName, type); });
}

}  // extern "C"
