// Every float bit pattern through the packers' vector kernels (each instruction set this CPU
// runs) and through the exported packers, against a reference written out from the packing
// arithmetic; every float through the unpacking kernels likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/scale_sds/pack_kernels.h"
#include "kelmora.h"

namespace {

using km::pack::Isa;

constexpr uint64_t kPatterns = uint64_t{1} << 32;
constexpr uint64_t kChunk = uint64_t{1} << 24;  // patterns per call of an exported function
// Kernel runs in the sweep: 256 blocks of 16 plus a tail of 13, so that the tail loop is
// swept too, at scattered places.
constexpr int64_t kRun = 4096 + 13;

// Codes of a packed type, as the reference knows them.
struct Codes {
    int32_t fill;
    int32_t max;
    int32_t min;
    bool isUnsigned;
};

template <class Code>
constexpr Codes codesOf() {
    if constexpr (std::is_same_v<Code, int8_t>) {
        return {-128, 127, -127, false};
    } else if constexpr (std::is_same_v<Code, uint8_t>) {
        return {255, 254, 0, true};
    } else if constexpr (std::is_same_v<Code, int16_t>) {
        return {-32767, 32767, -32766, false};
    } else {
        return {65535, 65534, 0, true};
    }
}

// The code of v: thresholds in single precision, computed once per run; the missing-value
// marker first, then the upper and lower tests, then the single-precision quotient rounded
// half away from zero and saturated to the end codes; a NaN quotient is a missing value.
class Reference {
  public:
    Reference(const Codes &c, float scale, float offset) : c_(c), scale_(scale), offset_(offset) {
        const float upperProduct = static_cast<float>(c.max) * scale;
        upper_ = upperProduct + offset;
        const float lowerProduct = static_cast<float>(c.min) * scale;
        lower_ = c.isUnsigned ? offset : lowerProduct + offset;
    }

    int32_t code(float v) const {
        if (v == -32767.0f) {
            return c_.fill;
        }
        if (v >= upper_) {
            return c_.max;
        }
        if (v <= lower_) {
            return c_.min;
        }
        const float difference = v - offset_;
        const float quotient = difference / scale_;
        if (std::isnan(quotient)) {
            return c_.fill;
        }
        const float rounded = std::roundf(quotient);
        if (rounded >= static_cast<float>(c_.max)) {
            return c_.max;
        }
        if (rounded <= static_cast<float>(c_.min)) {
            return c_.min;
        }
        return static_cast<int32_t>(rounded);
    }

  private:
    Codes c_;
    float scale_;
    float offset_;
    float upper_;
    float lower_;
};

float referenceValue(float v, double scale, double offset) {
    const double product = static_cast<double>(v) * scale;
    const double sum = product + offset;
    return static_cast<float>(sum);
}

float patternAt(uint64_t bits) {
    const auto b = static_cast<uint32_t>(bits);
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

std::vector<Isa> supportedIsas() {
    std::vector<Isa> isas;
    for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
        if (km::pack::isaSupported(isa)) {
            isas.push_back(isa);
        }
    }
    return isas;
}

const char *isaName(Isa isa) {
    switch (isa) {
        case Isa::scalar:
            return "scalar";
        case Isa::avx2:
            return "avx2";
        case Isa::avx512:
            return "avx512";
    }
    return "?";
}

unsigned workers() { return std::clamp(std::thread::hardware_concurrency(), 1U, 8U); }

// Runs body(begin, end) over [0, n) split among the workers.
void parallelFor(uint64_t n, const std::function<void(uint64_t, uint64_t)> &body) {
    const unsigned t = workers();
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < t; ++k) {
        const uint64_t begin = n * k / t;
        const uint64_t end = n * (k + 1) / t;
        threads.emplace_back(body, begin, end);
    }
    for (std::thread &th : threads) {
        th.join();
    }
}

// Mismatches seen by the workers: a count and the first few, described.
class Mismatches {
  public:
    void add(const std::string &what) {
        if (count_.fetch_add(1) < 10) {
            std::lock_guard<std::mutex> lock(mutex_);
            first_.push_back(what);
        }
    }
    uint64_t count() const { return count_.load(); }
    std::string report() const {
        std::string text;
        for (const std::string &s : first_) {
            text += s + "\n";
        }
        return text;
    }

  private:
    std::atomic<uint64_t> count_{0};
    std::mutex mutex_;
    std::vector<std::string> first_;
};

std::string hexFloat(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(v));
    return text;
}

struct Pair {
    float scale;
    float offset;
};
constexpr Pair kPairs[] = {
    {0.005f, 0.0f}, {0.1f, -5.0f}, {2.0f, 100.0f}, {-1.0f, 0.0f}, {0.0f, 5.0f}};

// Sweeps every float through the kernels of every instruction set and, when exported is
// given, through the exported packer (stride 1), for each (scale, offset) pair.
template <class Code>
void sweepPacker(Code *(*exported)(const float *, int32_t, int32_t, int32_t, float, float)) {
    constexpr Codes codes = codesOf<Code>();
    const std::vector<Isa> isas = supportedIsas();
    std::vector<float> input(exported != nullptr ? kChunk : 0);
    for (const Pair &pair : kPairs) {
        const km::pack::PackParams params = km::pack::packParams<Code>(pair.scale, pair.offset);
        const Reference reference(codes, pair.scale, pair.offset);
        Mismatches bad;
        for (uint64_t chunk = 0; chunk < kPatterns; chunk += kChunk) {
            const Code *api = nullptr;
            if (exported != nullptr) {
                parallelFor(kChunk, [&](uint64_t begin, uint64_t end) {
                    for (uint64_t i = begin; i < end; ++i) {
                        input[i] = patternAt(chunk + i);
                    }
                });
                api = exported(input.data(), 0, static_cast<int32_t>(kChunk), 1, pair.scale,
                               pair.offset);
            }
            parallelFor(kChunk, [&](uint64_t begin, uint64_t end) {
                std::vector<float> in(kRun);
                std::vector<Code> want(kRun);
                std::vector<Code> out(kRun);
                for (uint64_t at = begin; at < end; at += kRun) {
                    const auto n = static_cast<int64_t>(std::min<uint64_t>(kRun, end - at));
                    for (int64_t i = 0; i < n; ++i) {
                        in[i] = patternAt(chunk + at + i);
                        want[i] = static_cast<Code>(reference.code(in[i]));
                    }
                    auto check = [&](const Code *got, const char *path) {
                        if (std::memcmp(got, want.data(), n * sizeof(Code)) == 0) {
                            return;
                        }
                        for (int64_t i = 0; i < n; ++i) {
                            if (got[i] != want[i]) {
                                bad.add(std::string(path) + ": " + hexFloat(in[i]) + " gives " +
                                        std::to_string(+got[i]) + ", want " +
                                        std::to_string(+want[i]));
                            }
                        }
                    };
                    for (Isa isa : isas) {
                        km::pack::packContiguous<Code>(isa, in.data(), out.data(), n, params);
                        check(out.data(), isaName(isa));
                    }
                    if (api != nullptr) {
                        check(api + at, "exported");
                    }
                }
            });
        }
        EXPECT_EQ(bad.count(), 0U) << "scale " << pair.scale << " offset " << pair.offset << "\n"
                                   << bad.report();
    }
}

TEST(ExhaustivePacking, Int16) { sweepPacker<int16_t>(float2int16); }
TEST(ExhaustivePacking, UInt16) { sweepPacker<uint16_t>(nullptr); }
TEST(ExhaustivePacking, Int8) { sweepPacker<int8_t>(nullptr); }
TEST(ExhaustivePacking, UInt8) { sweepPacker<uint8_t>(nullptr); }

// Stored floats (a "float" product): every bit pattern through the unpacking kernels.  A NaN
// may come back as any NaN.
TEST(ExhaustiveUnpacking, EveryFloat) {
    const std::vector<Isa> isas = supportedIsas();
    const struct {
        double scale;
        double offset;
    } pairs[] = {{1.0, 0.0}, {0.1, -5.0}, {2.5e-3, 1e30}};
    for (const auto &p : pairs) {
        Mismatches bad;
        parallelFor(kPatterns, [&](uint64_t begin, uint64_t end) {
            std::vector<float> in(kRun);
            std::vector<float> want(kRun);
            std::vector<float> out(kRun);
            for (uint64_t at = begin; at < end; at += kRun) {
                const auto n = static_cast<int64_t>(std::min<uint64_t>(kRun, end - at));
                for (int64_t i = 0; i < n; ++i) {
                    in[i] = patternAt(at + i);
                    want[i] = referenceValue(in[i], p.scale, p.offset);
                }
                for (Isa isa : isas) {
                    km::pack::unpackContiguous<float>(isa, in.data(), out.data(), n, p.scale,
                                                      p.offset);
                    for (int64_t i = 0; i < n; ++i) {
                        const bool same = std::memcmp(&out[i], &want[i], sizeof(float)) == 0 ||
                                          (std::isnan(out[i]) && std::isnan(want[i]));
                        if (!same) {
                            bad.add(std::string(isaName(isa)) + ": " + hexFloat(in[i]) + " gives " +
                                    hexFloat(out[i]) + ", want " + hexFloat(want[i]));
                        }
                    }
                }
            }
        });
        EXPECT_EQ(bad.count(), 0U) << "scale " << p.scale << " offset " << p.offset << "\n"
                                   << bad.report();
    }
}

}  // namespace
