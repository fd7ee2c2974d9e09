// Contiguous runs, several elements at a time: the vector kernels of packing and unpacking
// and their choice for the CPU at run time.
//
// Each kernel gives exactly the element-by-element results of packing.h.  On x86 there are
// AVX2 and AVX-512 kernels (pack_kernels_x86.h); every other CPU runs the element-by-element
// loop, as strided runs do.  All are pure functions of their arguments.
#pragma once

#include <cstdint>

#include "packing.h"

#if defined(__x86_64__) || defined(__i386__)
#define KM_VECTOR_X86 1
#include "pack_kernels_x86.h"
#else
#define KM_VECTOR_X86 0
#endif

namespace km::pack {

// The kernels' instruction sets; scalar is the element-by-element loop, for any CPU.
enum class Isa { scalar, avx2, avx512 };

// Whether this CPU (and its operating system) can run the kernels of isa.
inline bool isaSupported(Isa isa) {
#if KM_VECTOR_X86
    __builtin_cpu_init();
    switch (isa) {
        case Isa::scalar:
            return true;
        case Isa::avx2:
            return __builtin_cpu_supports("avx2");
        case Isa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx2");
    }
    return false;
#else
    return isa == Isa::scalar;
#endif
}

// The fastest instruction set this CPU supports.
inline Isa bestIsa() {
    if (isaSupported(Isa::avx512)) {
        return Isa::avx512;
    }
    if (isaSupported(Isa::avx2)) {
        return Isa::avx2;
    }
    return Isa::scalar;
}

template <class Code>
void packScalar(const float *in, Code *out, int64_t n, const PackParams &p) {
    for (int64_t i = 0; i < n; ++i) {
        out[i] = packOne<Code>(in[i], p);
    }
}

template <class Stored>
void unpackScalar(const Stored *in, float *out, int64_t n, double scale, double offset) {
    for (int64_t i = 0; i < n; ++i) {
        out[i] = unpackOne(in[i], scale, offset);
    }
}

// Packs in[0 .. n-1] into out with the kernels of isa, which the CPU must support.
template <class Code>
void packContiguous(Isa isa, const float *in, Code *out, int64_t n, const PackParams &p) {
    switch (isa) {
#if KM_VECTOR_X86
        case Isa::avx512:
            return x86::packAvx512<Code>(in, out, n, p);
        case Isa::avx2:
            return x86::packAvx2<Code>(in, out, n, p);
#endif
        default:
            return packScalar<Code>(in, out, n, p);
    }
}

// Unpacks in[0 .. n-1] into out with the kernels of isa, which the CPU must support.
template <class Stored>
void unpackContiguous(Isa isa, const Stored *in, float *out, int64_t n, double scale,
                      double offset) {
    switch (isa) {
#if KM_VECTOR_X86
        case Isa::avx512:
            return x86::unpackAvx512<Stored>(in, out, n, scale, offset);
        case Isa::avx2:
            return x86::unpackAvx2<Stored>(in, out, n, scale, offset);
#endif
        default:
            return unpackScalar<Stored>(in, out, n, scale, offset);
    }
}

}  // namespace km::pack
