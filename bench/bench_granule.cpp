// A Level-2 granule written and read line by line: 2030 lines of 1354 pixels, 12 products of
// packed shorts with "_FillValue", chunks of 256 whole lines, shuffle and deflate (levels 0,
// 1 and 5; level 0: chunked, not deflated).
//
// Writes: netCDF-C directly (nc_put_vara_short per line and product, the fill value already
// in place of the markers) against writeDS (markers replaced by the library) with the thread
// settings 0 (the direct path), 1, 2, 4, 8 and all cores.  Reads: nc_get_vara_short against
// readDS with the same settings (the file opened with it: chunks inflated ahead on the pool),
// each line unpacked with unscale_sds on both sides.  Every iteration handles the
// whole granule (create or open, every line, close).
//
// BM_WriteScaled writes the same granule from floats with writeScaledDS (packing on the
// engine's threads).  BM_Floor is what this machine allows: the granule's chunks shuffled and
// deflated on one thread, its time divided by the cores ("floor_ms"); the write rows at levels
// 1 and 5 give "floor_ratio", their time over it.
//
// BM_Pair rows time both at level 0 in every iteration, in this thread's CPU time; their
// "ratio" is the library's time over netCDF-C's (the direct path's own cost).
//
// Counters of each library row: "ratio" its time over netCDF-C's of the same level (run
// first, in the same process), "speedup" the inverse, "size" the file's size over
// netCDF-C's (whose rows give "bytes", the file's size), "peak_MiB" the growth of the resident
// set's peak during the iteration (pending chunks and buffers), "threads" the setting.
//
//   bench_granule --benchmark_counters_tabular=true
//
// Files go to a fresh directory under $TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <netcdf.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "granule_chunks.h"
#include "granule_scene.h"
#include "kelmora.h"
#include "nc_codec.h"

namespace {

using namespace scene;

constexpr int kIterations = 3;

const Scratch &scratch() {
    static const Scratch s("bench_granule");
    return s;
}

void readNetcdf(const std::string &path) {
    static std::vector<short> line(kPixels);
    const productInfo info = packing();
    int ncid = -1;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "nc_open");
    for (size_t l = 0; l < kLines; ++l) {
        for (int p = 0; p < kProducts; ++p) {
            const size_t start[2] = {l, 0}, count[2] = {1, kPixels};
            check(nc_get_vara_short(ncid, p, start, count, line.data()), "nc_get_vara_short");
            benchmark::DoNotOptimize(
                unscale_sds(line.data(), &info, 0, static_cast<int32_t>(kPixels), 1));
        }
    }
    check(nc_close(ncid), "nc_close");
}

void readLibrary(const std::string &path) {
    static std::vector<short> line(kPixels);
    const productInfo info = packing();
    const dsHandle h = openDS(path.c_str());
    std::vector<std::string> names;
    for (int p = 0; p < kProducts; ++p) {
        names.push_back(productName(p));
    }
    for (size_t l = 0; l < kLines; ++l) {
        for (int p = 0; p < kProducts; ++p) {
            const int32_t start[3] = {static_cast<int32_t>(l), 0, 0};
            const int32_t count[3] = {1, static_cast<int32_t>(kPixels), 0};
            readDS(h, names[static_cast<size_t>(p)].c_str(), start, nullptr, count, line.data());
            benchmark::DoNotOptimize(
                unscale_sds(line.data(), &info, 0, static_cast<int32_t>(kPixels), 1));
        }
    }
    endDS(h);
}

// The resident set's peak is reset to the current size, and read back as the growth since.
long residentKiB(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == field && status >> value) {
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

long resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return residentKiB("VmRSS:");
}

// Seconds per granule of netCDF-C, by operation and level, for the ratios.
std::map<std::string, double> &netcdfSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

std::string key(const char *op, int deflate) { return std::string(op) + std::to_string(deflate); }

void finish(benchmark::State &state, const char *op, int deflate, double seconds, bool netcdf,
            const std::string &path, const std::string &reference) {
    const double perIteration = seconds / static_cast<double>(state.iterations());
    if (netcdf) {
        netcdfSeconds()[key(op, deflate)] = perIteration;
        std::error_code ignored;
        state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path, ignored));
        return;
    }
    const auto found = netcdfSeconds().find(key(op, deflate));
    if (found != netcdfSeconds().end()) {
        state.counters["ratio"] = perIteration / found->second;
        state.counters["speedup"] = found->second / perIteration;
    }
    if (!reference.empty()) {
        std::error_code ignored;
        state.counters["size"] =
            static_cast<double>(std::filesystem::file_size(path, ignored)) /
            static_cast<double>(std::filesystem::file_size(reference, ignored));
    }
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds per granule of the compression floor, by level.
std::map<int, double> &floorSeconds() {
    static std::map<int, double> seconds;
    return seconds;
}

void BM_Floor(benchmark::State &state) {
    const int deflate = static_cast<int>(state.range(0));
    const km::nc::Layout l = productLayout(deflate, 0);
    // Every band of every product, the last one filled out, as the engine hands them out.
    std::vector<std::vector<short>> bands;
    for (const auto &c : codes()) {
        for (size_t first = 0; first < kLines; first += kChunkLines) {
            std::vector<short> band(kChunkLines * kPixels, kFill);
            const size_t n = std::min(kChunkLines, kLines - first) * kPixels;
            std::copy_n(c.begin() + static_cast<ptrdiff_t>(first * kPixels), n, band.begin());
            bands.push_back(std::move(band));
        }
    }
    std::vector<unsigned char> out;
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (const auto &band : bands) {
            km::nc::compressChunk(l, reinterpret_cast<const unsigned char *>(band.data()), 0, 0,
                                  out);
            benchmark::DoNotOptimize(out.data());
        }
        seconds += threadSeconds() - t0;
    }
    const int cores = kelmoraSetThreads(0);
    kelmoraSetThreads(cores);
    const double floor = seconds / static_cast<double>(state.iterations()) / cores;
    floorSeconds()[deflate] = floor;
    state.counters["floor_ms"] = 1e3 * floor;
    state.counters["cores"] = cores;
}

void BM_Write(benchmark::State &state, bool netcdf, bool scaled) {
    const int deflate = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    codes();
    if (scaled) {
        floats();  // made before any timing
    }
    const std::string reference = scratch().file("netcdf" + std::to_string(deflate) + ".nc");
    const std::string path = netcdf ? reference
                                    : scratch().file("library" + std::to_string(deflate) + "_" +
                                                     std::to_string(threads) + ".nc");
    const int32_t previous = kelmoraSetThreads(threads);
    double seconds = 0;
    long peak = 0;
    for (auto _ : state) {
        const long base = resetPeak();
        const double t0 = now();
        if (netcdf) {
            writeNetcdf(path, deflate);
        } else {
            writeLibrary(path, deflate, scaled);
        }
        seconds += now() - t0;
        peak = std::max(peak, residentKiB("VmHWM:") - base);
    }
    kelmoraSetThreads(previous);
    state.counters["threads"] = threads;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    if (const auto floor = floorSeconds().find(deflate); !netcdf && floor != floorSeconds().end()) {
        state.counters["floor_ratio"] =
            seconds / static_cast<double>(state.iterations()) / floor->second;
    }
    finish(state, "write", deflate, seconds, netcdf, path, netcdf ? "" : reference);
}

void BM_Read(benchmark::State &state, bool netcdf) {
    const int deflate = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const std::string path = scratch().file("read" + std::to_string(deflate) + ".nc");
    if (netcdf) {
        writeNetcdf(path, deflate);
    }
    const int32_t previous = kelmoraSetThreads(threads);
    state.counters["threads"] = threads;
    double seconds = 0;
    long peak = 0;
    for (auto _ : state) {
        const long base = resetPeak();
        const double t0 = now();
        netcdf ? readNetcdf(path) : readLibrary(path);
        seconds += now() - t0;
        peak = std::max(peak, residentKiB("VmHWM:") - base);
    }
    kelmoraSetThreads(previous);
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    finish(state, "read", deflate, seconds, netcdf, path, "");
}

// The direct path's own cost at level 0: the library and netCDF-C in every iteration, in
// alternating order, timed in this thread's CPU time (time spent descheduled on a busy
// machine is not counted); "ratio" is the library's over netCDF-C's.
void BM_Pair(benchmark::State &state, bool write) {
    const int32_t previous = kelmoraSetThreads(0);
    codes();  // made before any timing
    const std::string a = scratch().file("pair_netcdf.nc"), b = scratch().file("pair_library.nc");
    if (!write) {
        writeNetcdf(a, 0);
    }
    double netcdf = 0, library = 0;
    bool libraryFirst = false;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool lib = (turn == 0) == libraryFirst;
            const double t0 = threadSeconds();
            if (write) {
                lib ? writeLibrary(b, 0) : writeNetcdf(a, 0);
            } else {
                lib ? readLibrary(a) : readNetcdf(a);
            }
            (lib ? library : netcdf) += threadSeconds() - t0;
        }
        libraryFirst = !libraryFirst;
    }
    kelmoraSetThreads(previous);
    state.counters["ratio"] = library / netcdf;
    const double n = static_cast<double>(state.iterations());
    state.counters["netcdf_ms"] = 1e3 * netcdf / n;
    state.counters["library_ms"] = 1e3 * library / n;
}

void registerAll() {
    const int all = kelmoraSetThreads(0);
    kelmoraSetThreads(all);
    for (int deflate : {1, 5}) {
        benchmark::RegisterBenchmark("BM_Floor", BM_Floor)
            ->ArgNames({"deflate"})
            ->Arg(deflate)
            ->Iterations(kIterations)
            ->Unit(benchmark::kMillisecond);
    }
    for (int deflate : {0, 1, 5}) {
        auto *direct = benchmark::RegisterBenchmark("BM_Write/netcdf_c", BM_Write, true, false);
        direct->Args({deflate, 0});
        auto *library = benchmark::RegisterBenchmark("BM_Write/writeDS", BM_Write, false, false);
        library->Args({deflate, 0});
        auto *scaled =
            benchmark::RegisterBenchmark("BM_Write/writeScaledDS", BM_Write, false, true);
        scaled->Args({deflate, all});
        if (deflate > 0) {
            for (int threads : {1, 2, 4, 8, all}) {
                library->Args({deflate, threads});
            }
        }
        for (auto *b : {direct, library, scaled}) {
            b->ArgNames({"deflate", "threads"})
                ->Iterations(kIterations)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (bool write : {true, false}) {
        benchmark::RegisterBenchmark(write ? "BM_Pair/write/deflate:0" : "BM_Pair/read/deflate:0",
                                     BM_Pair, write)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    for (int deflate : {0, 1, 5}) {
        auto *direct = benchmark::RegisterBenchmark("BM_Read/netcdf_c", BM_Read, true);
        direct->Args({deflate, 0});
        auto *library = benchmark::RegisterBenchmark("BM_Read/readDS", BM_Read, false);
        library->Args({deflate, 0});
        if (deflate > 0) {
            for (int threads : {1, 2, 4, 8, all}) {
                library->Args({deflate, threads});
            }
        }
        for (auto *b : {direct, library}) {
            b->ArgNames({"deflate", "threads"})
                ->Iterations(kIterations)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

const bool registered = (registerAll(), true);

}  // namespace
