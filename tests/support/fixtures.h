// Test support: fixtures shared by the HDF4 and the netCDF test programs (product records,
// dimension-name slots) and the expectation of the unknown-format report.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "harness.h"
#include "kelmora.h"

namespace kmtest {

// The largest finite float, as a double: the pair (-kFltMax, kFltMax) means "no valid range".
inline constexpr double kFltMax = 3.4028234663852886e38;

inline char *mutableText(const char *text) { return const_cast<char *>(text); }

// A product record of the given storage type and rank, with a long name, the usual fill
// value, no valid range and no scaling.
inline productInfo record(const char *dataType, int32_t rank) {
    productInfo info{};
    info.longName = mutableText("Long name");
    info.dataType = mutableText(dataType);
    info.rank = rank;
    info.fillValue = -32767;
    info.validMin = -kFltMax;
    info.validMax = kFltMax;
    info.scaleFactor = 1;
    info.addOffset = 0;
    return info;
}

// Three dimension-name slots in storage of exactly their size, so that reading past the last
// slot is caught by the address sanitizer.
struct Slots {
    std::unique_ptr<char[][80]> slots{new char[3][80]};
    Slots(const std::string &a, const std::string &b, const std::string &c) {
        std::memset(slots.get(), 0, 3 * 80);
        const std::string *names[3] = {&a, &b, &c};
        for (int i = 0; i < 3; ++i) {
            std::memcpy(slots[i], names[i]->data(), std::min<size_t>(names[i]->size(), 80));
        }
    }
    const char (*get() const)[80] { return slots.get(); }
};

// The report of a format code that is neither FF_HDF4 nor FF_NCDF4, on standard output.
inline const std::string kFftypeNotDefined = "-E- [^/ ]+ [0-9]+ fftype not defined\n";

// A child that met an unknown format code: it printed the report alone and ended with status 1.
inline void expectFftypeFailure(const ChildResult &r, const std::string &label = "") {
    EXPECT_TRUE(r.exited) << label;
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(kFftypeNotDefined))) << label << ": " << r.out;
}

}  // namespace kmtest
