/*
 * Copies a Level-2 granule into a new HDF4 or netCDF-4 file, optionally packing float products
 * into the integer types of the product table, then reopens the result and checks it against the
 * source. copyGranule settles a Plan for every dataset first, and a Writer then defines the
 * datasets with their attributes before any values are written. Values travel slab by slab through
 * one buffer per dataset. Writing and verification both run packed products through prepare and
 * scale_sds, so the check expects the codes the write produced. The Writer has to be closed before
 * verify opens the output.
 */
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "granule.h"

namespace kelmora_tool {

namespace {

// The suite's missing-value marker of a storage type: what writeDS replaces on netCDF writes.
double marker(const std::string &type) {
    // The 32-bit integer types share the markers of the 16-bit ones, and float, double and
    // anything unlisted end at -32767.0. Each marker is exact as a double and after the cast back
    // to its own type in sameValuesAs.
    if (type == "byte" || type == "char") return -128;
    if (type == "ubyte") return 255;
    if (type == "short" || type == "int") return -32767;
    if (type == "ushort" || type == "uint") return 65535;
    return -32767.0;
}

// Compares n elements of type T and stops at the first difference that is not a marker turned into
// a fill value. The exception works one way only: a must hold the marker and b the fill. With
// marker -32767 and fill -999, the pair (-32767, -999) passes and (-999, -32767) fails.
template <typename T>
bool sameValuesAs(const unsigned char *a, const unsigned char *b, size_t n, double mark,
                  double fill, bool replaced) {
    const T markValue = static_cast<T>(mark);
    const T fillValue = static_cast<T>(fill);
    for (size_t i = 0; i < n; ++i) {
        // Comparing bytes first lets identical NaNs count as equal, which == would reject. The
        // elements are copied out with memcpy because the byte pointers carry no alignment
        // guarantee for T.
        if (std::memcmp(a + i * sizeof(T), b + i * sizeof(T), sizeof(T)) == 0) continue;
        T x, y;
        std::memcpy(&x, a + i * sizeof(T), sizeof(T));
        std::memcpy(&y, b + i * sizeof(T), sizeof(T));
        if (!(replaced && x == markValue && y == fillValue)) return false;
    }
    return true;
}

// Reads the first element according to the attribute's stored type and widens it to double, which
// holds every type listed here exactly. The bytes must contain at least one element; sameValues
// ensures this by requiring a count of 1.
double firstValue(const Attribute &a) {
    const unsigned char *p = a.bytes.data();
    auto get = [p](auto v) {
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    };
    if (a.type == "byte" || a.type == "char") return get(int8_t{});
    if (a.type == "ubyte") return get(uint8_t{});
    if (a.type == "short") return get(int16_t{});
    if (a.type == "ushort") return get(uint16_t{});
    if (a.type == "int") return get(int32_t{});
    if (a.type == "uint") return get(uint32_t{});
    if (a.type == "float") return get(float{});
    return get(double{});
}

// Whether stored values b equal a, or differ only where writeDS put the written dataset's
// fill value in place of the suite's missing-value marker (netCDF outputs only).
bool sameValues(const std::string &type, const unsigned char *a, const unsigned char *b, size_t n,
                const Dataset &written, bool netcdf) {
    // Most of the work ends here when a slab is bit for bit equal; the element loop is needed only
    // after a mismatch.
    if (std::memcmp(a, b, n * elementSize(type)) == 0) return true;
    const Attribute *fill = written.attribute("_FillValue");
    // The replacement is accepted only if the fill is a single value of the dataset's own type.
    // Otherwise f stays 0 and is never consulted, so any differing element fails the comparison.
    const bool replaced = netcdf && fill != nullptr && fill->count == 1 && fill->type == type;
    const double f = replaced ? firstValue(*fill) : 0;
    const double m = marker(type);
    if (type == "byte" || type == "char") return sameValuesAs<int8_t>(a, b, n, m, f, replaced);
    if (type == "ubyte") return sameValuesAs<uint8_t>(a, b, n, m, f, replaced);
    if (type == "short") return sameValuesAs<int16_t>(a, b, n, m, f, replaced);
    if (type == "ushort") return sameValuesAs<uint16_t>(a, b, n, m, f, replaced);
    if (type == "int") return sameValuesAs<int32_t>(a, b, n, m, f, replaced);
    if (type == "uint") return sameValuesAs<uint32_t>(a, b, n, m, f, replaced);
    if (type == "float") return sameValuesAs<float>(a, b, n, m, f, replaced);
    return sameValuesAs<double>(a, b, n, m, f, replaced);
}

// Attributes of a float product that describe its encoding; a packed copy takes these from
// the product table instead.
const std::set<std::string> kEncoding = {
    "_FillValue",   "missing_value", "valid_min",        "valid_max",      "valid_range",
    "scale_factor", "add_offset",    "scale_factor_err", "add_offset_err", "calibrated_nt"};

// Tells whether the table's type calls for packing. A null type, a 32-bit integer or a floating
// type gives false, and the product is then copied as it is.
bool packedType(const char *t) {
    return t != nullptr && (std::strcmp(t, "byte") == 0 || std::strcmp(t, "ubyte") == 0 ||
                            std::strcmp(t, "short") == 0 || std::strcmp(t, "ushort") == 0);
}

// The file being written: its handle, groups and dimensions.
class Writer {
  public:
    // The deflate level is passed on for netCDF-4 only; HDF4 gets 0. If creation fails the
    // constructor throws, so the destructor does not run for that object.
    Writer(const std::string &path, int32_t format, int32_t deflate) : format_(format) {
        h_ = startDS(path.c_str(), format, ACCESS_CREATE, format == FF_NCDF4 ? deflate : 0);
        if (h_.fid == -1) throw Failure(libraryFailure("cannot create " + path));
    }
    // Cleans up when an exception leaves the copy before close has run. The status of endDS is
    // dropped here, so a normal finish must go through close to learn of a failure.
    ~Writer() {
        if (h_.fid != -1) {
            for (auto &g : groups_) closeGroupDS(g.second);
            endDS(h_);
        }
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Groups are closed before the file. The handle is marked closed before the status is tested,
    // so a throw from here does not make the destructor end the file a second time.
    void close() {
        for (auto &g : groups_) closeGroupDS(g.second);
        groups_.clear();
        const int32_t status = endDS(h_);
        h_.fid = -1;
        if (status != 0)
            throw Failure(libraryFailure("cannot complete the output (status " +
                                         std::to_string(status) + ")"));
    }

    int32_t format() const { return format_; }

    // Opens a group on first use and returns the stored handle afterwards; an empty name stands
    // for the file itself. The Writer keeps ownership, so callers must not close the handle.
    dsHandle group(const std::string &name) {
        if (name.empty()) return h_;
        const auto found = groups_.find(name);
        if (found != groups_.end()) return found->second;
        const dsHandle g = openGroupDS(h_, name.c_str());
        if (g.fid == -1) throw Failure(libraryFailure("cannot create group " + name));
        groups_.emplace(name, g);
        return g;
    }

    // The name under which a dimension of this name and length is written (defined at the
    // root for netCDF-4): blanks become underscores, as dataset creation looks them up, and a
    // name met with another length takes the length as a suffix.
    std::string dimension(const std::string &name, int32_t length) {
        std::string base = name.empty() ? "dim" : name;
        std::replace(base.begin(), base.end(), ' ', '_');
        std::string out = base;
        // Suppose x has length 10 and is asked for with 20: out becomes x_20, which is unknown, so
        // the next turn leaves the loop and defines it. A later request for x with 20 returns x_20
        // at once. If x_20 is already taken with some other length, the copy fails rather than
        // trying further names.
        for (;;) {
            const auto found = dims_.find(out);
            if (found == dims_.end()) break;
            if (found->second == length) return out;
            out = base + "_" + std::to_string(length);
            if (dims_.count(out) != 0 && dims_[out] == length) return out;
            if (dims_.count(out) != 0) throw Failure("cannot name dimension " + name);
        }
        // The caller copies the name into a char[80], so 79 characters plus the terminator is the
        // limit.
        if (out.size() > 79) throw Failure("dimension name " + name + " is too long");
        if (format_ == FF_NCDF4 && defineDimDS(h_, out.c_str(), length) != 0) {
            throw Failure(libraryFailure("cannot define dimension " + out));
        }
        // Recorded for HDF4 too, where nothing is defined at this point, so that the same names
        // are chosen for both formats.
        dims_.emplace(out, length);
        return out;
    }

    // Owners of attributes: the file, a group (netCDF-4), a dataset.
    dsHandle fileOwner() const {
        dsHandle o = h_;
        // Attributes of the file hang on the file id in HDF4, while in netCDF-4 a sid of -1 means
        // no dataset is selected.
        o.sid = format_ == FF_HDF4 ? h_.fid : -1;
        return o;
    }

    void put(dsHandle owner, const Attribute &a, const std::string &where) {
        const int32_t code = typeCodeDS(format_, a.type.c_str());
        if (code == -1)
            throw Failure("attribute " + a.name + " of " + where + ": no type " + a.type);
        // The data pointer of an empty vector may be null, so an attribute without bytes is
        // written from this zeroed array instead.
        static const unsigned char none[8] = {};
        const void *data = a.bytes.empty() ? none : a.bytes.data();
        if (setAttr(owner, a.name.c_str(), code, a.count, data) != 0) {
            throw Failure(libraryFailure("cannot write attribute " + a.name + " of " + where));
        }
    }

  private:
    int32_t format_;
    dsHandle h_{-1, -1, 0, 0};
    // Open handles by output group name, closed by close or, failing that, the destructor.
    std::map<std::string, dsHandle> groups_;
    // Lengths by output dimension name, shared across all groups because the dimensions live at
    // the root.
    std::map<std::string, int32_t> dims_;
};

// One dataset of the copy: where it comes from, where it goes and how.
struct Plan {
    // Points into the source granule's dataset list, so that granule must outlive the plans and
    // the list must not change meanwhile.
    const Dataset *source;
    std::string group;  // the output's group name
    bool packed = false;
    productInfo info{};
    // Meaningful only while hasSourceFill is true.
    float sourceFill = 0;
    bool hasSourceFill = false;
};

// A slab of a float product made ready for the packers: the source's own fill value becomes
// the suite's missing-value marker.
void prepare(const Plan &p, std::vector<unsigned char> &buffer, size_t n) {
    // Works in place on the first n floats, where n counts elements and not bytes. The buffer must
    // hold float data, which the plan ensures by packing float datasets only.
    if (!p.hasSourceFill) return;
    auto *v = reinterpret_cast<float *>(buffer.data());
    for (size_t i = 0; i < n; ++i) {
        if (v[i] == p.sourceFill) v[i] = -32767.0f;
    }
}

// Gives 0 for a dimension the dataset lacks, since writeDS takes counts for three dimensions
// whatever the rank.
int32_t slabCount(const Dataset &ds, int32_t d) { return d < ds.rank ? ds.dims[d] : 0; }

// Elements in a slab of the given number of rows along the first dimension: dims 100 by 50 with 10
// rows give 10 * 50 = 500. A dataset of rank 0 has one element, whatever rows says.
size_t slabElements(const Dataset &ds, int32_t rows) {
    size_t n = ds.rank > 0 ? static_cast<size_t>(rows) : 1;
    for (int32_t d = 1; d < ds.rank; ++d) n *= static_cast<size_t>(ds.dims[d]);
    return n;
}

// Matches by name, so order does not matter, and requires equal type, count and bytes. The loop
// finds what b lacks or changed; the size test after it catches extras in b.
void compareAttributes(const std::vector<Attribute> &a, const std::vector<Attribute> &b,
                       const std::string &where) {
    for (const Attribute &x : a) {
        const auto y =
            std::find_if(b.begin(), b.end(), [&](const Attribute &c) { return c.name == x.name; });
        if (y == b.end())
            throw Failure("verification: attribute " + x.name + " of " + where + " is missing");
        if (y->type != x.type || y->count != x.count || y->bytes != x.bytes) {
            throw Failure("verification: attribute " + x.name + " of " + where + " differs");
        }
    }
    if (a.size() != b.size()) throw Failure("verification: " + where + " has other attributes");
}

// Reads the finished file back through a Granule of its own and throws at the first difference
// from what the plans promise. The source is read a second time, so src must still be open.
void verify(Granule &src, const std::string &output, const std::vector<Plan> &plans,
            int32_t format) {
    Granule dst(output);
    if (dst.format() != format) throw Failure("verification: the output has the wrong format");
    if (listProducts(src.path(), src.format()) != listProducts(output, dst.format())) {
        throw Failure("verification: the product lists differ");
    }
    compareAttributes(src.globals, dst.globals, "the file");
    if (src.format() == FF_NCDF4 && format == FF_NCDF4) {
        for (const Group &g : src.groups) {
            for (const Group &h : dst.groups) {
                if (h.name == g.name)
                    compareAttributes(g.attributes, h.attributes, "group " + g.name);
            }
        }
    }
    if (dst.datasets.size() != src.datasets.size()) {
        throw Failure("verification: the output holds " + std::to_string(dst.datasets.size()) +
                      " datasets, the input " + std::to_string(src.datasets.size()));
    }
    for (const Plan &p : plans) {
        const Dataset &s = *p.source;
        const Dataset *d = dst.dataset(p.group, s.name);
        if (d == nullptr) throw Failure("verification: dataset " + s.name + " is missing");
        const std::string type = p.packed ? p.info.dataType : s.type;
        if (d->type != type || d->rank != s.rank || d->dims != s.dims) {
            throw Failure("verification: dataset " + s.name + " has another type or shape");
        }
        // The attributes of a packed dataset differ from the source on purpose, so they are not
        // compared.
        if (!p.packed) compareAttributes(s.attributes, d->attributes, "dataset " + s.name);
        if (s.elements() == 0) continue;
        const int32_t rows = rowsPerSlab(s);
        std::vector<unsigned char> in(slabElements(s, rows) * elementSize(s.type));
        std::vector<unsigned char> out(slabElements(s, rows) * elementSize(type));
        const int32_t total = s.rank > 0 ? s.dims[0] : 1;
        // The last slab may be short: 25 rows taken 10 at a time are read as 10, 10 and 5. The
        // buffers are sized for a full slab, and count covers only the elements read this time.
        for (int32_t r = 0; r < total; r += rows) {
            const int32_t n = std::min(rows, total - r);
            const size_t count = slabElements(s, n);
            src.read(s, r, n, in.data());
            dst.read(*d, r, n, out.data());
            const unsigned char *expected = in.data();
            if (p.packed) {
                // The codes the packers give for the source values, exactly.
                prepare(p, in, count);
                expected = static_cast<const unsigned char *>(scale_sds(
                    reinterpret_cast<float *>(in.data()), &p.info, static_cast<int32_t>(count)));
            }
            if (!sameValues(type, expected, out.data(), count, *d, format == FF_NCDF4)) {
                throw Failure("verification: values of " + s.name + " differ from row " +
                              std::to_string(r));
            }
        }
    }
}

}  // namespace

void copyGranule(const std::string &input, const std::string &output, const CopyOptions &options) {
    Granule src(input);
    if (src.products() == nullptr) {
        throw Failure(std::string("not a Level-2 file (no \"") + productsName(src.format()) +
                      "\" group)");
    }
    // A requested format of -1 keeps the format of the input.
    const int32_t to = options.to == -1 ? src.format() : options.to;

    // What each dataset becomes.
    std::vector<Plan> plans;
    productInfo *info = options.pack ? allocateProductInfo() : nullptr;
    if (options.pack && info == nullptr) throw Failure(libraryFailure("no memory"));
    // All plans are made before the Writer exists, so a product absent from the table or of the
    // wrong rank stops the copy before the output is created.
    for (const Dataset &ds : src.datasets) {
        Plan p;
        p.source = &ds;
        p.group = ds.group.empty() ? "" : groupNameFor(ds.group, src.format(), to);
        if (options.pack && ds.group == productsName(src.format()) && ds.type == "float") {
            if (findProductInfo(ds.name.c_str(), 0, info) == 0) {
                throw Failure("product " + ds.name + " is not in the product table");
            }
            if (packedType(info->dataType)) {
                if (info->rank != ds.rank) {
                    throw Failure("product " + ds.name + " has rank " + std::to_string(ds.rank) +
                                  ", the product table says " + std::to_string(info->rank));
                }
                p.packed = true;
                p.info = *info;
                const Attribute *fill = ds.attribute("_FillValue");
                // missing_value is consulted only when there is no _FillValue at all, not when
                // _FillValue has an unsuitable type.
                if (fill == nullptr) fill = ds.attribute("missing_value");
                if (fill != nullptr && fill->type == "float" && fill->count >= 1) {
                    std::memcpy(&p.sourceFill, fill->bytes.data(), sizeof(float));
                    // A NaN fill is not kept, because v[i] == NaN is never true and prepare would
                    // have nothing to replace.
                    p.hasSourceFill = !std::isnan(p.sourceFill);
                }
            }
        }
        plans.push_back(p);
    }

    {
        Writer out(output, to, options.deflate);
        for (const Attribute &a : src.globals) out.put(out.fileOwner(), a, "the file");
        // Groups are created even when no dataset falls in them, but their attributes are carried
        // over only to netCDF-4, where a sid of -1 addresses the group itself.
        for (const Group &g : src.groups) {
            const dsHandle gh = out.group(groupNameFor(g.name, src.format(), to));
            if (to == FF_NCDF4) {
                dsHandle owner = gh;
                owner.sid = -1;
                for (const Attribute &a : g.attributes) out.put(owner, a, "group " + g.name);
            }
        }
        // Every dataset defined with its attributes first, then the values written.
        for (const Plan &p : plans) {
            const Dataset &ds = *p.source;
            const dsHandle gh = out.group(p.group);
            int32_t sizes[3] = {0, 0, 0};
            char dimNames[3][80] = {};
            for (int32_t d = 0; d < ds.rank; ++d) {
                sizes[d] = ds.dims[d];
                const std::string n = out.dimension(ds.dimNames[d], ds.dims[d]);
                std::memcpy(dimNames[d], n.c_str(), n.size() + 1);
            }
            // A packed product is created by name from the product table, so its type and encoding
            // come from there; any other dataset is defined with its source type.
            if (p.packed) {
                if (createDS(gh, 0, ds.name.c_str(), sizes, dimNames) != 0) {
                    throw Failure(libraryFailure("cannot create product " + ds.name));
                }
            } else {
                const int32_t code = typeCodeDS(to, ds.type.c_str());
                if (code == -1 ||
                    defineDS(gh, ds.name.c_str(), code, ds.rank, sizes, dimNames) != 0) {
                    throw Failure(libraryFailure("cannot define dataset " + ds.name));
                }
            }
            dsHandle owner = gh;
            owner.sid = selectDS(gh, ds.name.c_str());
            if (owner.sid == -1) throw Failure(libraryFailure("cannot select " + ds.name));
            std::set<std::string> present;
            if (p.packed) {
                // Collects the names createDS has already written. The negated fid is confined to
                // this copy of the handle, leaving owner unchanged for the writes below.
                dsHandle reader = owner;
                reader.fid = -gh.fid;
                for (const Attribute &a : readAttributes(reader, to)) present.insert(a.name);
            }
            for (const Attribute &a : ds.attributes) {
                // Encoding attributes of the float source would be wrong beside packed codes, as a
                // valid_min in physical units shows, and attributes already set from the table
                // take precedence over the source's.
                if (p.packed && (kEncoding.count(a.name) != 0 || present.count(a.name) != 0)) {
                    continue;
                }
                out.put(owner, a, "dataset " + ds.name);
            }
            if (to == FF_HDF4) endaccessDS(owner);
        }
        for (const Plan &p : plans) {
            const Dataset &ds = *p.source;
            if (ds.elements() == 0) continue;
            const dsHandle gh = out.group(p.group);
            const int32_t rows = rowsPerSlab(ds);
            std::vector<unsigned char> buffer(slabElements(ds, rows) * elementSize(ds.type));
            const int32_t total = ds.rank > 0 ? ds.dims[0] : 1;
            for (int32_t r = 0; r < total; r += rows) {
                const int32_t n = std::min(rows, total - r);
                src.read(ds, r, n, buffer.data());
                const void *data = buffer.data();
                if (p.packed) {
                    const size_t count = slabElements(ds, n);
                    prepare(p, buffer, count);
                    data = scale_sds(reinterpret_cast<float *>(buffer.data()), &p.info,
                                     static_cast<int32_t>(count));
                }
                // Start and count are given per dimension. For dims 100 by 50 in slabs of 10 rows,
                // the third call starts at 20, 0, 0 with counts 10, 50, 0. For rank 0 all of them
                // are 0.
                if (writeDS(gh, ds.name.c_str(), data, ds.rank > 0 ? r : 0, 0, 0,
                            ds.rank > 0 ? n : 0, slabCount(ds, 1), slabCount(ds, 2)) != 0) {
                    throw Failure(libraryFailure("cannot write " + ds.name));
                }
            }
        }
        // Called explicitly so that an error in completing the file is thrown; leaving it to the
        // destructor would hide it and let verify run on an incomplete output.
        out.close();
    }
    verify(src, output, plans, to);
}

}  // namespace kelmora_tool
