// Packing geophysical floats into scaled integer codes, and unpacking stored values.
//
// Every packer and unscale_sds keeps one output buffer of its own, which only grows and is
// never released: the pointers it returns stay valid until a longer run replaces it.
#include <cstdlib>

#include "kelmora.h"
#include "pack_kernels.h"
#include "packing.h"
#include "report.h"
#include "storage_types.h"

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

float *unscaleRun(const void *data, const productInfo *info, int32_t start, int32_t count,
                  int32_t stride);

// getDataTypeInt: the HDF4 code of the record's storage type; any other name ends the process.
int16_t dataTypeOf(const productInfo *info) {
    const km::StorageType *t = km::findStorageType(info->dataType);
    if (t == nullptr) {
        km::error(KM_HERE, km::Stream::out, ": datatype %s is not valid\n",
                  info->dataType != nullptr ? info->dataType : "(null)");
        km::endProcess(1);
    }
    return t->hdf4;
}

}  // namespace

extern "C" {

int16_t getDataTypeInt(const productInfo *info) noexcept {
    return km::guarded([&] { return dataTypeOf(info); }, KM_HERE);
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
    using km::pack::kHdf4Code;
    const float scale = static_cast<float>(info->scaleFactor);
    const float offset = static_cast<float>(info->addOffset);
    switch (getDataTypeInt(info)) {
        case kHdf4Code<int8_t>:
            return float2int8(data, 0, count, 1, scale, offset);
        case kHdf4Code<uint8_t>:
            return float2uint8(data, 0, count, 1, scale, offset);
        case kHdf4Code<int16_t>:
            return float2int16(data, 0, count, 1, scale, offset);
        case kHdf4Code<uint16_t>:
            return float2uint16(data, 0, count, 1, scale, offset);
        case km::pack::hdf4Code("float"):
            km::warning(KM_HERE, "Stubbornly refusing to scale floating point data: \n\t%s\n",
                        info->productName);
            return data;
        default:
            km::warning(KM_HERE, "Unknown data type %s.\n", info->dataType);
            return data;
    }
}

float *unscale_sds(const void *data, const productInfo *info, int32_t start, int32_t count,
                   int32_t stride) noexcept {
    return km::guarded([&] { return unscaleRun(data, info, start, count, stride); }, KM_HERE);
}

}  // extern "C"

namespace {

float *unscaleRun(const void *data, const productInfo *info, int32_t start, int32_t count,
                  int32_t stride) {
    static float *fbuf = nullptr;
    static int32_t npix_alloc = 0;
    reserve(fbuf, npix_alloc, count);
    const double scale = info->scaleFactor;
    const double offset = info->addOffset;
    switch (getDataTypeInt(info)) {
        case km::pack::kHdf4Code<int8_t>:
            unpackRun<int8_t>(data, fbuf, start, count, stride, scale, offset);
            break;
        case km::pack::kHdf4Code<uint8_t>:
            unpackRun<uint8_t>(data, fbuf, start, count, stride, scale, offset);
            break;
        case km::pack::kHdf4Code<int16_t>:
            unpackRun<int16_t>(data, fbuf, start, count, stride, scale, offset);
            break;
        case km::pack::kHdf4Code<uint16_t>:
            unpackRun<uint16_t>(data, fbuf, start, count, stride, scale, offset);
            break;
        case km::pack::hdf4Code("float"):
            unpackRun<float>(data, fbuf, start, count, stride, scale, offset);
            break;
        default:
            km::warning(KM_HERE, "Unknown data type %s product %d.\n", info->dataType,
                        static_cast<int>(info->productId));
            break;
    }
    return fbuf;
}

}  // namespace
