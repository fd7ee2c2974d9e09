// The x86 vector kernels of packing and unpacking, for AVX2 and for AVX-512.  Included by
// pack_kernels.h, which chooses among them.
//
// Packing, per lane: the quotient (v - offset) / scale, saturated to [min, max] (a NaN to
// min), truncated, plus one toward the sign of q where |q - trunc(q)| >= 0.5: within
// [min, max] truncation and fraction are exact, so this is roundf.  The tests of packOne then
// override it in reverse order of precedence: NaN quotient, lower, upper, missing value.
// Every lane then holds a code that fits the code type, so a saturating or truncating
// narrowing gives the same result.
//
// Unpacking, per lane: the stored value widened to double (exact), a double multiply, a double
// add, one conversion to single precision in the current rounding mode, as the scalar code
// does.
#pragma once

// GCC 12 warns that the "undefined" pass-through vectors inside its AVX-512 intrinsics may be
// used uninitialized (a false positive, gone in GCC 13); the warnings point into this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <cstdint>
#include <type_traits>

#include "packing.h"

#define KM_TARGET_AVX2 [[gnu::target("avx2")]]
#define KM_TARGET_AVX512 [[gnu::target("avx2,avx512f,avx512bw,avx512vl,avx512dq")]]

namespace km::pack::x86 {

// ------------------------------------------------------------------------- AVX2 ---------

struct Avx2PackConstants {
    __m256 scale, offset, upper, lower, missing, maxF, minF, half, minusHalf, one;
    __m256i fill, maxI, minI;
};

template <class Code>
KM_TARGET_AVX2 inline Avx2PackConstants avx2Constants(const PackParams &p) {
    constexpr PackedType t = packedType<Code>();
    return {_mm256_set1_ps(p.scale),
            _mm256_set1_ps(p.offset),
            _mm256_set1_ps(p.upper),
            _mm256_set1_ps(p.lower),
            _mm256_set1_ps(kMissing),
            _mm256_set1_ps(static_cast<float>(t.max)),
            _mm256_set1_ps(static_cast<float>(t.min)),
            _mm256_set1_ps(0.5f),
            _mm256_set1_ps(-0.5f),
            _mm256_set1_ps(1.0f),
            _mm256_set1_epi32(t.fill),
            _mm256_set1_epi32(t.max),
            _mm256_set1_epi32(t.min)};
}

// code where mask is set, r elsewhere.
KM_TARGET_AVX2 inline __m256i avx2Select(__m256i r, __m256 mask, __m256i code) {
    return _mm256_blendv_epi8(r, code, _mm256_castps_si256(mask));
}

// The codes of 8 floats, as 32-bit integers.
KM_TARGET_AVX2 inline __m256i avx2Codes(const float *in, const Avx2PackConstants &k) {
    const __m256 v = _mm256_loadu_ps(in);
    const __m256 q = _mm256_div_ps(_mm256_sub_ps(v, k.offset), k.scale);
    const __m256 isNan = _mm256_cmp_ps(q, q, _CMP_UNORD_Q);
    const __m256 s = _mm256_min_ps(_mm256_max_ps(q, k.minF), k.maxF);  // NaN gives minF
    const __m256 whole = _mm256_round_ps(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_sub_ps(s, whole);
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(frac, k.half, _CMP_GE_OQ), k.one);
    const __m256 down = _mm256_and_ps(_mm256_cmp_ps(frac, k.minusHalf, _CMP_LE_OQ), k.one);
    const __m256 rounded = _mm256_sub_ps(_mm256_add_ps(whole, up), down);
    __m256i r = _mm256_cvttps_epi32(rounded);
    r = avx2Select(r, isNan, k.fill);
    r = avx2Select(r, _mm256_cmp_ps(v, k.lower, _CMP_LE_OQ), k.minI);
    r = avx2Select(r, _mm256_cmp_ps(v, k.upper, _CMP_GE_OQ), k.maxI);
    r = avx2Select(r, _mm256_cmp_ps(v, k.missing, _CMP_EQ_OQ), k.fill);
    return r;
}

// Packs 32 floats: four vectors of codes narrowed with saturating packs (exact, the codes fit)
// and put back in order.
template <class Code>
KM_TARGET_AVX2 inline void avx2Pack32(const float *in, Code *out, const Avx2PackConstants &k) {
    const __m256i a = avx2Codes(in, k);
    const __m256i b = avx2Codes(in + 8, k);
    const __m256i c = avx2Codes(in + 16, k);
    const __m256i d = avx2Codes(in + 24, k);
    if constexpr (sizeof(Code) == 2) {
        // Per 128-bit lane, packs give a0-3 b0-3 | a4-7 b4-7: reorder the 64-bit quarters.
        const __m256i ab =
            std::is_signed_v<Code> ? _mm256_packs_epi32(a, b) : _mm256_packus_epi32(a, b);
        const __m256i cd =
            std::is_signed_v<Code> ? _mm256_packs_epi32(c, d) : _mm256_packus_epi32(c, d);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute4x64_epi64(ab, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16),
                            _mm256_permute4x64_epi64(cd, 0xD8));
    } else {
        // Bytes: a0-3 b0-3 c0-3 d0-3 | a4-7 b4-7 c4-7 d4-7 as 32-bit groups: reorder them.
        const __m256i ab = _mm256_packs_epi32(a, b);  // every code fits a signed 16-bit value
        const __m256i cd = _mm256_packs_epi32(c, d);
        const __m256i bytes =
            std::is_signed_v<Code> ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                            _mm256_permutevar8x32_epi32(bytes, order));
    }
}

template <class Code>
KM_TARGET_AVX2 void packAvx2(const float *in, Code *out, int64_t n, const PackParams &p) {
    const Avx2PackConstants k = avx2Constants<Code>(p);
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        avx2Pack32<Code>(in + i, out + i, k);
    }
    for (; i < n; ++i) {
        out[i] = packOne<Code>(in[i], p);
    }
}

// 8 stored values widened to 32-bit integers.
template <class Stored>
KM_TARGET_AVX2 inline __m256i avx2Widen(const Stored *in) {
    if constexpr (sizeof(Stored) == 1) {
        const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
        return std::is_signed_v<Stored> ? _mm256_cvtepi8_epi32(raw) : _mm256_cvtepu8_epi32(raw);
    } else {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        return std::is_signed_v<Stored> ? _mm256_cvtepi16_epi32(raw) : _mm256_cvtepu16_epi32(raw);
    }
}

KM_TARGET_AVX2 inline __m128 avx2Value4(__m256d x, __m256d scale, __m256d offset) {
    const __m256d product = _mm256_mul_pd(x, scale);
    const __m256d sum = _mm256_add_pd(product, offset);
    return _mm256_cvtpd_ps(sum);
}

template <class Stored>
KM_TARGET_AVX2 void unpackAvx2(const Stored *in, float *out, int64_t n, double scale,
                               double offset) {
    const __m256d s = _mm256_set1_pd(scale);
    const __m256d o = _mm256_set1_pd(offset);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256d low, high;
        if constexpr (std::is_same_v<Stored, float>) {
            const __m256 v = _mm256_loadu_ps(in + i);
            low = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
            high = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        } else {
            const __m256i v = avx2Widen(in + i);
            low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
            high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
        }
        _mm256_storeu_ps(out + i, _mm256_set_m128(avx2Value4(high, s, o), avx2Value4(low, s, o)));
    }
    for (; i < n; ++i) {
        out[i] = unpackOne(in[i], scale, offset);
    }
}

// ------------------------------------------------------------------------- AVX-512 ------

template <class Code>
KM_TARGET_AVX512 void packAvx512(const float *in, Code *out, int64_t n, const PackParams &p) {
    constexpr PackedType t = packedType<Code>();
    const __m512 scale = _mm512_set1_ps(p.scale);
    const __m512 offset = _mm512_set1_ps(p.offset);
    const __m512 upper = _mm512_set1_ps(p.upper);
    const __m512 lower = _mm512_set1_ps(p.lower);
    const __m512 missing = _mm512_set1_ps(kMissing);
    const __m512 maxF = _mm512_set1_ps(static_cast<float>(t.max));
    const __m512 minF = _mm512_set1_ps(static_cast<float>(t.min));
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 minusHalf = _mm512_set1_ps(-0.5f);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i fill = _mm512_set1_epi32(t.fill);
    const __m512i maxI = _mm512_set1_epi32(t.max);
    const __m512i minI = _mm512_set1_epi32(t.min);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(in + i);
        const __m512 q = _mm512_div_ps(_mm512_sub_ps(v, offset), scale);
        const __mmask16 isNan = _mm512_cmp_ps_mask(q, q, _CMP_UNORD_Q);
        const __m512 s = _mm512_min_ps(_mm512_max_ps(q, minF), maxF);  // NaN gives minF
        const __m512 whole = _mm512_roundscale_ps(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512 frac = _mm512_sub_ps(s, whole);
        __m512i r = _mm512_cvttps_epi32(whole);
        r = _mm512_mask_add_epi32(r, _mm512_cmp_ps_mask(frac, half, _CMP_GE_OQ), r, one);
        r = _mm512_mask_sub_epi32(r, _mm512_cmp_ps_mask(frac, minusHalf, _CMP_LE_OQ), r, one);
        r = _mm512_mask_mov_epi32(r, isNan, fill);
        r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, lower, _CMP_LE_OQ), minI);
        r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, upper, _CMP_GE_OQ), maxI);
        r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, missing, _CMP_EQ_OQ), fill);
        if constexpr (sizeof(Code) == 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm512_cvtepi32_epi16(r));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm512_cvtepi32_epi8(r));
        }
    }
    for (; i < n; ++i) {
        out[i] = packOne<Code>(in[i], p);
    }
}

// 16 stored values widened to 32-bit integers.
template <class Stored>
KM_TARGET_AVX512 inline __m512i avx512Widen(const Stored *in) {
    if constexpr (sizeof(Stored) == 1) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        return std::is_signed_v<Stored> ? _mm512_cvtepi8_epi32(raw) : _mm512_cvtepu8_epi32(raw);
    } else {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        return std::is_signed_v<Stored> ? _mm512_cvtepi16_epi32(raw) : _mm512_cvtepu16_epi32(raw);
    }
}

KM_TARGET_AVX512 inline __m256 avx512Value8(__m512d x, __m512d scale, __m512d offset) {
    const __m512d product = _mm512_mul_pd(x, scale);
    const __m512d sum = _mm512_add_pd(product, offset);
    return _mm512_cvtpd_ps(sum);
}

template <class Stored>
KM_TARGET_AVX512 void unpackAvx512(const Stored *in, float *out, int64_t n, double scale,
                                   double offset) {
    const __m512d s = _mm512_set1_pd(scale);
    const __m512d o = _mm512_set1_pd(offset);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512d low, high;
        if constexpr (std::is_same_v<Stored, float>) {
            const __m512 v = _mm512_loadu_ps(in + i);
            low = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
            high =
                _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
        } else {
            const __m512i v = avx512Widen(in + i);
            low = _mm512_cvtepi32_pd(_mm512_castsi512_si256(v));
            high = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1));
        }
        _mm256_storeu_ps(out + i, avx512Value8(low, s, o));
        _mm256_storeu_ps(out + i + 8, avx512Value8(high, s, o));
    }
    for (; i < n; ++i) {
        out[i] = unpackOne(in[i], scale, offset);
    }
}

}  // namespace km::pack::x86
