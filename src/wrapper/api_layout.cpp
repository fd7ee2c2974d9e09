// The Level-2 layout: dimensions, groups and attribute-less datasets, and the enumeration of
// groups, datasets and attributes.
#include <cstring>
#include <string>

#include "dispatch.h"
#include "kelmora.h"
#include "report.h"
#include "types.h"

namespace {

// Hands a name found by an enumeration to the caller's buffer of size characters.
int32_t deliver(km::Listing listing, const std::string &found, char *name, int32_t size,
                km::Here at = km::Here::current()) {
    // Whatever the listing says other than found comes back as -1 with the caller's buffer
    // untouched, so the return value alone does not tell a failed enumeration from other outcomes.
    if (listing != km::Listing::found) {
        return -1;
    }
    // The terminator needs a place too: a name of 3 characters fits size 4 but not size 3. The
    // test for size <= 0 has to come first, because size 0 would turn the unsigned subtraction
    // into a huge limit that lets everything through.
    if (name == nullptr || size <= 0 || found.size() > static_cast<size_t>(size) - 1) {
        // A usable buffer that is too short receives an empty string rather than a truncated name,
        // which could pass for another object's name.
        if (name != nullptr && size > 0) {
            name[0] = '\0';
        }
        // at defaults to the place of the call, so the report points to the enumerating function
        // and not to this helper.
        km::error(at, km::Stream::out, ": name %s needs %zu characters, %d given\n", found.c_str(),
                  found.size() + 1, size);
        return -1;
    }
    std::memcpy(name, found.c_str(), found.size() + 1);
    return 0;
}

// Any format other than FF_HDF4 yields the netCDF code, so callers check fftype beforehand.
int32_t codeIn(int32_t fftype, const km::StorageType &t) {
    return fftype == FF_HDF4 ? t.hdf4 : t.netcdf;
}

// The type (one of the eight, or text) whose code in format fftype is type, or nullptr.
const km::StorageType *typeOf(int32_t fftype, int32_t type) {
    // Without this test an unknown format would be matched against the netCDF codes.
    if (fftype != FF_HDF4 && fftype != FF_NCDF4) {
        return nullptr;
    }
    for (const km::StorageType *t : km::kAllTypes) {
        if (codeIn(fftype, *t) == type) {
            return t;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

int32_t defineDimDS(dsHandle h, const char *dimName, int32_t length) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::defineDim(dimName, length); },
        [&] { return km::nc::defineDim(h.fid, dimName, length); });
}

dsHandle openGroupDS(dsHandle h, const char *groupName) noexcept {
    // The failure handle keeps the format and deflate level of h; only its identifiers are -1.
    const dsHandle failed{-1, -1, h.fftype, h.deflate};
    return km::dispatchOr(
        failed, h,
        [&] {
            dsHandle g = failed;
            const int32_t vgroup = km::h4::openGroup(h.fid, groupName);
            // An HDF4 group is the file's fid plus the vgroup in sid. fid is filled in only on
            // success, since a valid fid with sid -1 would look like a handle of the file itself.
            if (vgroup != -1) {
                g.fid = h.fid;
                g.sid = vgroup;
            }
            return g;
        },
        [&] {
            dsHandle g = failed;
            // A netCDF group has an identifier of its own, which takes the place of fid while sid
            // stays -1.
            g.fid = km::nc::openGroup(h.fid, groupName);
            return g;
        });
}

dsHandle openSubgroupDS(dsHandle g, const char *groupName) noexcept {
    const dsHandle failed{-1, -1, g.fftype, g.deflate};
    return km::dispatchOr(
        failed, g,
        [&] {
            dsHandle sub = failed;
            // The parent vgroup travels in g.sid here, whereas the netCDF half finds the parent
            // from g.fid alone.
            const int32_t vgroup = km::h4::openSubgroup(g.fid, g.sid, groupName);
            if (vgroup != -1) {
                sub.fid = g.fid;
                sub.sid = vgroup;
            }
            return sub;
        },
        [&] {
            dsHandle sub = failed;
            sub.fid = km::nc::openSubgroup(g.fid, groupName);
            return sub;
        });
}

dsHandle openProductsDS(dsHandle h) noexcept {
    return openGroupDS(h, h.fftype == FF_HDF4 ? KELMORA_PRODUCTS_HDF4 : KELMORA_PRODUCTS_NCDF4);
}

int32_t closeGroupDS(dsHandle g) noexcept {
    return km::dispatch(
        g, [&] { return km::h4::closeGroup(g.fid, g.sid); },
        [&] { return km::nc::closeGroup(g.fid); });
}

int32_t defineDS(dsHandle h, const char *dsName, int32_t type, int32_t rank,
                 const int32_t *dimSizes, const char dimNames[3][80]) noexcept {
    // dimSizes reaches only the HDF4 half; the netCDF half gets the dimension names without
    // lengths. The handle's deflate level is passed only to netCDF, as HDF4 takes its level
    // through kelmoraSetHDF4Deflate.
    return km::dispatch(
        h, [&] { return km::h4::define(h.fid, h.sid, dsName, type, rank, dimSizes, dimNames); },
        [&] { return km::nc::define(h.fid, h.deflate, dsName, type, rank, dimNames); });
}

int32_t groupNameDS(dsHandle h, int32_t index, char *name, int32_t size) noexcept {
    std::string found;
    const km::Listing listing = km::dispatchOr(
        km::Listing::failed, h, [&] { return km::h4::groupName(h.fid, index, found); },
        [&] { return km::nc::groupName(h.fid, index, found); });
    return deliver(listing, found, name, size);
}

int32_t subgroupNameDS(dsHandle g, int32_t index, char *name, int32_t size) noexcept {
    std::string found;
    const km::Listing listing = km::dispatchOr(
        km::Listing::failed, g, [&] { return km::h4::subgroupName(g.fid, g.sid, index, found); },
        [&] { return km::nc::subgroupName(g.fid, index, found); });
    return deliver(listing, found, name, size);
}

int32_t datasetNameDS(dsHandle h, int32_t index, char *name, int32_t size) noexcept {
    std::string found;
    // h.sid carries the group for HDF4, so the same call serves file and group handles; in netCDF
    // fid already identifies the group.
    const km::Listing listing = km::dispatchOr(
        km::Listing::failed, h, [&] { return km::h4::datasetName(h.fid, h.sid, index, found); },
        [&] { return km::nc::datasetName(h.fid, index, found); });
    return deliver(listing, found, name, size);
}

int32_t otherContentDS(dsHandle h, int32_t index, char *description, int32_t size) noexcept {
    std::string found;
    const km::Listing listing = km::dispatchOr(
        km::Listing::failed, h, [&] { return km::h4::otherContent(h.fid, index, found); },
        [&] { return km::nc::otherContent(h.fid, index, found); });
    return deliver(listing, found, description, size);
}

int32_t attrNameDS(dsHandle h, int32_t index, char *name, int32_t size) noexcept {
    // The owner is derived from the fid and sid pair before the format is chosen, so both halves
    // work on the same one.
    const km::AttrOwner owner = km::attrOwner(h.fid, h.sid);
    std::string found;
    const km::Listing listing = km::dispatchOr(
        km::Listing::failed, h, [&] { return km::h4::attrName(owner, index, found); },
        [&] { return km::nc::attrName(owner, index, found); });
    return deliver(listing, found, name, size);
}

int32_t getRankDS(dsHandle h, const char *dsName, int32_t *rank) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::rank(h.fid, dsName, rank); },
        [&] { return km::nc::rank(h.fid, dsName, rank); });
}

int32_t getUnlimitedDS(dsHandle h, const char *dsName, int32_t *unlimited) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::unlimited(h.fid, dsName, unlimited); },
        [&] { return km::nc::unlimited(h.fid, dsName, unlimited); });
}

int32_t getChunksDS(dsHandle h, const char *dsName, int32_t *chunks) noexcept {
    return km::dispatch(
        h, [&] { return km::h4::chunks(h.fid, dsName, chunks); },
        [&] { return km::nc::chunks(h.fid, dsName, chunks); });
}

int32_t getDimNamesDS(dsHandle h, const char *dsName, char dimNames[3][80]) noexcept {
    // Names are gathered here first, so the caller's array stays unchanged on every failure.
    std::string names[3];
    const int32_t status = km::dispatch(
        h, [&] { return km::h4::dimNames(h.fid, dsName, names); },
        [&] { return km::nc::dimNames(h.fid, dsName, names); });
    if (status != 0) {
        return status;
    }
    for (const std::string &n : names) {
        // 79 characters and the terminator exactly fill a row of 80. All three names are checked
        // before the first is copied.
        if (n.size() > 79) {
            km::error(KM_HERE, km::Stream::out,
                      ": dimension name %s of %s is longer than 79 characters\n", n.c_str(),
                      dsName);
            return -1;
        }
    }
    // All three rows are written; a name left unset by the format half becomes an empty string.
    for (int i = 0; i < 3; ++i) {
        std::memcpy(dimNames[i], names[i].c_str(), names[i].size() + 1);
    }
    return 0;
}

const char *typeNameDS(int32_t fftype, int32_t type) noexcept {
    km::clearLastError();
    // typeOf reports nothing, so an unknown code shows only in the nullptr result.
    const km::StorageType *t = typeOf(fftype, type);
    return t != nullptr ? t->name : nullptr;
}

int32_t typeSizeDS(int32_t fftype, int32_t type) noexcept {
    km::clearLastError();
    const km::StorageType *t = typeOf(fftype, type);
    return t != nullptr ? t->size : -1;
}

char typeKindDS(int32_t fftype, int32_t type) noexcept {
    km::clearLastError();
    const km::StorageType *t = typeOf(fftype, type);
    return t != nullptr ? t->kind : 0;
}

int32_t typeMarkerDS(int32_t fftype, int32_t type, void *marker) noexcept {
    km::clearLastError();
    const km::StorageType *t = typeOf(fftype, type);
    if (t == nullptr || marker == nullptr) {
        return -1;
    }
    // Copies exactly the bytes of the value's type, so marker needs room for typeSizeDS bytes but
    // no particular alignment.
    auto put = [&](auto value) { std::memcpy(marker, &value, sizeof value); };
    // Kind is tested before size because a float and a 32-bit integer both take 4 bytes.
    if (t->kind == 'f') {
        t->size == 4 ? put(static_cast<float>(t->marker)) : put(static_cast<double>(t->marker));
    } else if (t->size == 1) {
        put(static_cast<uint8_t>(t->marker));
    } else if (t->size == 2) {
        // The unsigned cast serves signed types as well: -32767 is stored as 32769, which is the
        // same 16 bits.
        put(static_cast<uint16_t>(t->marker));
    } else {
        // Takes every remaining integer size as 4 bytes; a wider integer type would need its own
        // branch.
        put(static_cast<uint32_t>(t->marker));
    }
    return 0;
}

dsHandle datasetAttrsDS(dsHandle h, int32_t sid) noexcept {
    km::clearLastError();
    // The readers' convention: fid 0 or below addresses dataset sid of file -fid.
    dsHandle a = h;
    // A positive fid is negated, for example 5 to -5, while one already 0 or below is kept.
    // Applying this to a dataset handle therefore changes only sid instead of turning it back into
    // a file handle.
    a.fid = h.fid > 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(h.fid)) : h.fid;
    a.sid = sid;
    return a;
}

int32_t typeCodeDS(int32_t fftype, const char *typeName) noexcept {
    km::clearLastError();
    // codeIn would treat an unknown format as netCDF, and strcmp must not be given a null name.
    if ((fftype != FF_HDF4 && fftype != FF_NCDF4) || typeName == nullptr) {
        return -1;
    }
    for (const km::StorageType *t : km::kAllTypes) {
        // The match is exact, including case. Unlike getDataTypeInt, an unknown name just gives -1
        // and never ends the process.
        if (std::strcmp(typeName, t->name) == 0) {
            return codeIn(fftype, *t);
        }
    }
    return -1;
}

}  // extern "C"
