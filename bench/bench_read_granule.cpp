// Reading a granule (granule_scene.h: 2030 lines of 1354 pixels, 12 packed products, chunks of
// 256 whole lines, shuffle and deflate at levels 1 and 5) the way a program does: openDS,
// readDS and unscale_sds product after product, with the default threads, then endDS.
//
//   BM_ReadGranule/lines/deflate:L   one line of one product per readDS and unscale_sds
//   BM_ReadGranule/bands/deflate:L   256 lines of one product per call
//
// Counters: "median_ms" and "min_ms" over the iterations (each reads the whole granule, open
// to close, in wall time), "sum" the sum of every value unpacked (in a pass of its own,
// untimed), which a peer reading the same file must match.
//
// The files are granule<L>.nc in $KELMORA_GRANULE_DIR, written through netCDF-C when they are
// not there yet (and then kept), or in a scratch directory removed at the end.
// bench/run_read_granule.sh runs this against h5py + numpy in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "granule_scene.h"
#include "kelmora.h"

namespace {

using scene::kChunkLines;
using scene::kLines;
using scene::kPixels;
using scene::kProducts;

constexpr int kIterations = 5;

std::string granulePath(int deflate) {
    const std::string name = "granule" + std::to_string(deflate) + ".nc";
    const char *dir = std::getenv("KELMORA_GRANULE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return std::string(dir) + "/" + name;
    }
    static const scene::Scratch scratch("bench_read_granule");
    return scratch.file(name);
}

// The granule at this level, written through netCDF-C the first time it is asked for.
std::string granule(int deflate) {
    const std::string path = granulePath(deflate);
    if (!std::filesystem::exists(path)) {
        const std::string partial = path + ".part";
        scene::writeNetcdf(partial, deflate);
        std::filesystem::rename(partial, path);
    }
    return path;
}

// Reads every product of the file, `lines` lines per call, handing each slab's values to use.
template <typename Use>
void readGranule(const std::string &path, size_t lines, Use use) {
    static std::vector<short> codes(kChunkLines * kPixels);
    const productInfo info = scene::packing();
    const dsHandle h = openDS(path.c_str());
    if (h.fid < 0) {
        std::exit(1);
    }
    for (int p = 0; p < kProducts; ++p) {
        const std::string name = scene::productName(p);
        for (size_t l = 0; l < kLines; l += lines) {
            const size_t n = std::min(lines, kLines - l);
            const int32_t start[3] = {static_cast<int32_t>(l), 0, 0};
            const int32_t count[3] = {static_cast<int32_t>(n), static_cast<int32_t>(kPixels), 0};
            if (readDS(h, name.c_str(), start, nullptr, count, codes.data()) != 0) {
                std::exit(1);
            }
            const int32_t values = static_cast<int32_t>(n * kPixels);
            use(unscale_sds(codes.data(), &info, 0, values, 1), values);
        }
    }
    endDS(h);
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BM_ReadGranule(benchmark::State &state, size_t lines) {
    const int deflate = static_cast<int>(state.range(0));
    const std::string path = granule(deflate);
    std::vector<double> seconds;
    for (auto _ : state) {
        const double t0 = wallSeconds();
        readGranule(path, lines, [](const float *v, int32_t) { benchmark::DoNotOptimize(v); });
        seconds.push_back(wallSeconds() - t0);
        state.SetIterationTime(seconds.back());
    }
    double sum = 0;
    readGranule(path, lines, [&sum](const float *v, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            sum += v[i];
        }
    });
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_ms"] = 1e3 * seconds[seconds.size() / 2];
    state.counters["min_ms"] = 1e3 * seconds.front();
    state.counters["sum"] = sum;
}

void registerAll() {
    for (const auto &[label, lines] :
         {std::pair<const char *, size_t>{"BM_ReadGranule/lines", 1},
          std::pair<const char *, size_t>{"BM_ReadGranule/bands", kChunkLines}}) {
        for (int deflate : {1, 5}) {
            benchmark::RegisterBenchmark(label, BM_ReadGranule, lines)
                ->Arg(deflate)
                ->ArgName("deflate")
                ->Iterations(kIterations)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

const bool registered = (registerAll(), true);

}  // namespace
