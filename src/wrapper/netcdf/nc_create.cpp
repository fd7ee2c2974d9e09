// netCDF-4 half of product-driven creation: finding a product's dimensions, and defining a
// variable with the suite's standard attributes.
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "nc_half.h"
#include "nc_helper.h"
#include "nc_status.h"
#include "nc_types.h"
#include "types.h"

namespace km::nc {

namespace {

// The pair that means "no valid range": the largest finite float, as doubles.
constexpr double kNoRangeMin = -3.4028234663852886e38;
constexpr double kNoRangeMax = 3.4028234663852886e38;

// The unsupported-type report on standard error, without a final line break; CreateNCDF then
// returns 4.
enum class Step { fillValue, other };

int32_t unsupported(const Variable &v, Step step, Here at = Here::current()) {
    errorLine(at, Stream::err,
              ": Got unsupported %snumber type (%d) while trying to create NCDF variable, \"%s\", ",
              step == Step::fillValue ? "fill values " : "", static_cast<int>(v.ncType), v.varName);
    return 4;
}

// v truncated toward zero into I, saturating at I's ends; NaN gives 0.
template <class I>
I truncateInto(double v) {
    constexpr double lowest = static_cast<double>(std::numeric_limits<I>::min());  // -2^(n-1)
    if (std::isnan(v)) {
        return 0;
    }
    if (v < lowest) {
        return std::numeric_limits<I>::min();
    }
    if (v >= -lowest) {
        return std::numeric_limits<I>::max();
    }
    return static_cast<I>(v);
}

// The code of a bound, (bound - addOffset) / scaleFactor rounded half away from zero, in I.
template <class I>
I codeOf(double bound, const Variable &v) {
    const double q =
        (bound - static_cast<double>(v.addOffset)) / static_cast<double>(v.scaleFactor);
    return truncateInto<I>(q >= 0 ? q + 0.5 : q - 0.5);
}

bool present(const char *text) { return text != nullptr && text[0] != '\0'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// a and b are the same text apart from the case of ASCII letters; b is lower case.
bool sameIgnoringCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(*a) != *b) {
            return false;
        }
    }
    return *a == *b;
}

bool isUnitless(const char *units) {
    return sameIgnoringCase(units, "dimensionless") || sameIgnoringCase(units, "unitless") ||
           sameIgnoringCase(units, "none");
}

bool isCoordinate(const char *varName) {
    return sameIgnoringCase(varName, "longitude") || sameIgnoringCase(varName, "latitude");
}

// Flag datasets take no fill value.
bool takesFillValue(const char *varName) {
    return std::strncmp(varName, "flag_", 5) != 0 && std::strstr(varName, "l2_flags") == nullptr;
}

bool isFloatingPoint(nc_type type) {
    return visitType(
        type, [](auto row) { return std::is_floating_point_v<typename decltype(row)::value_type>; },
        [] { return false; });
}

void putText(const Variable &v, int varid, const char *attr, const char *text,
             Here at = Here::current()) {
    required(nc_put_att_text(v.ncid, varid, attr, std::strlen(text), text), attr, at);
}

void putFloat(const Variable &v, int varid, const char *attr, float value,
              Here at = Here::current()) {
    required(nc_put_att_float(v.ncid, varid, attr, NC_FLOAT, 1, &value), attr, at);
}

template <class Piece>
constexpr bool isUnsupported = std::is_same_v<Piece, create::Unsupported>;

// "_FillValue" by the type's rule; false when the type has none.
bool putFillValue(const Variable &v, int varid) {
    return visitType(
        v.ncType,
        [&](auto row) {
            using Row = decltype(row);
            using Rule = typename create::Rules<Row>::fill;
            using T = typename Row::value_type;
            if constexpr (isUnsupported<Rule>) {
                return false;
            } else {
                T value;
                if constexpr (std::is_same_v<Rule, create::MarkerFill>) {
                    value = Row::marker;
                } else {
                    value = static_cast<T>(v.fillValue);
                }
                required(nc_put_att(v.ncid, varid, "_FillValue", Row::code, 1, &value),
                         "_FillValue");
                return true;
            }
        },
        [] { return false; });
}

// "valid_min" and "valid_max" by the type's rule; false when the type has none.
bool putValidRange(const Variable &v, int varid) {
    return visitType(
        v.ncType,
        [&](auto row) {
            using Row = decltype(row);
            using Rule = typename create::Rules<Row>::range;
            using T = typename Row::value_type;
            if constexpr (isUnsupported<Rule>) {
                return false;
            } else {
                T bounds[2];
                if constexpr (std::is_same_v<Rule, create::Bounds>) {
                    bounds[0] = static_cast<T>(v.validMin);
                    bounds[1] = static_cast<T>(v.validMax);
                } else {
                    using I = typename Rule::intermediate;
                    bounds[0] = static_cast<T>(codeOf<I>(v.validMin, v));
                    bounds[1] = static_cast<T>(codeOf<I>(v.validMax, v));
                }
                required(Row::putAtt(v.ncid, varid, "valid_min", Row::code, 1, &bounds[0]),
                         "valid_min");
                required(Row::putAtt(v.ncid, varid, "valid_max", Row::code, 1, &bounds[1]),
                         "valid_max");
                return true;
            }
        },
        [] { return false; });
}

// The items of a comma-separated text, each read as a base-10 signed 64-bit integer (leading
// white space and a sign accepted, reading stopping at the first non-digit, no digits giving
// 0, values beyond 64 bits saturating).  Empty items are no items.  The text is not changed.
std::vector<int64_t> parseFlagValues(const char *text) {
    std::string copy(text);
    std::vector<int64_t> values;
    size_t begin = 0;
    while (begin <= copy.size()) {
        size_t end = copy.find(',', begin);
        if (end == std::string::npos) {
            end = copy.size();
        }
        if (end > begin) {
            copy[end] = '\0';  // the terminator itself when end is the size
            values.push_back(std::strtoll(copy.c_str() + begin, nullptr, 10));
        }
        begin = end + 1;
    }
    return values;
}

// "flag_values" in the type's element type; false when the type has none.
bool putFlagValues(const Variable &v, int varid, const std::vector<int64_t> &values) {
    return visitType(
        v.ncType,
        [&](auto row) {
            using Row = decltype(row);
            using Rule = typename create::Rules<Row>::flags;
            using T = typename Row::value_type;
            if constexpr (isUnsupported<Rule>) {
                return false;
            } else {
                std::vector<T> elements(values.size() + 1);  // never empty, for data()
                std::transform(values.begin(), values.end(), elements.begin(),
                               [](int64_t x) { return static_cast<T>(x); });
                required(Row::putAtt(v.ncid, varid, "flag_values", Row::code, values.size(),
                                     elements.data()),
                         "flag_values");
                return true;
            }
        },
        [] { return false; });
}

}  // namespace

int32_t defineVariable(const Variable &v) {
    int varid = -1;
    required(nc_def_var(v.ncid, v.varName, v.ncType, v.rank, v.dimids, &varid), v.varName);
    if (v.deflate > 0) {
        // Every length left to the helper.  It reads one length per dimension, so the array
        // is never shorter than the rank.
        const std::vector<size_t> chunkLengths(static_cast<size_t>(std::max(v.rank, 3)), 0);
        nc_init_compress(v.ncid, varid, v.dimids, v.rank, chunkLengths.data(), v.deflate);
    }

    putText(v, varid, "long_name", v.longName != nullptr ? v.longName : "");
    if (!isFloatingPoint(v.ncType) && (v.scaleFactor != 1.0f || v.addOffset != 0.0f)) {
        putFloat(v, varid, "scale_factor", v.scaleFactor);
        putFloat(v, varid, "add_offset", v.addOffset);
    }
    if (present(v.units) && !isUnitless(v.units)) {
        putText(v, varid, "units", v.units);
    }
    if (v.rank > 1 && !isCoordinate(v.varName)) {
        putText(v, varid, "coordinates", "longitude latitude");
    }
    if (present(v.standardName)) {
        putText(v, varid, "standard_name", v.standardName);
    }
    if (takesFillValue(v.varName) && !putFillValue(v, varid)) {
        return unsupported(v, Step::fillValue);
    }
    const bool noRange = v.validMin == kNoRangeMin && v.validMax == kNoRangeMax;
    if (v.validMax > v.validMin && !noRange && !putValidRange(v, varid)) {
        return unsupported(v, Step::other);
    }
    if (v.flagValues != nullptr && v.flagMeanings != nullptr) {
        const std::vector<int64_t> values = parseFlagValues(v.flagValues);
        if (!putFlagValues(v, varid, values)) {
            return unsupported(v, Step::other);
        }
        putText(v, varid, "flag_meanings", v.flagMeanings);
    }
    if (present(v.reference)) {
        putText(v, varid, "reference", v.reference);
    }
    if (present(v.comment)) {
        putText(v, varid, "comment", v.comment);
    }
    return 0;
}

int32_t createFromRecord(int32_t ncid, int32_t deflate, const char *prodName,
                         const productInfo &info, const char (*dimNames)[kDimNameSlot]) {
    int32_t dimids[3] = {-1, -1, -1};
    for (int32_t i = 0; i < info.rank; ++i) {
        const SlotName name = slotName(dimNames[i]);
        SlotName underscored;
        s2u(name.text, underscored.text);
        required(nc_inq_dimid(ncid, underscored.text, &dimids[i]), name.text);
    }
    const StorageType *type = findStorageType(info.dataType);
    if (type == nullptr) {
        error(KM_HERE, Stream::out, " datatype %s not defined\n", printable(info.dataType));
        endProcess(1);
    }
    return defineVariable({ncid, deflate, prodName, info.longName, info.standardName,
                           info.flagValues, info.validMin, info.validMax,
                           static_cast<float>(info.scaleFactor), static_cast<float>(info.addOffset),
                           info.flagMeanings, info.reference, info.comment, info.units,
                           truncateInto<int32_t>(info.fillValue), type->netcdf, info.rank, dimids});
}

}  // namespace km::nc
