// Packing and unpacking over long contiguous runs, against a memcpy of the same floats (the
// memory-bandwidth limit).  Every benchmark runs over 32 Mi values; compare the time per
// iteration (or items_per_second) with BM_memcpy.  Each is repeated; min and median are
// reported.  The strided runs (the scalar path) are shown for orientation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kelmora.h"

namespace {

// 33554432 values, which is 128 MiB as floats and 64 MiB as 16-bit codes. Doubled for the strided
// runs, it is 67108864 and still fits an int32_t.
constexpr int32_t kCount = 32 * 1024 * 1024;
// With value = code * scale + offset, the range -2 to 35 maps to codes from about -2400 to 5000,
// well inside int16_t and far from the missing value.
constexpr float kScale = 0.005f;
constexpr float kOffset = 10.0f;

// Sea-surface-temperature-like values with a sprinkling of missing values.
const std::vector<float> &geophysical() {
    // Built on the first call and then shared by the benchmarks; the fixed seed gives the same
    // input in every run.
    static const std::vector<float> values = [] {
        std::vector<float> v(kCount);
        std::mt19937 rng(12345);
        std::uniform_real_distribution<float> temperature(-2.0f, 35.0f);
        std::uniform_int_distribution<int> missing(0, 99);
        for (float &x : v) {
            // The draw covers 0 to 99 inclusive, so about one value in 100 is missing.
            x = missing(rng) == 0 ? -32767.0f : temperature(rng);
        }
        return v;
    }();
    return values;
}

const std::vector<int16_t> &stored() {
    static const std::vector<int16_t> codes = [] {
        const std::vector<float> &v = geophysical();
        // The codes are copied into a vector of their own, so they do not depend on the packer's
        // buffer when the benchmarks call float2int16 again.
        const int16_t *c = float2int16(v.data(), 0, kCount, 1, kScale, kOffset);
        return std::vector<int16_t>(c, c + kCount);
    }();
    return codes;
}

double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void setUp(benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(9)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", minimum);
}

void BM_memcpy(benchmark::State &state) {
    const std::vector<float> &src = geophysical();
    // Filling the destination touches its pages before the timing starts; otherwise the first copy
    // would also pay for the page faults.
    std::vector<float> dst(kCount, 1.0f);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), sizeof(float) * kCount);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_memcpy)->Apply(setUp);

void BM_float2int16(benchmark::State &state) {
    const std::vector<float> &src = geophysical();
    float2int16(src.data(), 0, kCount, 1, kScale, kOffset);  // the buffer, allocated and touched
    for (auto _ : state) {
        // The returned pointer is kept alive and memory is then clobbered, so the compiler cannot
        // drop the packing as unused work.
        benchmark::DoNotOptimize(float2int16(src.data(), 0, kCount, 1, kScale, kOffset));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_float2int16)->Apply(setUp);

void BM_unscale_sds_short(benchmark::State &state) {
    const std::vector<int16_t> &src = stored();
    productInfo info{};
    info.dataType = const_cast<char *>("short");
    info.scaleFactor = kScale;
    info.addOffset = kOffset;
    // An untimed first call, as in BM_float2int16, keeps any first-use cost out of the loop.
    unscale_sds(src.data(), &info, 0, kCount, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(unscale_sds(src.data(), &info, 0, kCount, 1));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_unscale_sds_short)->Apply(setUp);

// Every other value of a run twice as long: the element-by-element path.
void BM_float2int16_stride2(benchmark::State &state) {
    static const std::vector<float> src = [] {
        std::vector<float> v(2 * static_cast<size_t>(kCount));
        const std::vector<float> &g = geophysical();
        for (size_t i = 0; i < v.size(); ++i) {
            // Each value is stored twice: v[0] and v[1] hold g[0], v[2] and v[3] hold g[1]. Stride
            // 2 therefore meets the same sequence as the contiguous run, and the last index read
            // is 2 * (kCount - 1), inside the array.
            v[i] = g[i / 2];
        }
        return v;
    }();
    float2int16(src.data(), 0, kCount, 2, kScale, kOffset);
    for (auto _ : state) {
        benchmark::DoNotOptimize(float2int16(src.data(), 0, kCount, 2, kScale, kOffset));
        benchmark::ClobberMemory();
    }
    // Counts the values packed, not the floats spanned, so the rate compares directly with the
    // contiguous run.
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_float2int16_stride2)->Apply(setUp);

void BM_unscale_sds_short_stride2(benchmark::State &state) {
    // Static because the function is entered again for each repetition; the doubled codes are
    // built once, outside the timed loop.
    static const std::vector<int16_t> src = [] {
        std::vector<int16_t> v(2 * static_cast<size_t>(kCount));
        const std::vector<int16_t> &s = stored();
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = s[i / 2];
        }
        return v;
    }();
    productInfo info{};
    info.dataType = const_cast<char *>("short");
    info.scaleFactor = kScale;
    info.addOffset = kOffset;
    unscale_sds(src.data(), &info, 0, kCount, 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(unscale_sds(src.data(), &info, 0, kCount, 2));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_unscale_sds_short_stride2)->Apply(setUp);

}  // namespace
