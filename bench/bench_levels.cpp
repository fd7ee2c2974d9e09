// Deflate levels: what libdeflate gives at each of its levels against what netCDF-C's files
// get from zlib (HDF5's deflate filter: compress2 at the variable's level), on the chunks of
// the granule of granule_scene.h (96 chunks of 256 x 1354 shorts, shuffled as HDF5 shuffles
// them, the lines past the end of the last band holding the fill value).  The chunks are
// made and shuffled once; only compression is timed, on this thread, in its CPU time (time
// spent descheduled on a busy machine is not counted).  Every codec compresses every chunk
// once per round; the rounds (KELMORA_LEVEL_ROUNDS, default 5) go through the codecs in a
// rotated order, and each time is the median over the rounds.
//
// Rows:
//   BM_Libdeflate/level:L   L = 1..12: "bytes" (all chunks), "ms" per granule.
//   BM_Level/netcdf:N       N = 1..9: zlib at N ("zlib_bytes", "zlib_ms") against the level
//                           the library uses for N ("level", "bytes", "ms"); "size" and "time"
//                           are the library's over zlib's, "worst_chunk" the largest ratio of
//                           one chunk; "fastest" is the fastest libdeflate level whose total
//                           is at least 0.2 % below zlib's at N (what the library's table
//                           should say).  The row fails when the library's codec
//                           (km::nc::compressChunk on the unshuffled bands) does not make the bytes
//                           measured here for its level, or when its total is larger than zlib's.
//   BM_File/netcdf:N        N = 1..9: the granule written by netCDF-C (line by line) and by
//                           writeDS (default threads); "size" is the library's file over
//                           netCDF-C's, "netcdf_ms" and "library_ms" the wall times.  Both
//                           files are read back and compared with the codes written; the row
//                           fails on any difference, or on a file over 1.01 x netCDF-C's.
//
//   bench_levels --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <netcdf.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "granule_chunks.h"
#include "granule_scene.h"
#include "kelmora.h"
#include "nc_codec.h"

namespace {

using Bytes = std::vector<unsigned char>;
using scene::kChunkLines;
using scene::kFill;
using scene::kLines;
using scene::kPixels;
using scene::kProducts;

constexpr int kZlibLevels = 9, kLibdeflateLevels = 12;
constexpr size_t kBands = (kLines + kChunkLines - 1) / kChunkLines;
constexpr size_t kChunkElems = kChunkLines * kPixels;

const scene::Scratch &scratch() {
    static const scene::Scratch s("bench_levels");
    return s;
}

// Band b of product p: 256 whole lines, those past the variable's end holding the fill value.
Bytes band(int p, size_t b) {
    std::vector<short> lines(kChunkElems, kFill);
    const auto &codes = scene::codes()[static_cast<size_t>(p)];
    const size_t first = b * kChunkLines, n = std::min(kChunkLines, kLines - first);
    std::copy_n(codes.begin() + static_cast<ptrdiff_t>(first * kPixels), n * kPixels,
                lines.begin());
    Bytes out(kChunkElems * sizeof(short));
    std::memcpy(out.data(), lines.data(), out.size());
    return out;
}

// Every chunk of the granule as HDF5's deflate filter gets it: shuffled (byte b of element i
// at b * n + i).  A chunk spans whole lines, so it is its band.
const std::vector<Bytes> &shuffledChunks() {
    static const std::vector<Bytes> all = [] {
        std::vector<Bytes> chunks;
        for (int p = 0; p < kProducts; ++p) {
            for (size_t b = 0; b < kBands; ++b) {
                const Bytes plain = band(p, b);
                Bytes mixed(plain.size());
                for (size_t i = 0; i < kChunkElems; ++i) {
                    mixed[i] = plain[2 * i];
                    mixed[kChunkElems + i] = plain[2 * i + 1];
                }
                chunks.push_back(std::move(mixed));
            }
        }
        return chunks;
    }();
    return all;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One codec's result: the size of each chunk (the same in every round) and the seconds of
// each round for all of them.
struct Measured {
    std::vector<size_t> sizes;
    std::vector<double> seconds;
    size_t total() const {
        size_t t = 0;
        for (size_t s : sizes) {
            t += s;
        }
        return t;
    }
    double ms() const { return 1e3 * median(seconds); }
};

struct Table {
    Measured zlib[kZlibLevels + 1];
    Measured libdeflate[kLibdeflateLevels + 1];
};

// Codec c of a round: 0 .. 8 zlib at levels 1 .. 9, then libdeflate at levels 1 .. 12.
void runCodec(int c, Table &t, Bytes &out) {
    const auto &chunks = shuffledChunks();
    const bool zlib = c < kZlibLevels;
    const int level = zlib ? c + 1 : c - kZlibLevels + 1;
    Measured &m = zlib ? t.zlib[level] : t.libdeflate[level];
    libdeflate_compressor *compressor = zlib ? nullptr : libdeflate_alloc_compressor(level);
    if (!zlib && compressor == nullptr) {
        std::fprintf(stderr, "libdeflate_alloc_compressor(%d) failed\n", level);
        std::exit(1);
    }
    std::vector<size_t> sizes(chunks.size());
    const size_t bytes = chunks[0].size();
    out.resize(zlib ? compressBound(bytes) : libdeflate_zlib_compress_bound(compressor, bytes));
    const double t0 = threadSeconds();
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (zlib) {
            uLongf n = out.size();
            if (compress2(out.data(), &n, chunks[i].data(), chunks[i].size(), level) != Z_OK) {
                std::fprintf(stderr, "compress2 at level %d failed\n", level);
                std::exit(1);
            }
            sizes[i] = n;
        } else {
            sizes[i] = libdeflate_zlib_compress(compressor, chunks[i].data(), chunks[i].size(),
                                                out.data(), out.size());
        }
    }
    m.seconds.push_back(threadSeconds() - t0);
    m.sizes = sizes;
    if (compressor != nullptr) {
        libdeflate_free_compressor(compressor);
    }
}

int rounds() {
    const char *s = std::getenv("KELMORA_LEVEL_ROUNDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 5;
}

// Every codec over every chunk, round after round, each round starting one codec further on.
const Table &table() {
    static const Table measured = [] {
        Table t;
        Bytes out;
        const int codecs = kZlibLevels + kLibdeflateLevels;
        for (int r = 0; r < rounds(); ++r) {
            for (int i = 0; i < codecs; ++i) {
                runCodec((i + r * 5) % codecs, t, out);
            }
        }
        return t;
    }();
    return measured;
}

// How much smaller than zlib's a level's total must be to be chosen: the same scene with
// other amplitudes of noise moves the ratios by a few tenths of a percent.
constexpr double kMargin = 0.002;

// The fastest libdeflate level whose total is at least kMargin below zlib's at netCDF level n.
int fastestFit(const Table &t, int n) {
    const double limit = (1 - kMargin) * static_cast<double>(t.zlib[n].total());
    int best = 0;
    for (int l = 1; l <= kLibdeflateLevels; ++l) {
        if (static_cast<double>(t.libdeflate[l].total()) <= limit &&
            (best == 0 || t.libdeflate[l].ms() < t.libdeflate[best].ms())) {
            best = l;
        }
    }
    return best;
}

// The library's codec on the granule's bands at netCDF level n: the sizes of its chunks.
std::vector<size_t> librarySizes(int n) {
    const km::nc::Layout l = scene::productLayout(n, kFill);
    std::vector<size_t> sizes;
    Bytes out;
    for (int p = 0; p < kProducts; ++p) {
        for (size_t b = 0; b < kBands; ++b) {
            if (!km::nc::compressChunk(l, band(p, b).data(), 0, 0, out)) {
                return {};
            }
            sizes.push_back(out.size());
        }
    }
    return sizes;
}

void BM_Libdeflate(benchmark::State &state) {
    const int level = static_cast<int>(state.range(0));
    const Measured &m = table().libdeflate[level];
    for (auto _ : state) {
        state.SetIterationTime(m.ms() / 1e3);
    }
    state.counters["bytes"] = static_cast<double>(m.total());
    state.counters["ms"] = m.ms();
}

void BM_Level(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Table &t = table();
    const int level = km::nc::compressorLevel(n);
    const Measured &z = t.zlib[n], &d = t.libdeflate[level];
    for (auto _ : state) {
        state.SetIterationTime(d.ms() / 1e3);
    }
    double worst = 0;
    for (size_t i = 0; i < z.sizes.size(); ++i) {
        worst = std::max(worst, static_cast<double>(d.sizes[i]) / static_cast<double>(z.sizes[i]));
    }
    state.counters["zlib_bytes"] = static_cast<double>(z.total());
    state.counters["zlib_ms"] = z.ms();
    state.counters["level"] = level;
    state.counters["bytes"] = static_cast<double>(d.total());
    state.counters["ms"] = d.ms();
    state.counters["size"] = static_cast<double>(d.total()) / static_cast<double>(z.total());
    state.counters["time"] = d.ms() / z.ms();
    state.counters["worst_chunk"] = worst;
    state.counters["fastest"] = fastestFit(t, n);
    if (librarySizes(n) != d.sizes) {
        state.SkipWithError("the library's codec does not make the chunks measured for its level");
    } else if (d.total() > z.total()) {
        state.SkipWithError("the library's chunks are larger than zlib's at this level");
    }
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether every product of the file holds exactly the codes written.
bool holdsCodes(const std::string &path) {
    int ncid = -1;
    scene::check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "nc_open");
    std::vector<short> values(kLines * kPixels);
    bool same = true;
    for (int p = 0; p < kProducts && same; ++p) {
        int varid = -1;
        scene::check(nc_inq_varid(ncid, scene::productName(p).c_str(), &varid), "nc_inq_varid");
        scene::check(nc_get_var_short(ncid, varid, values.data()), "nc_get_var_short");
        same = values == scene::codes()[static_cast<size_t>(p)];
    }
    scene::check(nc_close(ncid), "nc_close");
    return same;
}

void BM_File(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    scene::codes();
    const std::string netcdf = scratch().file("netcdf" + std::to_string(n) + ".nc");
    const std::string library = scratch().file("library" + std::to_string(n) + ".nc");
    double netcdfSeconds = 0, librarySeconds = 0;
    for (auto _ : state) {
        const double t0 = wallSeconds();
        scene::writeNetcdf(netcdf, n);
        const double t1 = wallSeconds();
        scene::writeLibrary(library, n);
        const double t2 = wallSeconds();
        netcdfSeconds += t1 - t0;
        librarySeconds += t2 - t1;
        state.SetIterationTime(t2 - t1);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double size = static_cast<double>(std::filesystem::file_size(library)) /
                        static_cast<double>(std::filesystem::file_size(netcdf));
    state.counters["netcdf_bytes"] = static_cast<double>(std::filesystem::file_size(netcdf));
    state.counters["library_bytes"] = static_cast<double>(std::filesystem::file_size(library));
    state.counters["size"] = size;
    state.counters["netcdf_ms"] = 1e3 * netcdfSeconds / iterations;
    state.counters["library_ms"] = 1e3 * librarySeconds / iterations;
    const bool same = holdsCodes(netcdf) && holdsCodes(library);
    state.counters["same_values"] = same ? 1 : 0;
    if (!same) {
        state.SkipWithError("a file does not hold the codes written");
    } else if (size > 1.01) {
        state.SkipWithError("the library's file is more than 1 % larger than netCDF-C's");
    }
    std::filesystem::remove(netcdf);
    std::filesystem::remove(library);
}

void registerAll() {
    for (int l = 1; l <= kLibdeflateLevels; ++l) {
        benchmark::RegisterBenchmark("BM_Libdeflate", BM_Libdeflate)
            ->Arg(l)
            ->ArgName("level")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int n = 1; n <= kZlibLevels; ++n) {
        benchmark::RegisterBenchmark("BM_Level", BM_Level)
            ->Arg(n)
            ->ArgName("netcdf")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int n = 1; n <= kZlibLevels; ++n) {
        benchmark::RegisterBenchmark("BM_File", BM_File)
            ->Arg(n)
            ->ArgName("netcdf")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = (registerAll(), true);

}  // namespace
