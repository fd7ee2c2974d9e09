// HDF4 half of the attribute functions: lookup, reading and writing through the SD interface
// and the HDF4 helper.
#include <mfhdf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "h4_half.h"
#include "hdf4_helper.h"
#include "report.h"

namespace km::h4 {

namespace {

// infoAttr hands the caller's integers straight to SDattrinfo.
static_assert(std::is_same_v<int32, int32_t>);

int32 objectOf(const AttrOwner &owner) { return owner.file ? owner.fid : owner.sid; }

// The attribute's name as SDattrinfo writes it back, discarded.  SDfindattr matches names
// whole, so the name found is never longer than the one looked for.
std::string nameScratch(const char *name) {
    return std::string(std::max<size_t>(std::strlen(name), H4_MAX_NC_NAME) + 1, '\0');
}

// The SD interface crashes when it is given an attribute name longer than it can hold
// for an object that already carries attributes; such a name is refused here instead.
bool nameFits(const char *name) { return std::strlen(name) <= H4_MAX_NC_NAME; }

}  // namespace

int32_t findAttr(const AttrOwner &owner, const char *name) {
    return SDfindattr(objectOf(owner), name);
}

int32_t readAttr(const AttrOwner &owner, const char *name, void *data) {
    return getHDFattr(objectOf(owner), name, "", data);
}

char *readAttrStr(const AttrOwner &owner, const char *name) {
    const int32 object = objectOf(owner);
    const int32 index = SDfindattr(object, name);  // -1 makes SDattrinfo fail
    std::string scratch = nameScratch(name);
    int32 type = 0, count = 0;
    if (SDattrinfo(object, index, scratch.data(), &type, &count) != SUCCEED || type != DFNT_CHAR8 ||
        count < 0) {
        return nullptr;
    }
    const size_t length = static_cast<size_t>(count);
    char *text = static_cast<char *>(std::malloc(length + 1));
    if (text == nullptr) {
        error(KM_HERE, Stream::out, " Could not allocate memory for reading attribute %s\n", name);
        endProcess(1);
    }
    const int32_t status = getHDFattr(object, name, "", text);
    text[length] = '\0';
    if (status != 0) {
        std::free(text);
        return nullptr;
    }
    return text;
}

int32_t infoAttr(const AttrOwner &owner, const char *name, int32_t *type, int32_t *count) {
    const int32 object = objectOf(owner);
    const int32 index = SDfindattr(object, name);
    std::string scratch = nameScratch(name);
    return SDattrinfo(object, index, scratch.data(), type, count);
}

int32_t setAttr(int32_t id, const char *name, int32_t type, int32_t count, const void *data) {
    return nameFits(name) ? sd_setattr(id, name, type, count, data) : FAIL;
}

int32_t setGlobal(GlobalKind kind, int32_t fid, const char *name, size_t count,
                  const void *values) {
    return visitGlobal(kind, [&](auto row) {
        return setAttr(fid, name, decltype(row)::hdf4, static_cast<int32_t>(count), values);
    });
}

}  // namespace km::h4
