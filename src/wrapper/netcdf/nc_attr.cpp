// netCDF half of the attribute functions: lookup, reading and writing.
#include <netcdf.h>

#include <cstdlib>
#include <cstring>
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

// The typed call that writes a global setter's C value type (its row in types.h names the
// netCDF type stored).
int putTyped(int ncid, const char *name, nc_type type, size_t n, const char *v) {
    return putText(ncid, NC_GLOBAL, name, type, n, v);
}
int putTyped(int ncid, const char *name, nc_type type, size_t n, const double *v) {
    return nc_put_att_double(ncid, NC_GLOBAL, name, type, n, v);
}
int putTyped(int ncid, const char *name, nc_type type, size_t n, const float *v) {
    return nc_put_att_float(ncid, NC_GLOBAL, name, type, n, v);
}
int putTyped(int ncid, const char *name, nc_type type, size_t n, const int16_t *v) {
    return nc_put_att_short(ncid, NC_GLOBAL, name, type, n, v);
}
int putTyped(int ncid, const char *name, nc_type type, size_t n, const uint8_t *v) {
    return nc_put_att_uchar(ncid, NC_GLOBAL, name, type, n, v);
}
int putTyped(int ncid, const char *name, nc_type type, size_t n, const int32_t *v) {
    return nc_put_att_int(ncid, NC_GLOBAL, name, type, n, v);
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
    return visitGlobal(kind, [&](auto row) {
        using Row = decltype(row);
        using Value = typename Row::value_type;
        return reported(
            putTyped(ncid, name, Row::netcdf, count, static_cast<const Value *>(values)), name, at);
    });
}

}  // namespace km::nc
