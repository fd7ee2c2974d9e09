/*
 * Renders a granule's structure as JSON or as indented text for a terminal. Opening the Granule
 * gathers groups, datasets and attributes; the product list is asked for separately by path, and
 * both renderers then walk the same data. Attribute bytes are decoded by one shared function, so
 * the two forms show the same numbers. Dataset values are not read.
 */
#include "info.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "granule.h"

namespace kelmora_tool {

namespace {

using Json = nlohmann::ordered_json;

// Value i of an attribute, as a JSON number.
Json number(const Attribute &a, size_t i) {
    // The index must be below count. Text has to be handled by the caller beforehand, because
    // "char" has a valid element size and would fall through to the double at the end.
    const unsigned char *p = a.bytes.data() + i * elementSize(a.type);
    auto get = [p](auto v) {
        // Copied out rather than cast, since the byte buffer promises no particular type at that
        // address.
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (a.type == "byte") return get(int8_t{});
    if (a.type == "ubyte") return get(uint8_t{});
    if (a.type == "short") return get(int16_t{});
    if (a.type == "ushort") return get(uint16_t{});
    if (a.type == "int") return get(int32_t{});
    if (a.type == "uint") return get(uint32_t{});
    if (a.type == "float") {
        // Through the shortest decimal text of the float: 0.005f shows as 0.005.
        char text[32];
        // Widening the float directly would print 0.005f as 0.004999999888241291. The last byte of
        // the buffer is held back for the NUL that strtod needs.
        const auto r = std::to_chars(text, text + sizeof text - 1, get(float{}));
        *r.ptr = '\0';
        return std::strtod(text, nullptr);
    }
    return get(double{});
}

// A single number is given bare, several as an array, and a count of 0 as an empty array, so a
// reader of the JSON has to accept both shapes.
Json value(const Attribute &a) {
    if (a.type == "char") return a.text();
    if (a.count == 1) return number(a, 0);
    Json list = Json::array();
    for (size_t i = 0; i < static_cast<size_t>(a.count); ++i) list.push_back(number(a, i));
    return list;
}

// Keyed by name in stored order, as ordered_json keeps insertion order. A netCDF string is
// reported as "string" although it is held as "char".
Json attributes(const std::vector<Attribute> &list) {
    Json out = Json::object();
    for (const Attribute &a : list) {
        out[a.name] = {{"type", a.fromString ? "string" : a.type}, {"value", value(a)}};
    }
    return out;
}

Json toJson(Granule &g) {
    const ProductList products = listProducts(g.path(), g.format());
    Json out;
    out["file"] = g.path();
    out["format"] = g.format() == FF_HDF4 ? "hdf4" : "netcdf4";
    // True for a product container without products too, so "level2" and an empty "products" can
    // occur together.
    out["level2"] = g.products() != nullptr;
    out["products"] = products.names;
    out["flags"] = products.flagsType.empty()
                       ? Json(nullptr)
                       : Json{{"name", "l2_flags"}, {"type", products.flagsType}};
    out["attributes"] = attributes(g.globals);
    Json groups = Json::array();
    for (const Group &group : g.groups) {
        Json names = Json::array();
        // Groups carry dataset names alone; the details stand once, in the "datasets" list, where
        // "group" is null for the root.
        for (size_t i : group.datasets) names.push_back(g.datasets[i].name);
        groups.push_back({{"name", group.name},
                          {"attributes", attributes(group.attributes)},
                          {"datasets", names}});
    }
    out["groups"] = groups;
    Json datasets = Json::array();
    for (const Dataset &ds : g.datasets) {
        Json dims = Json::array();
        for (int32_t d = 0; d < ds.rank; ++d) {
            dims.push_back({{"name", ds.dimNames[d]}, {"length", ds.dims[d]}});
        }
        datasets.push_back({{"name", ds.name},
                            {"group", ds.group.empty() ? Json(nullptr) : Json(ds.group)},
                            {"type", ds.type},
                            {"dimensions", dims},
                            {"attributes", attributes(ds.attributes)}});
    }
    out["datasets"] = datasets;
    return out;
}

std::string shown(const Attribute &a) {
    // The JSON form adds quotes and escapes line breaks, which keeps the attribute on one line.
    if (a.type == "char") return Json(a.text()).dump();
    std::string text;
    const size_t n = static_cast<size_t>(a.count);
    // Long lists stop after 16 values and state the full number: 20 floats end in ", ... (20
    // values) (float)".
    for (size_t i = 0; i < n && i < 16; ++i) {
        if (i > 0) text += ", ";
        text += number(a, i).dump();
    }
    if (n > 16) text += ", ... (" + std::to_string(n) + " values)";
    return text + " (" + a.type + ")";
}

void listAttributes(std::ostringstream &out, const std::vector<Attribute> &list,
                    const std::string &indent) {
    for (const Attribute &a : list) out << indent << a.name << " = " << shown(a) << "\n";
}

std::string toText(Granule &g) {
    const ProductList products = listProducts(g.path(), g.format());
    std::ostringstream out;
    out << g.path() << ": " << g.formatName();
    if (g.products() != nullptr) {
        out << " Level-2 granule, " << products.names.size() << " products";
        if (!products.flagsType.empty()) out << " and l2_flags (" << products.flagsType << ")";
    } else {
        out << " file without a Level-2 product container";
    }
    out << "\n";
    if (!products.names.empty()) {
        out << "  products:";
        for (const std::string &n : products.names) out << " " << n;
        out << "\n";
    }
    if (!g.globals.empty()) {
        out << "  attributes:\n";
        listAttributes(out, g.globals, "    ");
    }
    auto dataset = [&](const Dataset &ds, const std::string &indent) {
        out << indent << ds.name << "  " << ds.type;
        if (ds.rank > 0) {
            out << " [";
            for (int32_t d = 0; d < ds.rank; ++d) {
                out << (d ? " x " : "") << ds.dims[d];
            }
            out << "] (";
            for (int32_t d = 0; d < ds.rank; ++d) out << (d ? ", " : "") << ds.dimNames[d];
            out << ")";
        }
        out << "\n";
        listAttributes(out, ds.attributes, indent + "    ");
    };
    // Root datasets are picked by their empty group name; the others follow under their group
    // through its indexes, so no dataset is printed twice.
    for (const Dataset &ds : g.datasets) {
        if (ds.group.empty()) dataset(ds, "  ");
    }
    for (const Group &group : g.groups) {
        out << "  group \"" << group.name << "\":\n";
        listAttributes(out, group.attributes, "    ");
        for (size_t i : group.datasets) dataset(g.datasets[i], "    ");
    }
    return out.str();
}

}  // namespace

// The JSON text has no final newline and is parsed again by the parent, which may gather several
// into one array; the plain text is complete and is printed as it stands.
std::string describeGranule(const std::string &path, bool json) {
    Granule g(path);
    return json ? toJson(g).dump(2) : toText(g);
}

}  // namespace kelmora_tool
