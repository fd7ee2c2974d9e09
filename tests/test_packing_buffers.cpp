// The buffers of the packers and of unscale_sds: first calls, reuse, growth and a failed
// allocation.  This
// process itself never packs: every case runs in a child that starts with the buffers as the
// library is loaded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <vector>

#include "harness.h"
#include "kelmora.h"
#include "test_packing_support.h"

namespace {

using kmtest::codesAt;
using kmtest::Packer;
using kmtest::packerName;
using kmtest::packRaw;
using kmtest::product;
using kmtest::runInChild;

TEST(Packers, FirstCallWithCountZeroReturnsNull) {
    for (Packer k : {Packer::int8, Packer::uint8, Packer::int16, Packer::uint16}) {
        const auto r = runInChild([&] {
            const float v = 1.0f;
            if (packRaw(k, &v, 0, 0, 1, 1, 0) != nullptr) {
                std::exit(2);
            }
            if (packRaw(k, &v, 0, -3, 1, 1, 0) != nullptr) {
                std::exit(3);
            }
        });
        EXPECT_EQ(r.status, 0) << packerName(k);
    }
}

// A shorter run reuses the buffer and leaves its tail; count 0 returns it untouched; the
// packers keep separate buffers.
TEST(Packers, BufferReuseLeavesTheTail) {
    for (Packer k : {Packer::int8, Packer::uint8, Packer::int16, Packer::uint16}) {
        const auto r = runInChild([&] {
            std::vector<float> first(50);
            for (int i = 0; i < 50; ++i) {
                first[i] = static_cast<float>(i + 1);
            }
            const void *buf = packRaw(k, first.data(), 0, 50, 1, 1, 0);
            const std::vector<float> second(20, 99.0f);
            const std::vector<float> other(60, 7.0f);
            for (Packer o : {Packer::int8, Packer::uint8, Packer::int16, Packer::uint16}) {
                if (o != k) {
                    packRaw(o, other.data(), 0, 60, 1, 1, 0);
                }
            }
            if (packRaw(k, second.data(), 0, 20, 1, 1, 0) != buf ||
                packRaw(k, second.data(), 0, 0, 1, 1, 0) != buf) {
                std::exit(2);
            }
            const std::vector<int32_t> codes = codesAt(k, buf, 50);
            for (int i = 0; i < 50; ++i) {
                if (codes[i] != (i < 20 ? 99 : i + 1)) {
                    std::exit(3);
                }
            }
            // A longer run than ever before gets a buffer of its own length.
            std::vector<float> third(5000, 3.0f);
            const std::vector<int32_t> grown =
                codesAt(k, packRaw(k, third.data(), 0, 5000, 1, 1, 0), 5000);
            if (grown != std::vector<int32_t>(5000, 3)) {
                std::exit(4);
            }
        });
        EXPECT_EQ(r.status, 0) << packerName(k);
    }
}

TEST(UnscaleSds, FirstCallWithCountZeroReturnsNull) {
    const auto r = runInChild([] {
        const int16_t v = 1;
        const productInfo info = product("short");
        if (unscale_sds(&v, &info, 0, 0, 1) != nullptr) {
            std::exit(2);
        }
    });
    EXPECT_EQ(r.status, 0);
}

// An "int" product: warned about, and the buffer comes back unwritten: zeros when it has just
// been replaced, the previous values otherwise.
TEST(UnscaleSds, UnpackableTypesWarnAndLeaveTheBuffer) {
    const auto r = runInChild([] {
        const int32_t ints[4] = {5, 6, 7, 8};
        const productInfo asInt = product("int");
        const float *f = unscale_sds(ints, &asInt, 0, 4, 1);
        std::printf("%g %g %g %g\n", f[0], f[1], f[2], f[3]);
        const int16_t shorts[6] = {1, 2, 3, 4, 5, 6};
        const productInfo asShort = product("short");
        unscale_sds(shorts, &asShort, 0, 3, 1);
        const productInfo asDouble = product("double");
        f = unscale_sds(ints, &asDouble, 0, 2, 1);
        std::printf("%g %g %g %g\n", f[0], f[1], f[2], f[3]);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 0 0 0\n1 2 3 0\n");
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("-W- [^/ ]+ Line [0-9]+: Unknown data type int product 42\\.\n"
                          "-W- [^/ ]+ Line [0-9]+: Unknown data type double product 42\\.\n")))
        << r.err;
}

// With the address space limited to 1 GiB, a run of 2^31 - 1 codes or floats cannot get its
// buffer.  (Not under AddressSanitizer, which needs far more address space.)
TEST(Buffers, FailedAllocationEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#else
    const std::vector<std::function<void()> > calls = {
        [] { packRaw(Packer::int8, nullptr, 0, INT32_MAX, 1, 1, 0); },
        [] { packRaw(Packer::uint16, nullptr, 0, INT32_MAX, 1, 1, 0); },
        [] {
            const productInfo info = product("short");
            unscale_sds(nullptr, &info, 0, INT32_MAX, 1);
        },
    };
    for (const auto &call : calls) {
        const auto r = runInChild([&] {
            const rlimit limit{1UL << 30, 1UL << 30};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                std::exit(2);
            }
            call();
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(
            r.err, std::regex("-E- [^/ ]+ line [0-9]+: Unable to allocate buffer space\\.\n")))
            << r.err;
        EXPECT_EQ(r.out, "");
    }
#endif
}

}  // namespace
