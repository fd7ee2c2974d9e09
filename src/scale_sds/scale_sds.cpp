// Packing geophysical floats into scaled integer codes, and unpacking stored values.
//
// Every packer and unscale_sds keeps one output buffer of its own, which only grows and is
// never released: the pointers it returns stay valid until a longer run replaces it.
#include <cstdlib>

#include "kelmora.h"
#include "pack_kernels.h"
#include "packing.h"
#include "report.h"
#include "scaled.h"
#include "types.h"

namespace {

using km::pack::Isa;

// The instruction set of the contiguous kernels, chosen once for this CPU.
Isa kernels() {
    static const Isa isa = km::pack::bestIsa();
    return isa;
}

// Makes buf hold at least count elements.  A longer run replaces the buffer by a new
// zero-filled one; the old contents are not carried over.
template <class T>
T *reserve(T *&buf, int32_t &allocated, int32_t count) {
    if (count > allocated) {
        allocated = count;
        std::free(buf);
        buf = static_cast<T *>(std::calloc(static_cast<size_t>(count), sizeof(T)));
        if (buf == nullptr) {
            allocated = 0;  // nothing held: the next run allocates anew
            km::errorLine(KM_HERE, km::Stream::err, ": Unable to allocate buffer space.\n");
            km::endProcess(1);
        }
    }
    return buf;
}

// One packer: each code type has its own buffer.
template <class Code>
Code *packRun(const float *data, int32_t start, int32_t count, int32_t stride, float scale,
              float offset) {
    // ibuf, npix_alloc (and fbuf below): the suite's own names for these buffers, kept on purpose.
    static Code *ibuf = nullptr;
    static int32_t npix_alloc = 0;
    if (count <= 0) {
        return ibuf;
    }
    const km::pack::PackParams p = km::pack::packParams<Code>(scale, offset);
    Code *out = reserve(ibuf, npix_alloc, count);
    if (stride == 1) {
        km::pack::packContiguous<Code>(kernels(), data + start, out, count, p);
    } else {
        for (int64_t i = 0; i < count; ++i) {
            out[i] = km::pack::packOne<Code>(data[start + i * stride], p);
        }
    }
    return out;
}

template <class Stored>
void unpackRun(const void *data, float *out, int32_t start, int32_t count, int32_t stride,
               double scale, double offset) {
    if (count <= 0) {
        return;
    }
    const Stored *in = static_cast<const Stored *>(data);
    if (stride == 1) {
        km::pack::unpackContiguous<Stored>(kernels(), in + start, out, count, scale, offset);
    } else {
        for (int64_t i = 0; i < count; ++i) {
            out[i] = km::pack::unpackOne(in[start + i * stride], scale, offset);
        }
    }
}

// The storage type of the record; any other name ends the process.
const km::StorageType &storageRow(const productInfo *info) {
    const km::StorageType *t = km::findStorageType(info->dataType);
    if (t == nullptr) {
        km::error(KM_HERE, km::Stream::out, ": datatype %s is not valid\n",
                  info->dataType != nullptr ? info->dataType : "(null)");
        km::endProcess(1);
    }
    return *t;
}

// A whole run through the exported packer of Code (which an application may interpose).
template <auto Packer>
void *packAll(float *data, int32_t count, float scale, float offset) {
    return Packer(data, 0, count, 1, scale, offset);
}

using Packer = void *(*)(float *data, int32_t count, float scale, float offset);
using Unpacker = void (*)(const void *data, float *out, int32_t start, int32_t count,
                          int32_t stride, double scale, double offset);

// What scale_sds and unscale_sds do with each storage type; a type without a row is neither
// packed nor unpacked.  Floats are unpacked but refused for packing (they are geophysical
// values already).
struct Packing {
    const km::StorageType *row;
    Packer pack;  // nullptr: refused
    Unpacker unpack;
};
// clang-format off
//                               row                     pack                    unpack
constexpr Packing kPackings[] = {{&km::storage::kByte,   packAll<float2int8>,    unpackRun<int8_t>},
                                 {&km::storage::kUByte,  packAll<float2uint8>,   unpackRun<uint8_t>},
                                 {&km::storage::kShort,  packAll<float2int16>,   unpackRun<int16_t>},
                                 {&km::storage::kUShort, packAll<float2uint16>,  unpackRun<uint16_t>},
                                 {&km::storage::kFloat,  nullptr,                unpackRun<float>}};
static_assert(kPackings[0].row->packed && kPackings[1].row->packed && kPackings[2].row->packed &&
              kPackings[3].row->packed);
// clang-format on

// The packing of the storage type whose HDF4 code getDataTypeInt gives for info (which ends
// the process for an invalid name), or nullptr.
const Packing *packingOf(const productInfo *info) {
    const int16_t code = getDataTypeInt(info);
    if (code == -1) {
        km::endProcess(1);  // error-return mode: getDataTypeInt has reported the name
    }
    for (const Packing &p : kPackings) {
        if (p.row->hdf4 == code) {
            return &p;
        }
    }
    return nullptr;
}

void *scaleRun(float *data, const productInfo *info, int32_t count) {
    const float scale = static_cast<float>(info->scaleFactor);
    const float offset = static_cast<float>(info->addOffset);
    const Packing *p = packingOf(info);
    if (p != nullptr && p->pack != nullptr) {
        return p->pack(data, count, scale, offset);
    }
    if (p != nullptr) {
        km::warning(KM_HERE, "Stubbornly refusing to scale floating point data: \n\t%s\n",
                    info->productName);
    } else {
        km::warning(KM_HERE, "Unknown data type %s.\n", info->dataType);
    }
    return data;
}

float *unscaleRun(const void *data, const productInfo *info, int32_t start, int32_t count,
                  int32_t stride) {
    static float *fbuf = nullptr;
    static int32_t npix_alloc = 0;
    reserve(fbuf, npix_alloc, count);  // before the type is looked at
    const Packing *p = packingOf(info);
    if (p != nullptr) {
        p->unpack(data, fbuf, start, count, stride, info->scaleFactor, info->addOffset);
    } else {
        km::warning(KM_HERE, "Unknown data type %s product %d.\n", info->dataType,
                    static_cast<int>(info->productId));
    }
    return fbuf;
}

// Packs into out without a buffer of its own: the chunk engine's packer for Code.
template <class Code>
void packInto(const float *in, void *out, size_t n, float scale, float offset) {
    km::pack::packContiguous<Code>(kernels(), in, static_cast<Code *>(out), static_cast<int64_t>(n),
                                   km::pack::packParams<Code>(scale, offset));
}

}  // namespace

namespace km {

Packing packingFor(const productInfo *info) {
    const ::Packing *p = packingOf(info);
    Packing packing;
    if (p == nullptr || p->pack == nullptr) {
        return packing;
    }
    packing.scale = static_cast<float>(info->scaleFactor);
    packing.offset = static_cast<float>(info->addOffset);
    packing.codeSize = static_cast<size_t>(p->row->size);
    packing.ncType = p->row->netcdf;
    switch (p->row->size) {
        case 1:
            packing.pack = p->row->min < 0 ? packInto<int8_t> : packInto<uint8_t>;
            break;
        default:
            packing.pack = p->row->min < 0 ? packInto<int16_t> : packInto<uint16_t>;
    }
    return packing;
}

const void *scaledValues(const float *values, const productInfo *info, int32_t count) {
    // scale_sds takes its values as float * and only reads them.
    const void *codes = scaleRun(const_cast<float *>(values), info, count);
    if (codes == nullptr) {
        endProcess(1);  // a packer that could not have its buffer, reported by it
    }
    return codes;
}

}  // namespace km

extern "C" {

int16_t getDataTypeInt(const productInfo *info) noexcept {
    return km::guarded([&] { return storageRow(info).hdf4; }, KM_HERE, -1);
}

int8_t *float2int8(const float *data, int32_t start, int32_t count, int32_t stride, float scale,
                   float offset) noexcept {
    return km::guarded([&] { return packRun<int8_t>(data, start, count, stride, scale, offset); },
                       KM_HERE);
}

uint8_t *float2uint8(const float *data, int32_t start, int32_t count, int32_t stride, float scale,
                     float offset) noexcept {
    return km::guarded([&] { return packRun<uint8_t>(data, start, count, stride, scale, offset); },
                       KM_HERE);
}

int16_t *float2int16(const float *data, int32_t start, int32_t count, int32_t stride, float scale,
                     float offset) noexcept {
    return km::guarded([&] { return packRun<int16_t>(data, start, count, stride, scale, offset); },
                       KM_HERE);
}

uint16_t *float2uint16(const float *data, int32_t start, int32_t count, int32_t stride, float scale,
                       float offset) noexcept {
    return km::guarded([&] { return packRun<uint16_t>(data, start, count, stride, scale, offset); },
                       KM_HERE);
}

void *scale_sds(float *data, const productInfo *info, int32_t count) noexcept {
    return km::guarded([&] { return scaleRun(data, info, count); }, KM_HERE);
}

float *unscale_sds(const void *data, const productInfo *info, int32_t start, int32_t count,
                   int32_t stride) noexcept {
    return km::guarded([&] { return unscaleRun(data, info, start, count, stride); }, KM_HERE);
}

}  // extern "C"
