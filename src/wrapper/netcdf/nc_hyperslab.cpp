// netCDF half of hyperslab reading and writing, with the marker replacement of writeDS.
#include <netcdf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nc_engine.h"
#include "nc_files.h"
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

// Copies n elements from src to dst, each that holds the row's marker as *fill: the one pass
// of the replacement, into the staging buffer or into the engine's band.  Every element is
// stored, changed or not, so that the loop compiles to vector compares and blends.
template <class Row>
void copyReplacing(void *dst, const void *src, size_t n, const void *fill) {
    using Value = typename Row::value_type;
    Value f;
    std::memcpy(&f, fill, sizeof f);
    auto *to = static_cast<Value *>(dst);
    const auto *from = static_cast<const Value *>(src);
    for (size_t i = 0; i < n; ++i) {
        to[i] = from[i] == Row::marker ? f : from[i];
    }
}

// How a write replaces the markers: the copy that does it (the engine's LineCopy), and for the
// direct path the element size and the type's staging buffer.
struct Replacement {
    LineCopy copy;  // a null copy: the values are written as they are
    size_t size = 0;
    Staging *buffer = nullptr;
};

// Copies the n elements of data into the type's staging buffer, the markers replaced by the
// fill value in the same pass; returns the buffer.
const void *stage(const char *dsName, const void *data, const Shape &shape, const size_t *counts,
                  const Replacement &r) {
    uint64_t n = 0, bytes = 0;
    // A byte count beyond what a signed 64-bit size holds cannot be allocated; it is shown
    // as the largest such size.
    const bool representable = elementCount(shape, counts, n) &&
                               !__builtin_mul_overflow(n, uint64_t{r.size}, &bytes) &&
                               bytes <= static_cast<uint64_t>(INT64_MAX);
    Staging &buffer = *r.buffer;
    if (!representable || !reserve(buffer, bytes)) {
        const Here at = KM_HERE;
        message(Severity::error, Stream::err,
                "-E- %s:%d Unable to allocate %ld bytes for variable %s \n", at.file, at.line,
                representable ? static_cast<long>(bytes) : INT64_MAX, dsName);
        endProcess(1);
    }
    if (bytes > 0) {
        r.copy.copy(buffer.data_ptr, data, static_cast<size_t>(n), r.copy.fill);
    }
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

// nc_get_vara of a variable of type: the values in their stored type, through the accessor
// of that type when it is known (netCDF then looks nothing up to learn it).
int getVara(int ncid, int varid, nc_type type, const size_t *first, const size_t *counts,
            void *data) {
    switch (type) {
        case NC_BYTE:
            return nc_get_vara_schar(ncid, varid, first, counts, static_cast<signed char *>(data));
        case NC_CHAR:
            return nc_get_vara_text(ncid, varid, first, counts, static_cast<char *>(data));
        case NC_SHORT:
            return nc_get_vara_short(ncid, varid, first, counts, static_cast<short *>(data));
        case NC_INT:
            return nc_get_vara_int(ncid, varid, first, counts, static_cast<int *>(data));
        case NC_FLOAT:
            return nc_get_vara_float(ncid, varid, first, counts, static_cast<float *>(data));
        case NC_DOUBLE:
            return nc_get_vara_double(ncid, varid, first, counts, static_cast<double *>(data));
        case NC_UBYTE:
            return nc_get_vara_uchar(ncid, varid, first, counts,
                                     static_cast<unsigned char *>(data));
        case NC_USHORT:
            return nc_get_vara_ushort(ncid, varid, first, counts,
                                      static_cast<unsigned short *>(data));
        case NC_UINT:
            return nc_get_vara_uint(ncid, varid, first, counts, static_cast<unsigned int *>(data));
        default:
            return nc_get_vara(ncid, varid, first, counts, data);
    }
}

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
    NcFile *file = fileOf(ncid);
    nc_type type = NC_NAT;  // known from the cache: netCDF need not look it up again
    int varid = file != nullptr ? file->cache.varid(ncid, dsName, &type) : -1;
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
        if (file != nullptr) {
            file->cache.rememberVarid(ncid, dsName, varid);
        }
    }
    if (file != nullptr) {
        // Whole lines of a deflated variable of a read-only file come from the chunk engine.
        if (engineRead(*file, ncid, varid, dsName, first, counts, data)) {
            return NC_NOERR;
        }
        engineBeforeRead(*file, ncid, varid);
    }
    status = getVara(ncid, varid, type, first, counts, data);
    if (status != NC_NOERR) {
        return reported(status, dsName);
    }
    if (file != nullptr) {
        engineAfterRead(*file, ncid, varid, first, counts, data);
    }
    return NC_NOERR;
}

namespace {

// Looks variable dsName up as it stands: its varid, shape and fill value.  fillSize is the
// fill value's size (0 without one).  Every failure ends the process.
void learn(int ncid, const char *dsName, WriteFacts &facts, size_t &fillSize) {
    required(nc_inq_varid(ncid, dsName, &facts.varid), dsName);
    // Three positions are all there are: a variable of higher rank is refused.
    required(shapeWithinRank(ncid, facts.varid, facts.shape), dsName);
    nc_type type = NC_NAT;
    size_t length = 0;
    if (nc_inq_att(ncid, facts.varid, "_FillValue", &type, &length) != NC_NOERR) {
        // Without a "_FillValue" the caller's values are written as they are.
        checked(nc_inq_vartype(ncid, facts.varid, &facts.type));
        return;
    }
    if (length != 1) {
        const Here at = KM_HERE;
        message(Severity::error, Stream::err, "-E- %s:%d Fill Value is not an array\n", at.file,
                at.line);
        endProcess(1);
    }
    // netCDF-4 keeps "_FillValue" in the variable's own type; a classic-format file may give
    // it another.  The values are the variable's, so they are staged in its type and the fill
    // value is read (converted) as that type.
    if (nc_type stored = NC_NAT; nc_inq_vartype(ncid, facts.varid, &stored) == NC_NOERR) {
        type = stored;
    }
    facts.type = type;
    facts.hasFill = true;
    visitType(
        type,
        [&](auto row) {
            using Row = decltype(row);
            typename Row::value_type fill{};
            checked(Row::getAtt(ncid, facts.varid, "_FillValue", &fill));
            std::memcpy(facts.fill, &fill, sizeof fill);
            fillSize = Row::size;
        },
        [&] { refuseType(ncid, type); });
}

}  // namespace

namespace {

// What a write needs of variable dsName: from the file's cache when it holds, otherwise looked
// up as the variable stands (and kept, by remember(), once a write of it has succeeded: its
// fill value is fixed then).
struct Target {
    NcFile *file = nullptr;
    WriteFacts facts;
    size_t fillSize = 0;
    bool learnt = false;

    Target(int ncid, const char *dsName) : file(fileOf(ncid)) {
        if (const WriteFacts *known =
                file != nullptr ? file->cache.writeFacts(ncid, dsName) : nullptr;
            known != nullptr) {
            facts = *known;
        } else {
            learn(ncid, dsName, facts, fillSize);
            learnt = file != nullptr;
        }
    }
    void remember(int ncid, const char *dsName) const {
        if (learnt) {
            file->cache.rememberWriteFacts(ncid, dsName, facts, fillSize);
        }
    }
    // A slab that does not fit is refused (as netCDF refuses it) before anything is staged, and
    // so is a write to a file that a parent process opened with the chunk engine (the child's
    // writes would be interleaved with the parent's pending ones).  A write to a file opened
    // read-only goes to netCDF, which refuses it, never to the engine.
    int refusal(const size_t *first, const size_t *counts) const {
        const int refused = facts.hasFill ? slabStatus(facts.shape, first, counts) : NC_NOERR;
        if (refused == NC_NOERR && file != nullptr && file->engine != nullptr &&
            file->inherited()) {
            return NC_EPERM;
        }
        return refused;
    }
    // The markers are replaced where the fill value is another value; without a "_FillValue",
    // or with the marker as the fill value, the caller's values are written as they are, with
    // no copy.
    Replacement replacement(int ncid) const {
        if (!facts.hasFill) {
            return {};
        }
        return visitType(
            facts.type,
            [&](auto row) {
                using Row = decltype(row);
                typename Row::value_type fill;
                std::memcpy(&fill, facts.fill, sizeof fill);
                if (fill == Row::marker) {
                    return Replacement{};
                }
                return Replacement{LineCopy{copyReplacing<Row>, facts.fill}, Row::size,
                                   &stagingBuffer<Row::staging>()};
            },
            [&]() -> Replacement { refuseType(ncid, facts.type); });
    }
};

}  // namespace

int32_t write(int32_t ncid, const char *dsName, const void *data, int32_t start0, int32_t start1,
              int32_t start2, int32_t count0, int32_t count1, int32_t count2, bool replace) {
    const size_t first[3] = {static_cast<size_t>(start0), static_cast<size_t>(start1),
                             static_cast<size_t>(start2)};
    const size_t counts[3] = {static_cast<size_t>(count0), static_cast<size_t>(count1),
                              static_cast<size_t>(count2)};
    const Target target(ncid, dsName);
    NcFile *file = target.file;
    const WriteFacts &facts = target.facts;
    const int refused = target.refusal(first, counts);
    int status = refused;
    if (status == NC_NOERR) {
        // writeRawDS (replace false): the values as they are, with no copy.
        const Replacement r = replace ? target.replacement(ncid) : Replacement{};
        // Whole lines of a deflated variable go to the chunk engine.
        if (file != nullptr &&
            enginePut(*file, ncid, facts.varid, dsName, data, first, counts, r.copy)) {
            target.remember(ncid, dsName);
            return NC_NOERR;
        }
        const void *buffer =
            r.copy.copy != nullptr ? stage(dsName, data, facts.shape, counts, r) : data;
        status = nc_put_vara(ncid, facts.varid, first, counts, buffer);
        if (status == NC_NOERR) {
            target.remember(ncid, dsName);
        }
    }
    // A refused slab is reported as netCDF's own refusal is, from the same statement.
    requiredWrite(status, dsName, refused == NC_NOERR);
    return NC_NOERR;
}

bool writeScaled(int32_t ncid, const char *dsName, const float *values, const Packing &packing,
                 int32_t start0, int32_t start1, int32_t start2, int32_t count0, int32_t count1,
                 int32_t count2) {
    const size_t first[3] = {static_cast<size_t>(start0), static_cast<size_t>(start1),
                             static_cast<size_t>(start2)};
    const size_t counts[3] = {static_cast<size_t>(count0), static_cast<size_t>(count1),
                              static_cast<size_t>(count2)};
    const Target target(ncid, dsName);
    if (target.file == nullptr || target.file->engine == nullptr ||
        target.facts.type != packing.ncType || target.refusal(first, counts) != NC_NOERR) {
        return false;  // write() reports what is refused, after the packing
    }
    const LineCopy copy = target.replacement(ncid).copy;
    if (!enginePut(*target.file, ncid, target.facts.varid, dsName, values, first, counts, copy,
                   &packing)) {
        return false;
    }
    target.remember(ncid, dsName);
    return true;
}

}  // namespace km::nc
