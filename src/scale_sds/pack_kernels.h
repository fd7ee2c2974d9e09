// Contiguous runs, several elements at a time: the vector kernels of packing and unpacking
// and their choice for the CPU at run time.
//
// Each kernel gives exactly the element-by-element results of packing.h.  The kernels are
// written once with compiler vector types and compiled for three instruction sets: a
// portable one (whatever the build targets) and, on x86, AVX2 and AVX-512.  They are pure
// functions of their arguments.
#pragma once

#include <cstdint>
#include <cstring>

#include "packing.h"

namespace km::pack {

template <class T, int N>
using Vec [[gnu::vector_size(N * sizeof(T))]] = T;

enum class Isa { portable, avx2, avx512 };

#if defined(__x86_64__) || defined(__i386__)
#define KM_VECTOR_X86 1
#define KM_TARGET_AVX2 [[gnu::target("avx2")]]
#define KM_TARGET_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,avx2")]]
#else
#define KM_VECTOR_X86 0
#endif

// Whether this CPU (and its operating system) can run the kernels of isa.
inline bool isaSupported(Isa isa) {
#if KM_VECTOR_X86
    __builtin_cpu_init();
    switch (isa) {
        case Isa::portable:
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
    return isa == Isa::portable;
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
    return Isa::portable;
}

// out[i] = packOne(in[i]) for i in [0, n).
//
// Per block: the quotient of every lane is computed, saturated to [min, max] (a NaN to 0) and
// rounded half away from zero as trunc(q) plus the sign of q where |q - trunc(q)| >= 0.5; the
// tests of packOne then override it in reverse order of precedence.  Within [min, max] the
// truncation and the fraction are exact, so the rounding equals roundf.
template <class Code, int N>
[[gnu::always_inline]] inline void packBlocks(const float *in, Code *out, int64_t n,
                                              const PackParams &p) {
    using VF = Vec<float, N>;
    using VI = Vec<int32_t, N>;
    using VC = Vec<Code, N>;
    constexpr PackedType t = packedType<Code>();
    const VF scale = VF{} + p.scale;
    const VF offset = VF{} + p.offset;
    const VF upper = VF{} + p.upper;
    const VF lower = VF{} + p.lower;
    const VF missing = VF{} + kMissing;
    const VF maxF = VF{} + static_cast<float>(t.max);
    const VF minF = VF{} + static_cast<float>(t.min);
    const VF zeroF = VF{};
    const VF half = VF{} + 0.5f;
    const VF minusHalf = VF{} - 0.5f;
    const VI fill = VI{} + t.fill;
    const VI maxI = VI{} + t.max;
    const VI minI = VI{} + t.min;

    int64_t i = 0;
    for (; i + N <= n; i += N) {
        VF v;
        std::memcpy(&v, in + i, sizeof v);
        const VF q = (v - offset) / scale;
        const VI isNan = q != q;
        VF s = q > maxF ? maxF : q;
        s = s < minF ? minF : s;
        s = isNan ? zeroF : s;
        const VI whole = __builtin_convertvector(s, VI);
        const VF frac = s - __builtin_convertvector(whole, VF);
        // Comparisons give -1 for true.
        VI r = whole - (frac >= half) + (frac <= minusHalf);
        r = isNan ? fill : r;
        r = v <= lower ? minI : r;
        r = v >= upper ? maxI : r;
        r = v == missing ? fill : r;
        const VC codes = __builtin_convertvector(r, VC);
        std::memcpy(out + i, &codes, sizeof codes);
    }
    for (; i < n; ++i) {
        out[i] = packOne<Code>(in[i], p);
    }
}

// out[i] = unpackOne(in[i]) for i in [0, n).
template <class Stored, int N>
[[gnu::always_inline]] inline void unpackBlocks(const Stored *in, float *out, int64_t n,
                                                double scale, double offset) {
    using VS = Vec<Stored, N>;
    using VD = Vec<double, N>;
    using VF = Vec<float, N>;
    const VD scaleD = VD{} + scale;
    const VD offsetD = VD{} + offset;
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        VS v;
        std::memcpy(&v, in + i, sizeof v);
        const VD product = __builtin_convertvector(v, VD) * scaleD;
        const VD sum = product + offsetD;
        const VF values = __builtin_convertvector(sum, VF);
        std::memcpy(out + i, &values, sizeof values);
    }
    for (; i < n; ++i) {
        out[i] = unpackOne(in[i], scale, offset);
    }
}

template <class Code>
void packPortable(const float *in, Code *out, int64_t n, const PackParams &p) {
    packBlocks<Code, 4>(in, out, n, p);
}
template <class Stored>
void unpackPortable(const Stored *in, float *out, int64_t n, double scale, double offset) {
    unpackBlocks<Stored, 2>(in, out, n, scale, offset);
}

#if KM_VECTOR_X86
template <class Code>
KM_TARGET_AVX2 void packAvx2(const float *in, Code *out, int64_t n, const PackParams &p) {
    packBlocks<Code, 8>(in, out, n, p);
}
template <class Code>
KM_TARGET_AVX512 void packAvx512(const float *in, Code *out, int64_t n, const PackParams &p) {
    packBlocks<Code, 16>(in, out, n, p);
}
template <class Stored>
KM_TARGET_AVX2 void unpackAvx2(const Stored *in, float *out, int64_t n, double scale,
                               double offset) {
    unpackBlocks<Stored, 4>(in, out, n, scale, offset);
}
template <class Stored>
KM_TARGET_AVX512 void unpackAvx512(const Stored *in, float *out, int64_t n, double scale,
                                   double offset) {
    unpackBlocks<Stored, 8>(in, out, n, scale, offset);
}
#endif

// Packs in[0 .. n-1] into out with the kernels of isa, which the CPU must support.
template <class Code>
void packContiguous(Isa isa, const float *in, Code *out, int64_t n, const PackParams &p) {
    switch (isa) {
#if KM_VECTOR_X86
        case Isa::avx512:
            return packAvx512<Code>(in, out, n, p);
        case Isa::avx2:
            return packAvx2<Code>(in, out, n, p);
#endif
        default:
            return packPortable<Code>(in, out, n, p);
    }
}

// Unpacks in[0 .. n-1] into out with the kernels of isa, which the CPU must support.
template <class Stored>
void unpackContiguous(Isa isa, const Stored *in, float *out, int64_t n, double scale,
                      double offset) {
    switch (isa) {
#if KM_VECTOR_X86
        case Isa::avx512:
            return unpackAvx512<Stored>(in, out, n, scale, offset);
        case Isa::avx2:
            return unpackAvx2<Stored>(in, out, n, scale, offset);
#endif
        default:
            return unpackPortable<Stored>(in, out, n, scale, offset);
    }
}

}  // namespace km::pack
