// netCDF half of the attribute functions: lookup, reading and writing.
#include <netcdf.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "nc_half.h"
#include "nc_status.h"

namespace km::nc {

namespace {

// infoAttr hands the caller's type code straight to nc_inq_att.
static_assert(std::is_same_v<nc_type, int32_t>);

int varidOf(const AttrOwner &owner) { return owner.file ? NC_GLOBAL : owner.sid; }

[[noreturn]] void noMemoryFor(const char *name, Here at = Here::current()) {
    error(at, Stream::out, " Could not allocate memory for reading attribute %s\n", name);
    endProcess(1);
}

// nc_put_att_text in the shape of the numeric typed calls; it stores NC_CHAR by itself.
int putText(int ncid, int varid, const char *name, nc_type, size_t length, const char *text) {
    return nc_put_att_text(ncid, varid, name, length, text);
}

// What each global setter writes: the netCDF type it stores and the typed call that writes
// the setter's C value type as that type.
template <GlobalKind Kind, nc_type Type, auto Put>
struct GlobalRow {
    static constexpr GlobalKind kind = Kind;
    using value_type = GlobalValueT<Kind>;

    static int32_t put(int ncid, const char *name, size_t count, const void *values, Here at) {
        return reported(
            Put(ncid, NC_GLOBAL, name, Type, count, static_cast<const value_type *>(values)), name,
            at);
    }
};

using GlobalRows = std::tuple<GlobalRow<GlobalKind::Text, NC_CHAR, putText>,
                              GlobalRow<GlobalKind::Float64, NC_DOUBLE, nc_put_att_double>,
                              GlobalRow<GlobalKind::Float32, NC_FLOAT, nc_put_att_float>,
                              GlobalRow<GlobalKind::Int16, NC_SHORT, nc_put_att_short>,
                              // An unsigned byte in memory, stored as a signed byte attribute.
                              GlobalRow<GlobalKind::UInt8, NC_BYTE, nc_put_att_uchar>,
                              GlobalRow<GlobalKind::Int32, NC_INT, nc_put_att_int>>;

template <class... Rows>
int32_t putGlobal(std::tuple<Rows...> *, GlobalKind kind, int ncid, const char *name, size_t count,
                  const void *values, Here at) {
    int32_t status = NC_EBADTYPE;
    static_cast<void>(
        ((Rows::kind == kind && (status = Rows::put(ncid, name, count, values, at), true)) || ...));
    return status;
}

// The first string of an NC_STRING attribute of length values, as a new string; NULL when
// it cannot be read, is a null string or cannot be copied.
char *firstString(int ncid, int varid, const char *name, size_t length) {
    char **strings = static_cast<char **>(std::calloc(length, sizeof(char *)));
    if (strings == nullptr) {
        noMemoryFor(name);
    }
    char *first = nullptr;
    if (nc_get_att(ncid, varid, name, strings) == NC_NOERR) {
        first = strings[0] == nullptr ? nullptr : strdup(strings[0]);
        nc_free_string(length, strings);
    }
    std::free(strings);
    return first;
}

}  // namespace

int32_t findAttr(const AttrOwner &owner, const char *name) {
    int number = -1;
    return nc_inq_attid(owner.fid, varidOf(owner), name, &number) == NC_NOERR ? number : -1;
}

int32_t readAttr(const AttrOwner &owner, const char *name, void *data) {
    return nc_get_att(owner.fid, varidOf(owner), name, data);
}

char *readAttrStr(const AttrOwner &owner, const char *name) {
    const int ncid = owner.fid, varid = varidOf(owner);
    nc_type type = NC_NAT;
    size_t length = 0;
    if (nc_inq_att(ncid, varid, name, &type, &length) != NC_NOERR) {
        return nullptr;
    }
    if (type == NC_STRING) {
        return length == 0 ? nullptr : firstString(ncid, varid, name, length);
    }
    if (type != NC_CHAR) {
        return nullptr;
    }
    char *text = static_cast<char *>(std::malloc(length + 1));
    if (text == nullptr) {
        noMemoryFor(name);
    }
    const int status = nc_get_att(ncid, varid, name, text);
    text[length] = '\0';
    if (status != NC_NOERR) {
        std::free(text);
        return nullptr;
    }
    return text;
}

int32_t infoAttr(const AttrOwner &owner, const char *name, int32_t *type, int32_t *count) {
    size_t length = 0;
    const int status = nc_inq_att(owner.fid, varidOf(owner), name, type, &length);
    if (status == NC_NOERR) {
        *count = static_cast<int32_t>(length);
    }
    return status;
}

int32_t setAttr(int32_t ncid, int32_t varid, const char *name, int32_t type, int32_t count,
                const void *data, Here at) {
    // A negative count becomes a huge length, which the library refuses.
    return reported(nc_put_att(ncid, varid, name, type, static_cast<size_t>(count), data), name,
                    at);
}

int32_t setGlobal(GlobalKind kind, int32_t ncid, const char *name, size_t count, const void *values,
                  Here at) {
    return putGlobal(static_cast<GlobalRows *>(nullptr), kind, ncid, name, count, values, at);
}

}  // namespace km::nc
