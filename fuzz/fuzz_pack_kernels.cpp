// Fuzz target: the vector packing and unpacking kernels against the element-by-element loop.
//
// Input: one byte choosing the code type (and packing or unpacking), one byte choosing each
// parameter from a list of delicate values or taking it from the input, then the data.  Every
// kernel this CPU runs must give the loop's results bit for bit, from every start offset
// within a vector's width.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack_kernels.h"
#include "table_fixtures.h"

namespace {

using km::pack::Isa;

struct Reader {
    const uint8_t *data;
    size_t size;
    template <class T>
    T take() {
        T v{};
        const size_t n = size < sizeof v ? size : sizeof v;
        if (n > 0) {
            std::memcpy(&v, data, n);
        }
        data += n;
        size -= n;
        return v;
    }
};

// A parameter: a delicate value chosen by the selector byte, or the raw value that follows.
template <class T>
T parameter(Reader &r) {
    const uint8_t choice = r.take<uint8_t>();
    const T raw = r.take<T>();
    static const std::vector<float> delicate = kmtest::delicateFloats();
    return choice < delicate.size() ? static_cast<T>(delicate[choice]) : raw;
}

template <class T>
std::vector<T> rest(Reader &r) {
    std::vector<T> v(r.size / sizeof(T));
    if (!v.empty()) {
        std::memcpy(v.data(), r.data, v.size() * sizeof(T));
    }
    return v;
}

const Isa kIsas[] = {Isa::avx2, Isa::avx512};

[[noreturn]] void mismatch(const char *what, Isa isa, size_t offset, size_t i) {
    std::fprintf(stderr, "%s: kernel %d differs from the loop at offset %zu, element %zu\n", what,
                 static_cast<int>(isa), offset, i);
    std::abort();
}

template <class Code>
void packing(Reader &r) {
    const float scale = parameter<float>(r);
    const float offset = parameter<float>(r);
    const std::vector<float> in = rest<float>(r);
    const km::pack::PackParams p = km::pack::packParams<Code>(scale, offset);
    for (size_t start = 0; start < 17 && start <= in.size(); ++start) {
        const int64_t n = static_cast<int64_t>(in.size() - start);
        std::vector<Code> expected(in.size() + 1), got(in.size() + 1);
        km::pack::packScalar<Code>(in.data() + start, expected.data(), n, p);
        for (const Isa isa : kIsas) {
            if (!km::pack::isaSupported(isa)) {
                continue;
            }
            km::pack::packContiguous<Code>(isa, in.data() + start, got.data(), n, p);
            if (std::memcmp(expected.data(), got.data(), got.size() * sizeof(Code)) != 0) {
                for (size_t i = 0; i < got.size(); ++i) {
                    if (expected[i] != got[i]) {
                        mismatch("packing", isa, start, i);
                    }
                }
            }
        }
    }
}

template <class Stored>
void unpacking(Reader &r) {
    const double scale = parameter<double>(r);
    const double offset = parameter<double>(r);
    const std::vector<Stored> in = rest<Stored>(r);
    for (size_t start = 0; start < 17 && start <= in.size(); ++start) {
        const int64_t n = static_cast<int64_t>(in.size() - start);
        std::vector<float> expected(in.size() + 1), got(in.size() + 1);
        km::pack::unpackScalar<Stored>(in.data() + start, expected.data(), n, scale, offset);
        for (const Isa isa : kIsas) {
            if (!km::pack::isaSupported(isa)) {
                continue;
            }
            km::pack::unpackContiguous<Stored>(isa, in.data() + start, got.data(), n, scale,
                                               offset);
            for (size_t i = 0; i < got.size(); ++i) {
                uint32_t a, b;
                std::memcpy(&a, &expected[i], 4);
                std::memcpy(&b, &got[i], 4);
                // A NaN is a NaN whatever its payload.
                if (a != b && !(std::isnan(expected[i]) && std::isnan(got[i]))) {
                    mismatch("unpacking", isa, start, i);
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    switch (r.take<uint8_t>() % 9) {
        case 0:
            packing<int8_t>(r);
            break;
        case 1:
            packing<uint8_t>(r);
            break;
        case 2:
            packing<int16_t>(r);
            break;
        case 3:
            packing<uint16_t>(r);
            break;
        case 4:
            unpacking<int8_t>(r);
            break;
        case 5:
            unpacking<uint8_t>(r);
            break;
        case 6:
            unpacking<int16_t>(r);
            break;
        case 7:
            unpacking<uint16_t>(r);
            break;
        default:
            unpacking<float>(r);
            break;
    }
    return 0;
}
