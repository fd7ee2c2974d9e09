// writeDS and readDS against the netCDF calls they wrap, on a scene written and read one
// line per call: 2048 lines of 1536 NC_SHORT values with "_FillValue", chunked and deflated.
//
// Each iteration handles the whole file (create or open, every line, close), so that the
// compression done when chunks are flushed is counted in both variants alike.  Compare the
// medians and minimums of each pair of BM_WriteLines_* and BM_ReadLines_*, and read the
// "ratio" counters of BM_WritePair and BM_ReadPair, which time both variants in each
// iteration:
//
//   bench_hyperslab --benchmark_enable_random_interleaving=true
//
// Files go to a fresh directory under $TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <netcdf.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "granule_scene.h"
#include "kelmora.h"
#include "nc_helper.h"

namespace {

constexpr size_t kLines = 2048;
constexpr size_t kPixels = 1536;
constexpr int kDeflateLevel = 5;
constexpr short kFill = -32767;  // as a product's fill value; the marker is the same code
constexpr int kRepetitions = 15;

void check(int status, const char *what) {
    if (status != NC_NOERR) {
        std::fprintf(stderr, "%s: %s\n", what, nc_strerror(status));
        std::exit(1);
    }
}

// Packed values of a smooth field with some noise, and a marker in about one value of 30.
const std::vector<short> &scene() {
    static const std::vector<short> values = [] {
        std::vector<short> v(kLines * kPixels);
        uint32_t state = 12345;
        for (size_t i = 0; i < v.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            const size_t line = i / kPixels, pixel = i % kPixels;
            const int smooth = static_cast<int>((line * 7 + pixel * 13) % 20000) - 10000;
            const int noise = static_cast<int>(state >> 28);
            v[i] = (state >> 8) % 30 == 0 ? short{-32767} : static_cast<short>(smooth + noise);
        }
        return v;
    }();
    return values;
}

const scene::Scratch &scratch() {
    static const scene::Scratch s("bench_hyperslab");
    return s;
}

// Creates path with the variable "scene" defined; returns the ncid and its varid.
int createScene(const std::string &path, int *varid) {
    int ncid = -1, dims[2];
    check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), "nc_create");
    check(nc_def_dim(ncid, "number_of_lines", kLines, &dims[0]), "nc_def_dim");
    check(nc_def_dim(ncid, "pixels_per_line", kPixels, &dims[1]), "nc_def_dim");
    check(nc_def_var(ncid, "scene", NC_SHORT, 2, dims, varid), "nc_def_var");
    check(nc_init_compress(ncid, *varid, dims, 2, nullptr, kDeflateLevel), "nc_init_compress");
    check(nc_put_att_short(ncid, *varid, "_FillValue", NC_SHORT, 1, &kFill), "_FillValue");
    check(nc_enddef(ncid), "nc_enddef");
    return ncid;
}

// One whole write of the scene, line by line, through writeDS or directly.
void writeWithWriteDS(const std::string &path) {
    const std::vector<short> &values = scene();
    int varid = -1;
    const int ncid = createScene(path, &varid);
    const dsHandle h{ncid, -1, FF_NCDF4, kDeflateLevel};
    for (size_t line = 0; line < kLines; ++line) {
        writeDS(h, "scene", values.data() + line * kPixels, static_cast<int32_t>(line), 0, 0, 1,
                static_cast<int32_t>(kPixels), 0);
    }
    check(nc_close(ncid), "nc_close");
}

void writeDirectly(const std::string &path) {
    const std::vector<short> &values = scene();
    int varid = -1;
    const int ncid = createScene(path, &varid);
    for (size_t line = 0; line < kLines; ++line) {
        const size_t start[2] = {line, 0}, count[2] = {1, kPixels};
        check(nc_put_vara_short(ncid, varid, start, count, values.data() + line * kPixels),
              "nc_put_vara_short");
    }
    check(nc_close(ncid), "nc_close");
}

// The file the reads read.
const std::string &sceneFile() {
    static const std::string path = [] {
        const std::string p = scratch().file("read.nc");
        int varid = -1;
        const int ncid = createScene(p, &varid);
        check(nc_put_var_short(ncid, varid, scene().data()), "nc_put_var_short");
        check(nc_close(ncid), "nc_close");
        return p;
    }();
    return path;
}

// One whole read of the scene, line by line, through readDS or directly.
void readWithReadDS(const std::string &path) {
    static std::vector<short> line(kPixels);
    int ncid = -1;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "nc_open");
    const dsHandle h{ncid, -1, FF_NCDF4, 0};
    for (size_t i = 0; i < kLines; ++i) {
        const int32_t start[3] = {static_cast<int32_t>(i), 0, 0};
        const int32_t count[3] = {1, static_cast<int32_t>(kPixels), 0};
        readDS(h, "scene", start, nullptr, count, line.data());
        benchmark::DoNotOptimize(line.data());
    }
    check(nc_close(ncid), "nc_close");
}

void readDirectly(const std::string &path) {
    static std::vector<short> line(kPixels);
    int ncid = -1, varid = -1;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "nc_open");
    check(nc_inq_varid(ncid, "scene", &varid), "nc_inq_varid");
    for (size_t i = 0; i < kLines; ++i) {
        const size_t start[2] = {i, 0}, count[2] = {1, kPixels};
        check(nc_get_vara_short(ncid, varid, start, count, line.data()), "nc_get_vara_short");
        benchmark::DoNotOptimize(line.data());
    }
    check(nc_close(ncid), "nc_close");
}

void BM_WriteLines_writeDS(benchmark::State &state) {
    const std::string path = scratch().file("write_writeDS.nc");
    for (auto _ : state) {
        writeWithWriteDS(path);
    }
}

void BM_WriteLines_nc_put_vara_short(benchmark::State &state) {
    const std::string path = scratch().file("write_direct.nc");
    for (auto _ : state) {
        writeDirectly(path);
    }
}

void BM_ReadLines_readDS(benchmark::State &state) {
    const std::string &path = sceneFile();
    for (auto _ : state) {
        readWithReadDS(path);
    }
}

void BM_ReadLines_nc_get_vara_short(benchmark::State &state) {
    const std::string &path = sceneFile();
    for (auto _ : state) {
        readDirectly(path);
    }
}

// Both variants in every iteration, in alternating order, so that a machine shared with
// other work slows both alike; the counter "ratio" is the wrapper's time over the direct
// calls' time, in CPU time of this thread (time spent descheduled is not counted).
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void pair(benchmark::State &state, const std::function<void()> &wrapped,
          const std::function<void()> &direct) {
    double wrappedTime = 0, directTime = 0;
    bool wrappedFirst = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool runWrapped = (k == 0) == wrappedFirst;
            const double t0 = threadSeconds();
            (runWrapped ? wrapped : direct)();
            (runWrapped ? wrappedTime : directTime) += threadSeconds() - t0;
        }
        wrappedFirst = !wrappedFirst;
    }
    state.counters["ratio"] = wrappedTime / directTime;
}

void BM_WritePair(benchmark::State &state) {
    const std::string a = scratch().file("pair_writeDS.nc"), b = scratch().file("pair_direct.nc");
    pair(
        state, [&] { writeWithWriteDS(a); }, [&] { writeDirectly(b); });
}

void BM_ReadPair(benchmark::State &state) {
    const std::string &path = sceneFile();
    pair(
        state, [&] { readWithReadDS(path); }, [&] { readDirectly(path); });
}

double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

// CPU time of the thread is what the ratios compare; wall time is shown beside it.
#define KM_SCENE_BENCHMARK(name, seconds)   \
    BENCHMARK(name)                         \
        ->Unit(benchmark::kMillisecond)     \
        ->MinTime(seconds)                  \
        ->Repetitions(kRepetitions)         \
        ->ComputeStatistics("min", minimum) \
        ->DisplayAggregatesOnly(true)

KM_SCENE_BENCHMARK(BM_WriteLines_writeDS, 1.0);
KM_SCENE_BENCHMARK(BM_WriteLines_nc_put_vara_short, 1.0);
KM_SCENE_BENCHMARK(BM_ReadLines_readDS, 1.0);
KM_SCENE_BENCHMARK(BM_ReadLines_nc_get_vara_short, 1.0);
KM_SCENE_BENCHMARK(BM_WritePair, 2.0);
KM_SCENE_BENCHMARK(BM_ReadPair, 2.0);

}  // namespace
