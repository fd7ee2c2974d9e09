// kelmora info: a granule described as text or JSON (format, products, attributes, what the
// library does not read, and group by group each dataset), text that is not UTF-8 escaped.
#include "info.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "granule.h"

namespace kelmora_tool {

namespace {

using Json = nlohmann::ordered_json;

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none.
size_t utf8Length(const std::string &text, size_t i) {
    // Through unsigned char, since a plain char may be signed, and a byte such as 0xc3 would then
    // be negative and pass for ASCII below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    // The smallest code point that needs n bytes: a lower one written in as many bytes is an
    // overlong form, refused at the end.
    unsigned min = 0;
    if ((c & 0xe0) == 0xc0) {
        n = 2;
        min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3;
        min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + n > text.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. For c3 a9, 0xc3 gives 3, and 3 << 6 | 0x29 is 0xe9.
    unsigned code = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        code = code << 6 | (byte(i + k) & 0x3f);
    }
    // Besides overlong forms (c0 80 decodes to 0, below 0x80), UTF-8 admits no surrogates and
    // nothing above 0x10ffff.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
}

// Steps from sequence to sequence and stops at the first bad one; empty text is valid.
bool validUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8Length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string hexByte(unsigned char c) {
    // Room for the four characters of one escape and the terminating NUL.
    char e[5];
    std::snprintf(e, sizeof e, "\\x%02x", c);
    return e;
}

// Text that is not UTF-8, for JSON: each byte outside a valid sequence as \xHH, and each
// backslash doubled, so that the bytes can be told back.
std::string escapedForJson(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8Length(text, i);
        // Only the one bad byte is consumed, so a valid sequence right after it is kept: ff c3 a9
        // becomes \xff followed by c3 a9 unchanged.
        if (n == 0) {
            out += hexByte(static_cast<unsigned char>(text[i++]));
        } else {
            // Without the doubling, a backslash followed by xff in the text itself would look the
            // same as an escaped byte 0xff.
            if (text[i] == '\\') out += '\\';
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Text quoted for the text listing: quotes and backslashes escaped, control characters and
// bytes outside valid UTF-8 sequences as \n, \t or \xHH.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8Length(text, i);
        // Control characters are valid one-byte sequences, so they need a test of their own. n is
        // 0 or 1 here, and one byte is passed over either way.
        if (n == 0 || c < 0x20 || c == 0x7f) {
            out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : hexByte(c);
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out.append(text, i, n);
        i += n;
    }
    return out + "\"";
}

// Value i of an attribute, as a JSON number.
Json number(const Attribute &a, size_t i) {
    // The elements lie back to back: element 3 of a 4-byte type starts at byte 12. i must be below
    // a.count, and the type must not be "char".
    const unsigned char *p = a.bytes.data() + i * elementSize(a.type);
    auto get = [p](auto v) {
        // Copied out, not read through a cast pointer, because the vector holds plain bytes and no
        // objects of the element type. The argument only picks the type; its value is overwritten.
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (a.type != "float" && a.type != "double") {
        return withCType(a.type, [&](auto v) { return Json(get(v)); });
    }
    const double v = a.type == "float" ? static_cast<double>(get(float{})) : get(double{});
    if (std::isnan(v)) return "NaN";  // JSON has no such number: named as JavaScript does
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    if (a.type == "float") {
        // Through the shortest decimal text of the float: 0.005f shows as 0.005.
        char text[32];
        const auto r = std::to_chars(text, text + sizeof text - 1, get(float{}));
        *r.ptr = '\0';
        // Widening the float directly would show 0.004999999888241291 for 0.005f, since the JSON
        // writer prints enough digits to restore the double.
        return std::strtod(text, nullptr);
    }
    return get(double{});
}

// A count of 1 gives a bare number and other counts a list, empty for 0, so readers of the JSON
// must expect both shapes. Text ends at its first NUL, where text() cuts it.
Json value(const Attribute &a) {
    if (a.type == "char") {
        const std::string t = a.text();
        return validUtf8(t) ? t : escapedForJson(t);
    }
    if (a.count == 1) return number(a, 0);
    Json list = Json::array();
    for (size_t i = 0; i < static_cast<size_t>(a.count); ++i) list.push_back(number(a, i));
    return list;
}

Json attributes(const std::vector<Attribute> &list) {
    Json out = Json::object();
    for (const Attribute &a : list) {
        // Keyed by name: a second attribute of the same name in the list would take the place of
        // the first.
        out[a.name] = {{"type", a.fromString ? "string" : a.type}, {"value", value(a)}};
        // Text that is not UTF-8 comes with its bytes escaped (\xHH, backslashes doubled).
        if (a.type == "char" && !validUtf8(a.text())) out[a.name]["escaped"] = true;
    }
    return out;
}

// A group entry carries only the names of its datasets; their full descriptions stand in the flat
// "datasets" list, where "group" is null for a root dataset.
Json toJson(Granule &g) {
    const ProductList products = listProducts(g.path(), g.format());
    Json out;
    out["file"] = g.path();
    out["format"] = g.format() == FF_HDF4 ? "hdf4" : "netcdf4";
    out["level2"] = g.products() != nullptr;
    out["products"] = products.names;
    // The key is there in either case, null without l2_flags, so that a reader need not test for
    // its presence.
    out["flags"] = products.flagsType.empty()
                       ? Json(nullptr)
                       : Json{{"name", "l2_flags"}, {"type", products.flagsType}};
    out["attributes"] = attributes(g.globals);
    out["not_read"] = g.others;  // what the library's calls do not read
    Json groups = Json::array();
    for (const Group &group : g.groups) {
        Json names = Json::array();
        for (size_t i : group.datasets) names.push_back(g.datasets[i].name);
        groups.push_back({{"name", group.name},
                          {"attributes", attributes(group.attributes)},
                          {"datasets", names}});
    }
    out["groups"] = groups;
    Json datasets = Json::array();
    for (const Dataset &ds : g.datasets) {
        Json dims = Json::array();
        // dims always has three entries, of which the first rank are listed; rank 0 leaves the
        // list empty.
        for (int32_t d = 0; d < ds.rank; ++d) {
            dims.push_back({{"name", ds.dimNames[d]},
                            {"length", ds.dims[d]},
                            {"unlimited", ds.unlimited[d] != 0}});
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
    if (a.type == "char") return quoted(a.text());
    std::string text;
    const size_t n = static_cast<size_t>(a.count);
    // Long attributes are cut to 16 values: one of 20 shows the first 16, then ", ... (20 values)"
    // and its type.
    for (size_t i = 0; i < n && i < 16; ++i) {
        if (i > 0) text += ", ";
        const Json v = number(a, i);
        // number() gives NaN and the infinities as strings, which dump() would put in quotes.
        text += v.is_string() ? v.get<std::string>() : v.dump();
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
    if (!g.others.empty()) {
        out << "  not read through the library (a copy cannot carry it):\n";
        for (const std::string &o : g.others) out << "    " << o << "\n";
    }
    // Serves root and grouped datasets alike, differing only in indent; the attributes go four
    // spaces deeper than the dataset's own line.
    auto dataset = [&](const Dataset &ds, const std::string &indent) {
        out << indent << ds.name << "  " << ds.type;
        if (ds.rank > 0) {
            out << " [";
            for (int32_t d = 0; d < ds.rank; ++d) {
                out << (d ? " x " : "") << ds.dims[d];
            }
            out << "] (";
            for (int32_t d = 0; d < ds.rank; ++d) {
                out << (d ? ", " : "") << ds.dimNames[d] << (ds.unlimited[d] ? " (unlimited)" : "");
            }
            out << ")";
        }
        out << "\n";
        listAttributes(out, ds.attributes, indent + "    ");
    };
    // Datasets that belong to a group are passed over here and listed under it below, through the
    // group's indexes.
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

// g closes the file whether the function returns or throws. The caller's parent process parses the
// JSON text again, so it has to stay one complete document.
std::string describeGranule(const std::string &path, bool json) {
    Granule g(path);
    return json ? toJson(g).dump(2) : toText(g);
}

}  // namespace kelmora_tool
