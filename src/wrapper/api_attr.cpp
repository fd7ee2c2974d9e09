// Attributes: lookup, reading and writing.
#include <cstring>

#include "dispatch.h"
#include "kelmora.h"

namespace {

using km::GlobalKind;

// The readers run on the object that the sign of fid selects.
template <class Hdf4Reader, class NetcdfReader>
auto readFrom(const dsHandle &h, Hdf4Reader &&hdf4, NetcdfReader &&netcdf,
              km::Here at = km::Here::current()) noexcept {
    // The owner is worked out once, before the format is chosen, so both readers are handed the
    // same object and neither has to interpret fid and sid itself.
    const km::AttrOwner owner = km::attrOwner(h.fid, h.sid);
    // Passing at along keeps the position taken where readFrom was called; dispatch would
    // otherwise fall back on its own default.
    return km::dispatch(
        h, [&] { return hdf4(owner); }, [&] { return netcdf(owner); }, at);
}

// The one implementation of the six global setters: count values of kind K as attribute
// name of the file.
template <GlobalKind K>
int32_t setGlobal(const dsHandle &h, const char *name, const km::GlobalValueT<K> *values,
                  size_t count, km::Here at = km::Here::current()) {
    // K fixes both the attribute's type and, through GlobalValueT, the type of values, so a setter
    // cannot pair a type with the wrong kind of pointer.
    return km::dispatch(
        h, [&] { return km::h4::setGlobal(K, h.fid, name, count, values); },
        [&] { return km::nc::setGlobal(K, h.fid, name, count, values, at); }, at);
}

}  // namespace

extern "C" {

int32_t findAttr(dsHandle h, const char *attrName) noexcept {
    return readFrom(
        h, [&](const km::AttrOwner &o) { return km::h4::findAttr(o, attrName); },
        [&](const km::AttrOwner &o) { return km::nc::findAttr(o, attrName); });
}

// No size travels with data, so the caller must provide room for the whole attribute beforehand;
// infoAttr hands out the type and count to work that out.
int32_t readAttr(dsHandle h, const char *attrName, void *data) noexcept {
    return readFrom(
        h, [&](const km::AttrOwner &o) { return km::h4::readAttr(o, attrName, data); },
        [&](const km::AttrOwner &o) { return km::nc::readAttr(o, attrName, data); });
}

char *readAttrStr(dsHandle h, const char *attrName) noexcept {
    return readFrom(
        h, [&](const km::AttrOwner &o) { return km::h4::readAttrStr(o, attrName); },
        [&](const km::AttrOwner &o) { return km::nc::readAttrStr(o, attrName); });
}

int32_t infoAttr(dsHandle h, const char *attrName, int32_t *type, int32_t *count) noexcept {
    return readFrom(
        h, [&](const km::AttrOwner &o) { return km::h4::infoAttr(o, attrName, type, count); },
        [&](const km::AttrOwner &o) { return km::nc::infoAttr(o, attrName, type, count); });
}

// Unlike the readers, this does not go through attrOwner: the HDF4 branch gets sid alone, which is
// -1 in a handle fresh from startDS, while the netCDF branch gets both identifiers. type is
// forwarded untranslated, so it must be a code of the handle's own format.
int32_t setAttr(dsHandle h, const char *attrName, int32_t type, int32_t count,
                const void *data) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::setAttr(h.sid, attrName, type, count, data); },
        [&] { return km::nc::setAttr(h.fid, h.sid, attrName, type, count, data); });
}

// The text goes with its terminating NUL.
int32_t SetChrGA(dsHandle h, const char *attrName, const char *value) noexcept {
    // The count includes the NUL, so "abc" is written as 4 characters. value must not be null,
    // because strlen reads it before any format is chosen.
    return setGlobal<GlobalKind::Text>(h, attrName, value, std::strlen(value) + 1);
}

int32_t SetF64GA(dsHandle h, const char *attrName, double value) noexcept {
    return setGlobal<GlobalKind::Float64>(h, attrName, &value, 1);
}

int32_t SetF32GA(dsHandle h, const char *attrName, float value) noexcept {
    return setGlobal<GlobalKind::Float32>(h, attrName, &value, 1);
}

int32_t SetI16GA(dsHandle h, const char *attrName, int16_t value) noexcept {
    return setGlobal<GlobalKind::Int16>(h, attrName, &value, 1);
}

// The value is unsigned in spite of the I8 in the name: 200 is handed on as 200, not as -56.
int32_t SetI8GA(dsHandle h, const char *attrName, uint8_t value) noexcept {
    return setGlobal<GlobalKind::UInt8>(h, attrName, &value, 1);
}

int32_t SetI32GA(dsHandle h, const char *attrName, int32_t value) noexcept {
    return setGlobal<GlobalKind::Int32>(h, attrName, &value, 1);
}

}  // extern "C"
