// The granule copy of kelmora convert, kelmora pack and kelmora.batch: every group (nested
// ones too), dataset and attribute of a Level-2 granule written into a new file of either
// format, streamed by bands of lines, digests of the stored bytes taken on the way, then read
// back once and compared with them bit for bit.
#include "convert.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "granule.h"

namespace kelmora_tool {

namespace {

// The stored bytes' markers (size bytes each) replaced by fill, in place.
template <size_t Size>
void replaceMarkers(unsigned char *codes, size_t n, const unsigned char *marker,
                    const unsigned char *fill) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char *v = codes + i * Size;
        if (std::memcmp(v, marker, Size) == 0) std::memcpy(v, fill, Size);
    }
}

// The codes writeDS stores on a netCDF-4 output for codes of a packed type: the type's
// missing-value markers replaced by the variable's one-value "_FillValue" of that type
// (fill, nullptr when it has none).
void asWriteDSStores(const std::string &type, unsigned char *codes, size_t n,
                     const Attribute *fill) {
    if (fill == nullptr || fill->count != 1 || fill->type != type) return;
    const int32_t code = typeCodeDS(FF_NCDF4, type.c_str());
    unsigned char marker[8];
    if (typeMarkerDS(FF_NCDF4, code, marker) != 0) return;
    switch (typeSizeDS(FF_NCDF4, code)) {
        case 1:
            return replaceMarkers<1>(codes, n, marker, fill->bytes.data());
        case 2:
            return replaceMarkers<2>(codes, n, marker, fill->bytes.data());
        case 4:
            return replaceMarkers<4>(codes, n, marker, fill->bytes.data());
        case 8:
            return replaceMarkers<8>(codes, n, marker, fill->bytes.data());
        default:
            return;
    }
}

// The digest of a band of stored bytes: the sum, over its 8-byte words, of a bijective
// mix of the word keyed by its position, and the length.  Values never straddle a word (their
// sizes divide 8 and a band starts at a word), so a change of any one value always changes
// the digest, whatever its bits (NaNs included); a change of several values escapes it with a
// chance of about 2^-64.
uint64_t digest(const unsigned char *bytes, size_t n) {
    auto mix = [](uint64_t x, uint64_t position) {
        x ^= position * 0x9e3779b97f4a7c15ULL;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 29;
        return x;
    };
    uint64_t sum = 0;
    const size_t words = n / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w;
        std::memcpy(&w, bytes + i * 8, 8);
        sum += mix(w, i);
    }
    if (n % 8 != 0) {
        uint64_t w = 0;
        std::memcpy(&w, bytes + words * 8, n % 8);
        sum += mix(w, words);
    }
    return sum ^ mix(n, ~uint64_t{0});
}

// Attributes of a float product that describe its encoding; a packed copy takes these from
// the product table instead.
const std::set<std::string> kEncoding = {
    "_FillValue",   "missing_value", "valid_min",        "valid_max",      "valid_range",
    "scale_factor", "add_offset",    "scale_factor_err", "add_offset_err", "calibrated_nt"};

// The packers make the integer types of one or two bytes (the library's element sizes).
bool packedType(const std::string &t) {
    return t != "float" && t != "double" && t != "char" && elementSize(t) <= 2;
}

// The system's reason for the failure of a write to path: the errno the failing call left,
// else a full file system, else nothing.
std::string systemReason(int error, const std::string &path) {
    if (error != 0) return std::strerror(error);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) return std::strerror(ENOSPC);
    return "";
}

std::string withReason(std::string text, const std::string &reason) {
    if (!reason.empty() && text.find(reason) == std::string::npos) text += " (" + reason + ")";
    return text;
}

// The output's name of a group: the top group by the target format's naming (the product
// container, "Navigation Data" <-> "navigation_data"), groups inside it as they are.
std::string outputGroup(const std::string &path, int32_t from, int32_t to) {
    if (path.empty()) return path;
    const size_t slash = path.find('/');
    const std::string top = groupNameFor(path.substr(0, slash), from, to);
    return slash == std::string::npos ? top : top + path.substr(slash);
}

// The attributes a dataset's copy carries: its own, and on HDF4 outputs a "missing_value"
// equal to its "_FillValue" when it has one and no "missing_value" (GDAL's HDF4 driver takes
// the NoData value from "missing_value" only).
std::vector<Attribute> carriedAttributes(const Dataset &ds, int32_t to) {
    std::vector<Attribute> out = ds.attributes;
    const Attribute *fill = ds.attribute("_FillValue");
    if (to == FF_HDF4 && fill != nullptr && ds.attribute("missing_value") == nullptr) {
        Attribute m = *fill;
        m.name = "missing_value";
        out.push_back(std::move(m));
    }
    return out;
}

// The file being written: its handle, groups and dimensions.
class Writer {
  public:
    Writer(const std::string &path, int32_t format, int32_t deflate, const std::string &shownAs)
        : format_(format), path_(shownAs.empty() ? path : shownAs) {
        // Created first by the system, for its own reason of a refusal (a directory that
        // cannot be written, ...); the format library then writes it anew.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw Failure("cannot create " + path_ + " (" + path + "): " + std::strerror(errno));
        }
        ::close(fd);
        errno = 0;
        h_ = startDS(path.c_str(), format, ACCESS_CREATE, deflate);
        const int error = errno;
        if (h_.fid == -1) {
            throw Failure(
                withReason(libraryFailure("cannot create " + path_), systemReason(error, path)));
        }
        if (format == FF_HDF4 && deflate > 0 && kelmoraSetHDF4Deflate(h_, 1) != 0) {
            throw Failure(libraryFailure("cannot compress the datasets of " + path));
        }
    }
    ~Writer() {
        if (h_.fid != -1) {
            for (auto &g : groups_) closeGroupDS(g.second);
            endDS(h_);
        }
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void close() {
        for (auto &g : groups_) closeGroupDS(g.second);
        groups_.clear();
        errno = 0;
        const int32_t status = endDS(h_);
        const int error = errno;
        h_.fid = -1;
        if (status != 0) {
            throw Failure(withReason(libraryFailure("cannot complete " + path_ + " (status " +
                                                    std::to_string(status) + ")"),
                                     systemReason(error, path_)));
        }
    }

    const std::string &path() const { return path_; }

    // The handle of group path ("" the root, "a/b" nested), created with its parents.
    dsHandle group(const std::string &name) {
        if (name.empty()) return h_;
        const auto found = groups_.find(name);
        if (found != groups_.end()) return found->second;
        const size_t slash = name.rfind('/');
        const dsHandle g =
            slash == std::string::npos
                ? openGroupDS(h_, name.c_str())
                : openSubgroupDS(group(name.substr(0, slash)), name.substr(slash + 1).c_str());
        if (g.fid == -1) {
            throw Failure(libraryFailure("cannot create group " + name + " in " + path_));
        }
        groups_.emplace(name, g);
        return g;
    }

    // The name under which a dimension of this name, length and kind (unlimited or fixed) is
    // written (defined at the root for netCDF-4): blanks become underscores, as dataset
    // creation looks them up, and a name met with another length or kind takes the length
    // (with a "u" when unlimited) as a suffix.
    std::string dimension(const std::string &name, int32_t length, bool unlimited) {
        const std::pair<int32_t, bool> kind{length, unlimited};
        std::string base = name.empty() ? "dim" : name;
        std::replace(base.begin(), base.end(), ' ', '_');
        std::string out = base;
        for (;;) {
            const auto found = dims_.find(out);
            if (found == dims_.end()) break;
            if (found->second == kind) return out;
            out = base + "_" + std::to_string(length) + (unlimited ? "u" : "");
            if (dims_.count(out) != 0 && dims_[out] == kind) return out;
            if (dims_.count(out) != 0) throw Failure("cannot name dimension " + name);
        }
        if (out.size() > 79) throw Failure("dimension name " + name + " is too long");
        if (format_ == FF_NCDF4 && defineDimDS(h_, out.c_str(), unlimited ? 0 : length) != 0) {
            throw Failure(libraryFailure("cannot define dimension " + out + " in " + path_));
        }
        dims_.emplace(out, kind);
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
        static const unsigned char none[8] = {};
        const void *data = a.bytes.empty() ? none : a.bytes.data();
        errno = 0;
        if (setAttr(owner, a.name.c_str(), code, a.count, data) != 0) {
            const int error = errno;
            throw Failure(withReason(libraryFailure("cannot write attribute " + a.name + " of " +
                                                    where + " to " + path_),
                                     systemReason(error, path_)));
        }
    }

  private:
    int32_t format_;
    std::string path_;
    dsHandle h_{-1, -1, 0, 0};
    std::map<std::string, dsHandle> groups_;
    std::map<std::string, std::pair<int32_t, bool>> dims_;  // length, unlimited
};

// One dataset of the copy: where it comes from, where it goes and how.
struct Plan {
    const Dataset *source;
    std::string group;  // the output's group path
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
    for (const Attribute &y : b) {
        if (std::none_of(a.begin(), a.end(), [&](const Attribute &c) { return c.name == y.name; }))
            throw Failure("verification: " + where + " has another attribute, " + y.name);
    }
}

// What each dataset of src becomes; Failure for what the copy cannot carry.
std::vector<Plan> planCopy(const Granule &src, const CopyOptions &options, int32_t to) {
    if (!src.others.empty()) {
        std::string list = src.others.front();
        if (src.others.size() > 1) {
            list += " and " + std::to_string(src.others.size() - 1) + " more";
        }
        throw Failure(list + " cannot be carried: the library reads no such thing");
    }
    // netCDF-4 group attributes have no place in an HDF4 Vgroup through the library, nor
    // unlimited dimensions beyond the first in an SDS.
    if (to == FF_HDF4) {
        for (const Dataset &ds : src.datasets) {
            for (int32_t d = 1; d < ds.rank; ++d) {
                if (ds.unlimited[d] != 0) {
                    throw Failure("unlimited dimension " + ds.dimNames[d] + " of dataset " +
                                  ds.path() +
                                  " cannot be carried: only the first dimension of an HDF4 "
                                  "dataset can be unlimited");
                }
            }
        }
        for (const Group &g : src.groups) {
            if (!g.attributes.empty()) {
                throw Failure("attribute " + g.attributes.front().name + " of group " + g.name +
                              " cannot be carried: HDF4 groups hold no attributes");
            }
        }
    }
    if (to == FF_HDF4 && src.format() == FF_NCDF4) {
        for (const Group &g : src.groups) {
            const bool holds = std::any_of(src.datasets.begin(), src.datasets.end(), [&](auto &d) {
                return d.group == g.name || d.group.rfind(g.name + "/", 0) == 0;
            });
            if (!holds && g.name != productsName(src.format())) {
                throw Failure("group " + g.name +
                              " holds no dataset: an empty HDF4 group reads back as none");
            }
        }
    }
    std::vector<Plan> plans;
    std::map<std::string, std::string> names;  // HDF4 outputs: dataset names are file-wide
    // The record is the caller's to free (the texts inside belong to the catalogue).
    const std::unique_ptr<productInfo, decltype(&std::free)> record(
        options.pack ? allocateProductInfo() : nullptr, &std::free);
    productInfo *info = record.get();
    if (options.pack && info == nullptr) throw Failure(libraryFailure("no memory"));
    for (const Dataset &ds : src.datasets) {
        if (to == FF_HDF4) {
            const auto [it, fresh] = names.emplace(ds.name, ds.path());
            if (!fresh) {
                throw Failure("dataset " + ds.path() + " has the name of dataset " + it->second +
                              ": HDF4 dataset names are file-wide");
            }
        }
        Plan p;
        p.source = &ds;
        p.group = outputGroup(ds.group, src.format(), to);
        if (options.pack && ds.group == productsName(src.format()) && ds.type == "float") {
            if (findProductInfo(ds.name.c_str(), 0, info) == 0) {
                throw Failure(
                    libraryFailure("product " + ds.name + " is not in the product table"));
            }
            // The type name as the library matches it (whole, case-sensitively).
            const std::string type = info->dataType != nullptr ? info->dataType : "";
            if (typeCodeDS(FF_HDF4, type.c_str()) == -1 || type == "char") {
                throw Failure("product " + ds.name + ": the product table's type \"" + type +
                              "\" is not a storage type (byte, ubyte, short, ushort, int, uint, "
                              "float, double)");
            }
            if (type != "float" && type != "double" && !packedType(type)) {
                throw Failure("product " + ds.name + ": the product table's type " + type +
                              " is not one the packers make (byte, ubyte, short, ushort; float "
                              "or double keep the values)");
            }
            if (packedType(type)) {
                if (info->rank != ds.rank) {
                    throw Failure("product " + ds.name + " has rank " + std::to_string(ds.rank) +
                                  ", the product table says " + std::to_string(info->rank));
                }
                if (!std::isfinite(info->scaleFactor) || info->scaleFactor == 0 ||
                    !std::isfinite(static_cast<float>(info->scaleFactor)) ||
                    static_cast<float>(info->scaleFactor) == 0) {
                    throw Failure("product " + ds.name + ": the product table's scale factor " +
                                  std::to_string(info->scaleFactor) + " cannot pack values");
                }
                if (!std::isfinite(info->addOffset) ||
                    !std::isfinite(static_cast<float>(info->addOffset))) {
                    throw Failure("product " + ds.name + ": the product table's offset " +
                                  std::to_string(info->addOffset) + " is not finite");
                }
                p.packed = true;
                p.info = *info;
                const Attribute *fill = ds.attribute("_FillValue");
                if (fill == nullptr) fill = ds.attribute("missing_value");
                if (fill != nullptr && fill->type == "float" && fill->count >= 1) {
                    std::memcpy(&p.sourceFill, fill->bytes.data(), sizeof(float));
                    p.hasSourceFill = !std::isnan(p.sourceFill);
                }
            }
        }
        plans.push_back(p);
    }
    return plans;
}

// What the output must hold, taken while the input is read for the copy: the product list
// and, dataset by dataset (in the plans' order), the digest of each band of stored bytes.
struct Expected {
    ProductList products;
    std::vector<std::vector<uint64_t>> bands;
};

// The stored type of a dataset's copy.
std::string storedType(const Plan &p) { return p.packed ? p.info.dataType : p.source->type; }

// Band by band, the values of a dataset's copy as the output stores them, made from the
// source's bands: the source's own bytes, or for a packed product the packers' codes (on
// netCDF-4 outputs as writeDS stores them, through the output's "_FillValue", fill).  Each
// band is given to the caller (row, rows, the bytes to write and their count) and its
// digest, of what the output holds, kept in bands.
class BandSource {
  public:
    BandSource(Granule &src, const Plan &p, int32_t format, const Attribute *fill)
        : src_(src), p_(p), format_(format), fill_(fill) {
        const Dataset &s = *p.source;
        rows_ = rowsPerSlab(s);
        buffer_.resize(slabElements(s, rows_) * elementSize(s.type));
    }

    // Reads the band at row and returns what the output stores for it (count values).
    const void *band(int32_t row, int32_t rows, size_t &count) {
        const Dataset &s = *p_.source;
        count = slabElements(s, rows);
        src_.read(s, row, rows, buffer_.data());
        if (!p_.packed) {
            stored_ = buffer_.data();
            return buffer_.data();
        }
        prepare(p_, buffer_, count);
        const void *packed = scale_sds(reinterpret_cast<float *>(buffer_.data()), &p_.info,
                                       static_cast<int32_t>(count));
        if (packed == nullptr) throw Failure(libraryFailure("cannot pack " + s.path()));
        if (format_ != FF_NCDF4 || fill_ == nullptr) {
            stored_ = static_cast<const unsigned char *>(packed);
            return packed;
        }
        const size_t bytes = count * elementSize(storedType(p_));
        codes_.assign(static_cast<const unsigned char *>(packed),
                      static_cast<const unsigned char *>(packed) + bytes);
        asWriteDSStores(storedType(p_), codes_.data(), count, fill_);
        stored_ = codes_.data();
        return packed;
    }

    // The digest of what the output holds for the last band.
    uint64_t digestOfBand(size_t count) const {
        return digest(stored_, count * elementSize(storedType(p_)));
    }

    int32_t rows() const { return rows_; }

  private:
    Granule &src_;
    const Plan &p_;
    int32_t format_;
    const Attribute *fill_;
    int32_t rows_ = 1;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> codes_;
    const unsigned char *stored_ = nullptr;
};

int32_t totalRows(const Dataset &ds) { return ds.rank > 0 ? ds.dims[0] : 1; }

// The output, read back once, against what the copy took from the input: the product list,
// every attribute of the file, of each group and of each unpacked dataset, every group, the
// dataset count, each dataset's type and shape, and the digest of each band of its values.
void verify(const Granule &src, Granule &dst, const std::vector<Plan> &plans, int32_t format,
            const Expected &expected) {
    if (dst.format() != format) throw Failure("verification: the output has the wrong format");
    if (expected.products != listProducts(dst.path(), dst.format())) {
        throw Failure("verification: the product lists differ");
    }
    compareAttributes(src.globals, dst.globals, "the file");
    for (const Group &g : src.groups) {
        const std::string name = outputGroup(g.name, src.format(), format);
        const auto h = std::find_if(dst.groups.begin(), dst.groups.end(),
                                    [&](const Group &x) { return x.name == name; });
        if (h == dst.groups.end()) throw Failure("verification: group " + g.name + " is missing");
        compareAttributes(g.attributes, h->attributes, "group " + g.name);
    }
    if (dst.groups.size() != src.groups.size()) {
        throw Failure("verification: the output holds " + std::to_string(dst.groups.size()) +
                      " groups, the input " + std::to_string(src.groups.size()));
    }
    if (dst.datasets.size() != src.datasets.size()) {
        throw Failure("verification: the output holds " + std::to_string(dst.datasets.size()) +
                      " datasets, the input " + std::to_string(src.datasets.size()));
    }
    for (size_t i = 0; i < plans.size(); ++i) {
        const Plan &p = plans[i];
        const Dataset &s = *p.source;
        const Dataset *d = dst.dataset(p.group, s.name);
        if (d == nullptr) throw Failure("verification: dataset " + s.path() + " is missing");
        const std::string type = storedType(p);
        if (d->type != type || d->rank != s.rank || d->dims != s.dims ||
            d->unlimited != s.unlimited) {
            throw Failure("verification: dataset " + s.path() + " has another type or shape");
        }
        if (!p.packed) {
            compareAttributes(carriedAttributes(s, format), d->attributes, "dataset " + s.path());
        }
        if (s.elements() == 0) continue;
        const int32_t rows = rowsPerSlab(s);
        std::vector<unsigned char> out(slabElements(s, rows) * elementSize(type));
        const int32_t total = totalRows(s);
        size_t band = 0;
        for (int32_t r = 0; r < total; r += rows, ++band) {
            const int32_t n = std::min(rows, total - r);
            const size_t count = slabElements(s, n);
            dst.read(*d, r, n, out.data());
            // Bit for bit: a NaN equals only a NaN of the same bits.
            if (band >= expected.bands[i].size() ||
                digest(out.data(), count * elementSize(type)) != expected.bands[i][band]) {
                throw Failure("verification: values of " + s.path() + " differ from row " +
                              std::to_string(r));
            }
        }
    }
}

// The format a copy of src is written in; Failure for a file that is no Level-2 granule.
int32_t targetFormat(const Granule &src, const CopyOptions &options) {
    if (src.products() == nullptr) {
        throw Failure(std::string("not a Level-2 file (no \"") + productsName(src.format()) +
                      "\" group)");
    }
    return options.to == -1 ? src.format() : options.to;
}

}  // namespace

void copyGranule(const std::string &input, const std::string &output, const CopyOptions &options) {
    Granule src(input);
    const int32_t to = targetFormat(src, options);
    const std::vector<Plan> plans = planCopy(src, options, to);
    Expected expected;
    if (options.verify) {
        expected.products = listProducts(src.path(), src.format());
        expected.bands.resize(plans.size());
    }
    {
        Writer out(output, to, options.deflate, options.shownAs);
        const std::string &shown = out.path();
        for (const Attribute &a : src.globals) out.put(out.fileOwner(), a, "the file");
        for (const Group &g : src.groups) {
            const dsHandle gh = out.group(outputGroup(g.name, src.format(), to));
            dsHandle owner = gh;
            owner.sid = -1;
            for (const Attribute &a : g.attributes) out.put(owner, a, "group " + g.name);
        }
        // Every dataset defined with its attributes first, then the values written.  The
        // "_FillValue" that the product table gives a packed product, through which writeDS
        // stores its codes.
        std::vector<std::optional<Attribute>> fills(plans.size());
        for (size_t i = 0; i < plans.size(); ++i) {
            const Plan &p = plans[i];
            const Dataset &ds = *p.source;
            const dsHandle gh = out.group(p.group);
            int32_t sizes[3] = {0, 0, 0};
            char dimNames[3][80] = {};
            for (int32_t d = 0; d < ds.rank; ++d) {
                // A first dimension of length 0 is created unlimited (HDF4; netCDF-4 finds
                // the dimension defined just before by name).
                sizes[d] = ds.unlimited[d] != 0 && d == 0 ? 0 : ds.dims[d];
                const std::string n =
                    out.dimension(ds.dimNames[d], ds.dims[d], ds.unlimited[d] != 0);
                std::memcpy(dimNames[d], n.c_str(), n.size() + 1);
            }
            if (p.packed) {
                if (createDS(gh, 0, ds.name.c_str(), sizes, dimNames) != 0) {
                    throw Failure(
                        libraryFailure("cannot create product " + ds.path() + " in " + shown));
                }
            } else {
                const int32_t code = typeCodeDS(to, ds.type.c_str());
                if (code == -1 ||
                    defineDS(gh, ds.name.c_str(), code, ds.rank, sizes, dimNames) != 0) {
                    throw Failure(
                        libraryFailure("cannot define dataset " + ds.path() + " in " + shown));
                }
            }
            dsHandle owner = gh;
            owner.sid = selectDS(gh, ds.name.c_str());
            if (owner.sid == -1) throw Failure(libraryFailure("cannot select " + ds.path()));
            std::set<std::string> present;
            if (p.packed) {
                for (const Attribute &a :
                     readAttributes(datasetAttrsDS(gh, owner.sid), to, "dataset " + ds.path())) {
                    present.insert(a.name);
                    if (a.name == "_FillValue") fills[i] = a;
                }
            }
            for (const Attribute &a : p.packed ? ds.attributes : carriedAttributes(ds, to)) {
                if (p.packed && (kEncoding.count(a.name) != 0 || present.count(a.name) != 0)) {
                    continue;
                }
                out.put(owner, a, "dataset " + ds.path());
            }
            if (to == FF_HDF4) endaccessDS(owner);
        }
        for (size_t i = 0; i < plans.size(); ++i) {
            const Plan &p = plans[i];
            const Dataset &ds = *p.source;
            if (ds.elements() == 0) continue;
            const dsHandle gh = out.group(p.group);
            BandSource bands(src, p, to, fills[i] ? &*fills[i] : nullptr);
            const int32_t rows = bands.rows();
            const int32_t total = totalRows(ds);
            for (int32_t r = 0; r < total; r += rows) {
                const int32_t n = std::min(rows, total - r);
                size_t count = 0;
                const void *data = bands.band(r, n, count);
                if (options.verify) expected.bands[i].push_back(bands.digestOfBand(count));
                // Packed codes through writeDS (the packers' markers become the product's
                // fill value); every other value stored as it is.
                auto store = p.packed ? writeDS : writeRawDS;
                errno = 0;
                if (store(gh, ds.name.c_str(), data, ds.rank > 0 ? r : 0, 0, 0, ds.rank > 0 ? n : 0,
                          slabCount(ds, 1), slabCount(ds, 2)) != 0) {
                    const int error = errno;
                    throw Failure(
                        withReason(libraryFailure("cannot write " + ds.path() + " to " + shown),
                                   systemReason(error, output)));
                }
            }
        }
        out.close();
    }
    if (!options.verify) return;
    if (options.beforeCheck) options.beforeCheck(output);
    Granule dst(output);
    verify(src, dst, plans, to, expected);
}

void checkComplete(const std::string &input, const std::string &output,
                   const CopyOptions &options) {
    Granule src(input);
    const int32_t to = targetFormat(src, options);
    const std::vector<Plan> plans = planCopy(src, options, to);
    Granule dst(output);
    // What a copy would store, from the input read once (packed codes through the output's
    // own "_FillValue"), then the output read once against it.
    Expected expected;
    expected.products = listProducts(src.path(), src.format());
    expected.bands.resize(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) {
        const Plan &p = plans[i];
        const Dataset &ds = *p.source;
        if (ds.elements() == 0) continue;
        const Dataset *d = dst.dataset(p.group, ds.name);
        BandSource bands(src, p, to, d != nullptr ? d->attribute("_FillValue") : nullptr);
        const int32_t total = totalRows(ds);
        for (int32_t r = 0; r < total; r += bands.rows()) {
            const int32_t n = std::min(bands.rows(), total - r);
            size_t count = 0;
            bands.band(r, n, count);
            expected.bands[i].push_back(bands.digestOfBand(count));
        }
    }
    verify(src, dst, plans, to, expected);
}

}  // namespace kelmora_tool
