// The HDF4 helper library: SD-interface operations by dataset name.
#include "hdf4_helper.h"

#include <mfhdf.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Bounds exactly equal to this pair make CreateSDS write no valid range. The product catalogue
// uses the same two numbers as its defaults, so both places have to agree.
constexpr double kNoRangeMin = -3.4028234663852886e38;
constexpr double kNoRangeMax = 3.4028234663852886e38;

// Selects SDS name of file fid; FAIL when there is none.
int32 selectByName(int32 fid, const char *name) {
    const int32 index = SDnametoindex(fid, name);
    return index == FAIL ? FAIL : SDselect(fid, index);
}

// Runs op(sds) on SDS name of file fid and releases the SDS again.
template <class Op>
int32_t withSds(int32_t fid, const char *name, Op op) {
    const int32 sds = selectByName(fid, name);
    if (sds == FAIL) {
        return FAIL;
    }
    // op must not release the SDS itself: that happens here whatever op returns, and op's status
    // is the result.
    const int32_t status = op(sds);
    SDendaccess(sds);
    return status;
}

// Returns the rank and fills dims and *type. dims needs room for H4_MAX_VAR_DIMS lengths, because
// SDgetinfo writes one for each dimension before the caller can check the rank.
int32 rankOf(int32 sds, int32 *dims, int32 *type) {
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, nattrs = 0;
    return SDgetinfo(sds, name, &rank, dims, type, &nattrs) == FAIL ? FAIL : rank;
}

// The slab start/edge arrays of an SDS of rank r, from three positions.
template <class Io>
int32_t slab(int32_t fid, const char *name, int32_t s0, int32_t s1, int32_t s2, int32_t c0,
             int32_t c1, int32_t c2, Io io) {
    return withSds(fid, name, [&](int32 sds) -> int32_t {
        int32 dims[H4_MAX_VAR_DIMS];
        int32 type = 0;
        const int32 rank = rankOf(sds, dims, &type);
        // start and edge hold three positions, so with a higher rank the library would read past
        // them. With a lower rank the trailing positions go unused: an SDS of rank 2 takes s0, s1
        // and c0, c1.
        if (rank == FAIL || rank > 3) {
            return FAIL;
        }
        int32 start[3] = {s0, s1, s2};
        int32 edge[3] = {c0, c1, c2};
        return io(sds, start, edge);
    });
}

// Stores value as one element of HDF4 number type hdfType; false for other types.
bool storeAs(int32 hdfType, double value, void *out) {
    // out needs room for the element, at most the eight bytes of a DFNT_FLOAT64. It may be a plain
    // byte buffer, since memcpy asks for no alignment.
    switch (hdfType) {
        case DFNT_FLOAT32: {
            const float v = static_cast<float>(value);
            std::memcpy(out, &v, sizeof v);
            return true;
        }
        case DFNT_FLOAT64:
            std::memcpy(out, &value, sizeof value);
            return true;
        default:
            break;
    }
    struct IntType {
        int32 type;
        double lo, hi;
        size_t size;
    };
    static constexpr IntType ints[] = {
        {DFNT_INT8, -128.0, 127.0, 1},
        {DFNT_UINT8, 0.0, 255.0, 1},
        {DFNT_INT16, -32768.0, 32767.0, 2},
        {DFNT_UINT16, 0.0, 65535.0, 2},
        {DFNT_INT32, -2147483648.0, 2147483647.0, 4},
        {DFNT_UINT32, 0.0, 4294967295.0, 4},
    };
    for (const IntType &t : ints) {
        if (t.type != hdfType) {
            continue;
        }
        // NaN gives 0; beyond the type's range the code saturates.
        const double v = std::isnan(value) ? 0.0 : std::fmin(std::fmax(value, t.lo), t.hi);
        // int64_t holds every range of the table, up to 4294967295. The cast drops a fraction, so
        // rounding is left to the caller, as code() does for CreateSDS. For DFNT_UINT8, 300
        // arrives here as 255 and -5 as 0.
        const int64_t code = static_cast<int64_t>(v);
        // The unsigned conversion keeps the two's complement bits, so the low bytes are right for
        // signed types too: -2 as DFNT_INT16 is stored as 0xfffe.
        const uint64_t bits = static_cast<uint64_t>(code);
        switch (t.size) {
            case 1: {
                const uint8_t b = static_cast<uint8_t>(bits);
                std::memcpy(out, &b, 1);
                break;
            }
            case 2: {
                const uint16_t b = static_cast<uint16_t>(bits);
                std::memcpy(out, &b, 2);
                break;
            }
            default: {
                const uint32_t b = static_cast<uint32_t>(bits);
                std::memcpy(out, &b, 4);
                break;
            }
        }
        return true;
    }
    return false;
}

bool isFloatType(int32 hdfType) { return hdfType == DFNT_FLOAT32 || hdfType == DFNT_FLOAT64; }

// (bound - offset) / scale, rounded half away from zero; the bound itself for float types.
double code(int32 hdfType, double bound, float scale, float offset) {
    if (isFloatType(hdfType)) {
        return bound;
    }
    const double q = (bound - static_cast<double>(offset)) / static_cast<double>(scale);
    // Adding 0.5 with the sign of q before trunc sends halves away from zero. With scale 0.5 and
    // offset 0, a bound of 1.25 gives q = 2.5 and the code 3, and -1.25 gives -3.
    return std::trunc(q >= 0 ? q + 0.5 : q - 0.5);
}

// A null or empty text writes no attribute and counts as success. The count is strlen, so the
// terminating zero is not stored.
int32_t setText(int32 sds, const char *name, const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    return SDsetattr(sds, name, DFNT_CHAR8, static_cast<int32>(std::strlen(text)), text);
}

}  // namespace

extern "C" {

int32_t sd_readdata(int32_t fid, const char *sdsName, void *data, int32_t start0, int32_t start1,
                    int32_t start2, int32_t count0, int32_t count1, int32_t count2) noexcept {
    return slab(fid, sdsName, start0, start1, start2, count0, count1, count2,
                [&](int32 sds, int32 *start, int32 *edge) {
                    return SDreaddata(sds, start, nullptr, edge, data);
                });
}

int32_t sd_writedata(int32_t fid, const char *sdsName, const void *data, int32_t start0,
                     int32_t start1, int32_t start2, int32_t count0, int32_t count1,
                     int32_t count2) noexcept {
    return slab(fid, sdsName, start0, start1, start2, count0, count1, count2,
                [&](int32 sds, int32 *start, int32 *edge) {
                    // The SD interface takes the data through a non-const pointer; it only
                    // reads it.
                    return SDwritedata(sds, start, nullptr, edge, const_cast<void *>(data));
                });
}

int32_t sd_setattr(int32_t id, const char *attrName, int32_t hdfType, int32_t count,
                   const void *data) noexcept {
    return SDsetattr(id, attrName, hdfType, count, data);
}

// Without an sdsName the attribute is looked up on id itself, which may then be a file or an SDS
// id; with one, id must be a file id. The values arrive in their stored type, so data needs room
// for the whole attribute.
int32_t getHDFattr(int32_t id, const char *attrName, const char *sdsName, void *data) noexcept {
    auto read = [&](int32 object) -> int32_t {
        const int32 index = SDfindattr(object, attrName);
        return index == FAIL ? FAIL : SDreadattr(object, index, data);
    };
    if (sdsName == nullptr || sdsName[0] == '\0') {
        return read(id);
    }
    return withSds(id, sdsName, read);
}

// dims gets one length per dimension and needs room for the full rank, which is not limited to
// three here. It is left alone on failure.
int32_t getDims(int32_t fid, const char *sdsName, int32_t *dims) noexcept {
    return withSds(fid, sdsName, [&](int32 sds) -> int32_t {
        int32 all[H4_MAX_VAR_DIMS];
        int32 type = 0;
        const int32 rank = rankOf(sds, all, &type);
        if (rank == FAIL) {
            return FAIL;
        }
        for (int32 i = 0; i < rank; ++i) {
            dims[i] = all[i];
        }
        return 0;
    });
}

int32_t get_type(int32_t fid, const char *sdsName, int32_t *hdfType) noexcept {
    return withSds(fid, sdsName, [&](int32 sds) -> int32_t {
        int32 all[H4_MAX_VAR_DIMS];
        int32 type = 0;
        if (rankOf(sds, all, &type) == FAIL) {
            return FAIL;
        }
        *hdfType = type;
        return 0;
    });
}

int32_t CreateSDS(int32_t fid, const char *sdsName, const char *longName, const char *standardName,
                  const char *units, int32_t hdfType, int32_t rank, int32_t dim0, int32_t dim1,
                  int32_t dim2, const char *dimName0, const char *dimName1, const char *dimName2,
                  double validMin, double validMax, float scaleFactor, float addOffset) noexcept {
    if (rank < 0 || rank > 3) {
        return FAIL;
    }
    int32 dims[3] = {dim0, dim1, dim2};
    const char *names[3] = {dimName0, dimName1, dimName2};
    const int32 sds = SDcreate(fid, sdsName, hdfType, rank, dims);
    if (sds == FAIL) {
        return FAIL;
    }
    // From here on a failed step skips the later ones through ok, but control still reaches
    // SDendaccess, so the id is released either way.
    bool ok = true;
    for (int32 i = 0; i < rank && ok; ++i) {
        if (names[i] != nullptr && names[i][0] != '\0') {
            char name[80];
            // strncpy writes no terminator when the name fills the buffer, so the last byte is set
            // by hand. Longer names are cut to 79 characters.
            std::strncpy(name, names[i], sizeof name - 1);
            name[sizeof name - 1] = '\0';
            ok = SDsetdimname(SDgetdimid(sds, i), name) != FAIL;
        }
    }
    ok = ok && setText(sds, "long_name", longName) != FAIL;
    ok = ok && setText(sds, "standard_name", standardName) != FAIL;
    ok = ok && setText(sds, "units", units) != FAIL;
    const bool noRange = validMin == kNoRangeMin && validMax == kNoRangeMax;
    // Equal or reversed bounds mean no range, as the marker pair does. Eight bytes hold the widest
    // element storeAs writes, and a type it refuses makes the whole call fail.
    if (ok && validMax > validMin && !noRange) {
        unsigned char lo[8], hi[8];
        ok = storeAs(hdfType, code(hdfType, validMin, scaleFactor, addOffset), lo) &&
             storeAs(hdfType, code(hdfType, validMax, scaleFactor, addOffset), hi) &&
             SDsetattr(sds, "valid_min", hdfType, 1, lo) != FAIL &&
             SDsetattr(sds, "valid_max", hdfType, 1, hi) != FAIL;
    }
    // Both attributes are written when either differs from the identity, so scale 1 with offset 5
    // also stores scale_factor 1. Float types get neither, in line with code(), which leaves their
    // bounds unscaled.
    if (ok && !isFloatType(hdfType) && (scaleFactor != 1.0f || addOffset != 0.0f)) {
        ok = SDsetattr(sds, "scale_factor", DFNT_FLOAT32, 1, &scaleFactor) != FAIL &&
             SDsetattr(sds, "add_offset", DFNT_FLOAT32, 1, &addOffset) != FAIL;
    }
    const bool released = SDendaccess(sds) != FAIL;
    return ok && released ? 0 : FAIL;
}

}  // extern "C"
