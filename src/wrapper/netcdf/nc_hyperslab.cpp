// netCDF half of hyperslab reading and writing, with the marker replacement of writeDS.
#include <netcdf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nc_chunks.h"
#include "nc_half.h"
#include "nc_status.h"
#include "nc_types.h"
#include "nc_varcache.h"

namespace km::nc {

namespace {

// One staging buffer of writeDS.  It only grows, is reused by every later write that stages
// in its type, and is never released.
struct Staging {
    // data_ptr, size_allocated: the suite's own names for this buffer, kept on purpose.
    void *data_ptr = nullptr;
    uint64_t size_allocated = 0;  // bytes
};

// The staging buffer of type code; the rows name the code whose buffer they use, so that
// types sharing one (NC_BYTE and NC_CHAR) reach the same instance.
template <nc_type Code>
Staging &stagingBuffer() {
    static Staging buffer;
    return buffer;
}

// Makes buffer hold at least bytes; false when the heap refuses (the buffer is then as it
// was).
bool reserve(Staging &buffer, uint64_t bytes) {
    if (buffer.data_ptr == nullptr) {
        void *p = std::malloc(bytes);
        if (p == nullptr) {
            return false;
        }
        buffer.data_ptr = p;
        buffer.size_allocated = bytes;
    } else if (bytes > buffer.size_allocated) {
        void *p = std::realloc(buffer.data_ptr, bytes);
        if (p == nullptr) {
            return false;
        }
        buffer.data_ptr = p;
        buffer.size_allocated = bytes;
    }
    return true;
}

// The variable's rank, and its shape when the rank is at most 3 (the library's datasets have
// up to three dimensions; their slabs are three positions long).  A netCDF status.
int shapeOf(int ncid, int varid, Shape &shape) {
    int status = nc_inq_varndims(ncid, varid, &shape.rank);
    if (status != NC_NOERR || shape.rank > 3) {
        return status;
    }
    int *dimids = shape.dimids;
    status = nc_inq_vardimid(ncid, varid, dimids);
    if (status != NC_NOERR) {
        return status;
    }
    // The unlimited dimensions of the group and of every group above it (a variable may use
    // a dimension of an enclosing group).
    std::vector<int> unlimited;
    for (int group = ncid;;) {
        int n = 0;
        status = nc_inq_unlimdims(group, &n, nullptr);
        if (status != NC_NOERR) {
            return status;
        }
        const size_t known = unlimited.size();
        unlimited.resize(known + static_cast<size_t>(n));
        status = nc_inq_unlimdims(group, &n, unlimited.data() + known);
        if (status != NC_NOERR) {
            return status;
        }
        int parent = -1;
        if (nc_inq_grp_parent(group, &parent) != NC_NOERR) {
            break;  // the root
        }
        group = parent;
    }
    for (int i = 0; i < shape.rank; ++i) {
        status = nc_inq_dimlen(ncid, dimids[i], &shape.length[i]);
        if (status != NC_NOERR) {
            return status;
        }
        for (const int u : unlimited) {
            shape.unlimited[i] = shape.unlimited[i] || u == dimids[i];
        }
    }
    return NC_NOERR;
}

// What netCDF answers a write of the slab: its bounds checks, dimension by dimension (an
// unlimited dimension grows to take any slab).
int slabStatus(const Shape &shape, const size_t *first, const size_t *counts) {
    for (int i = 0; i < shape.rank; ++i) {
        if (shape.unlimited[i]) {
            continue;
        }
        const uint64_t start = first[i], count = counts[i], length = shape.length[i];
        if (start > length || (start == length && count > 0)) {
            return NC_EINVALCOORDS;
        }
        if (start + count > length) {
            return NC_EEDGE;
        }
    }
    return NC_NOERR;
}

// The number of elements of a write: the product of the counts of the positions within the
// variable's rank (1 for a scalar; 0 when one of them is 0).  False when the product does
// not fit in 64 bits.
bool elementCount(const Shape &shape, const size_t *counts, uint64_t &n) {
    n = 1;
    for (int i = 0; i < shape.rank; ++i) {
        if (__builtin_mul_overflow(n, uint64_t{counts[i]}, &n)) {
            return false;
        }
    }
    return true;
}

// Overwrites every element that holds the row's marker with fill.  Every element is stored
// back, changed or not, so that the pass compiles to vector compares and blends.
template <class Row>
void replaceMarkers(typename Row::value_type *values, uint64_t n, typename Row::value_type fill) {
    for (uint64_t i = 0; i < n; ++i) {
        values[i] = values[i] == Row::marker ? fill : values[i];
    }
}

// Copies the n elements of data into the row's staging buffer and replaces the markers
// there by the variable's one-value "_FillValue"; returns the buffer.  The fill value is
// read into fillValue, unless known says it is there already.  With replace false
// (writeRawDS) nothing is staged: the fill value is read as for writeDS and data returned.
template <class Row>
const void *stage(int ncid, int varid, const char *dsName, const void *data, const Shape &shape,
                  const size_t *counts, void *fillValue, bool known, bool replace) {
    using Value = typename Row::value_type;
    if (!replace) {
        if (!known) {
            Value fill{};
            checked(Row::getAtt(ncid, varid, "_FillValue", &fill));
            std::memcpy(fillValue, &fill, sizeof fill);
        }
        return data;
    }
    uint64_t n = 0, bytes = 0;
    // A byte count beyond what a signed 64-bit size holds cannot be allocated; it is shown
    // as the largest such size.
    const bool representable = elementCount(shape, counts, n) &&
                               !__builtin_mul_overflow(n, uint64_t{Row::size}, &bytes) &&
                               bytes <= static_cast<uint64_t>(INT64_MAX);
    Staging &buffer = stagingBuffer<Row::staging>();
    if (!representable || !reserve(buffer, bytes)) {
        const Here at = KM_HERE;
        message(Severity::error, Stream::err,
                "-E- %s:%d Unable to allocate %ld bytes for variable %s \n", at.file, at.line,
                representable ? static_cast<long>(bytes) : INT64_MAX, dsName);
        endProcess(1);
    }
    if (bytes > 0) {
        std::memcpy(buffer.data_ptr, data, bytes);
    }

    Value fill{};
    if (known) {
        std::memcpy(&fill, fillValue, sizeof fill);
    } else {
        const int status = Row::getAtt(ncid, varid, "_FillValue", &fill);
        checked(status);  // never replace with a fill value that was not read
        std::memcpy(fillValue, &fill, sizeof fill);
    }
    replaceMarkers<Row>(static_cast<Value *>(buffer.data_ptr), n, fill);
    return buffer.data_ptr;
}

[[noreturn]] void refuseType(int ncid, nc_type type) {
    char typeName[NC_MAX_NAME + 1] = "";
    size_t size = 0;
    checked(nc_inq_type(ncid, type, typeName, &size));
    const Here at = KM_HERE;
    message(Severity::error, Stream::err, "-E-  %s:%d: Not supported NC type %s \n", at.file,
            at.line, typeName);
    endProcess(1);
}

}  // namespace

// The variable's shape, a variable of higher rank than 3 refused: a netCDF status.
int shapeWithinRank(int ncid, int varid, Shape &shape) {
    const int status = shapeOf(ncid, varid, shape);
    return status == NC_NOERR && shape.rank > 3 ? NC_EINVAL : status;
}

int32_t read(int32_t ncid, const char *dsName, const int32_t *start, const int32_t *count,
             void *data) {
    const size_t first[3] = {static_cast<size_t>(start[0]), static_cast<size_t>(start[1]),
                             static_cast<size_t>(start[2])};
    const size_t counts[3] = {static_cast<size_t>(count[0]), static_cast<size_t>(count[1]),
                              static_cast<size_t>(count[2])};
    int varid = cachedVarid(ncid, dsName);
    int status = NC_NOERR;
    if (varid < 0) {
        status = nc_inq_varid(ncid, dsName, &varid);
        if (status != NC_NOERR) {
            return reported(status, dsName);
        }
        // Three positions are all there are: a variable of higher rank is refused (and never
        // cached, so that every read of it is refused).
        int rank = 0;
        status = nc_inq_varndims(ncid, varid, &rank);
        if (status == NC_NOERR && rank > 3) {
            status = NC_EINVAL;
        }
        if (status != NC_NOERR) {
            return reported(status, dsName);
        }
        rememberVarid(ncid, dsName, varid);
    }
    // Whole lines of a deflated variable of a read-only file come from the chunk engine.
    if (chunksRead(ncid, varid, dsName, first, counts, data)) {
        return NC_NOERR;
    }
    chunksBeforeRead(ncid, varid);
    status = nc_get_vara(ncid, varid, first, counts, data);
    if (status != NC_NOERR) {
        return reported(status, dsName);
    }
    chunksAfterRead(ncid, varid, first, counts, data);
    return NC_NOERR;
}

int32_t write(int32_t ncid, const char *dsName, const void *data, int32_t start0, int32_t start1,
              int32_t start2, int32_t count0, int32_t count1, int32_t count2, bool replace) {
    const size_t first[3] = {static_cast<size_t>(start0), static_cast<size_t>(start1),
                             static_cast<size_t>(start2)};
    const size_t counts[3] = {static_cast<size_t>(count0), static_cast<size_t>(count1),
                              static_cast<size_t>(count2)};
    // Without a "_FillValue" the caller's values are written as they are, with no copy.
    const void *buffer = data;
    // A slab that does not fit is refused (as netCDF refuses it) before anything is staged.
    int refused = NC_NOERR;
    int varid = -1;
    // A cached lookup that still holds spares the name lookups; otherwise the variable is
    // looked up as it stands and what was found is kept.
    if (const WriteFacts *facts = cachedWriteFacts(ncid, dsName); facts != nullptr) {
        varid = facts->varid;
        if (facts->hasFill) {
            const Shape &shape = facts->shape;
            refused = slabStatus(shape, first, counts);
            if (refused == NC_NOERR) {
                unsigned char fill[sizeof facts->fill];
                std::memcpy(fill, facts->fill, sizeof fill);
                const nc_type type = facts->type;
                buffer = visitType(
                    type,
                    [&](auto row) {
                        return stage<decltype(row)>(ncid, varid, dsName, data, shape, counts, fill,
                                                    true, replace);
                    },
                    [&]() -> const void * { refuseType(ncid, type); });
            }
        }
    } else {
        required(nc_inq_varid(ncid, dsName, &varid), dsName);
        // Three positions are all there are: a variable of higher rank is refused.
        Shape shape;
        required(shapeWithinRank(ncid, varid, shape), dsName);

        WriteFacts learnt;
        learnt.varid = varid;
        learnt.shape = shape;
        size_t fillSize = 0;
        nc_type type = NC_NAT;
        size_t length = 0;
        if (nc_inq_att(ncid, varid, "_FillValue", &type, &length) == NC_NOERR) {
            if (length != 1) {
                const Here at = KM_HERE;
                message(Severity::error, Stream::err, "-E- %s:%d Fill Value is not an array\n",
                        at.file, at.line);
                endProcess(1);
            }
            // netCDF-4 keeps "_FillValue" in the variable's own type; a classic-format file
            // may give it another.  The values are the variable's, so they are staged in its
            // type and the fill value is read (converted) as that type.
            if (nc_type stored = NC_NAT; nc_inq_vartype(ncid, varid, &stored) == NC_NOERR) {
                type = stored;
            }
            refused = slabStatus(shape, first, counts);
            if (refused == NC_NOERR) {
                buffer = visitType(
                    type,
                    [&](auto row) {
                        fillSize = decltype(row)::size;
                        return stage<decltype(row)>(ncid, varid, dsName, data, shape, counts,
                                                    learnt.fill, false, replace);
                    },
                    [&]() -> const void * { refuseType(ncid, type); });
                learnt.hasFill = true;
                learnt.type = type;
            } else {
                learnt.varid = -1;  // the fill value was not read: nothing learnt
            }
        } else if (nc_inq_vartype(ncid, varid, &learnt.type) != NC_NOERR) {
            learnt.varid = -1;
        }
        if (learnt.varid >= 0) {
            rememberWriteFacts(ncid, dsName, learnt, fillSize);
        }
    }

    int status = refused;
    if (status == NC_NOERR) {
        // Whole lines of a deflated variable go to the chunk engine.
        if (chunksPut(ncid, varid, dsName, buffer, first, counts)) {
            return NC_NOERR;
        }
        status = nc_put_vara(ncid, varid, first, counts, buffer);
    }
    // A refused slab is reported as netCDF's own refusal is, from the same statement.
    requiredWrite(status, dsName, refused == NC_NOERR);
    return NC_NOERR;
}

}  // namespace km::nc
