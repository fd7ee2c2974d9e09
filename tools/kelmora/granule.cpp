// The granule as the command sees it: its structure read through the library's enumeration
// calls (groups, datasets, attributes, what it cannot read), its values read by bands, the
// product list, and the names of groups in each format.
#include "granule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace kelmora_tool {

// The child runs the library in its error-return mode, so that no call ends it: a failure's
// reason is the library's last error.
std::string libraryFailure(const std::string &what) {
    // The text is the library's last error at this moment, so call this directly after the failed
    // call, before another library call can change it.
    std::string text = kelmoraLastError();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? what : what + ": " + text;
}

namespace {

// In a child, every message of the library goes to its standard error (the parent keeps it
// for the reason of a failure that the call's own status does not explain).
void toStandardError(int32_t, const char *text, void *) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

// Code below tells a failure from the end of a list by status and last error, which works only if
// the library returns from errors. Call this before a Granule is built.
void returnErrors() {
    kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
    kelmoraSetMessageHandler(toStandardError, nullptr);
}

// Type names are looked up in the HDF4 table whatever the file's format, so a name must be known
// there to have a size. Throwing on an unknown one keeps a zero or negative size out of the buffer
// computations.
size_t elementSize(const std::string &t) {
    const int32_t size = typeSizeDS(FF_HDF4, typeCodeDS(FF_HDF4, t.c_str()));
    if (size < 1) throw Failure("unknown storage type " + t);
    return static_cast<size_t>(size);
}

// The text ends at the first NUL or at the end of bytes, since a stored character attribute need
// not be terminated.
std::string Attribute::text() const {
    const auto *begin = reinterpret_cast<const char *>(bytes.data());
    return std::string(begin, strnlen(begin, bytes.size()));
}

std::string Dataset::path() const { return group.empty() ? name : group + "/" + name; }

const Attribute *Dataset::attribute(const std::string &n) const {
    for (const Attribute &a : attributes) {
        if (a.name == n) return &a;
    }
    return nullptr;
}

// The product starts at 1, so a scalar (rank 0) has one element, while a dimension of length 0
// gives none.
size_t Dataset::elements() const {
    size_t n = 1;
    for (int32_t d = 0; d < rank; ++d) n *= static_cast<size_t>(dims[d]);
    return n;
}

// Walks the indices until the library gives no further name. h may stand for the file, a group or
// a dataset; where only serves the messages.
std::vector<Attribute> readAttributes(dsHandle h, int32_t format, const std::string &where) {
    std::vector<Attribute> out;
    char name[KELMORA_MAX_NAME];
    for (int32_t i = 0;; ++i) {
        if (attrNameDS(h, i, name, sizeof name) != 0) {
            // A nonzero status ends the list both normally and on failure; only a last error text
            // tells the two apart. The other listing loops in this file use the same test.
            if (kelmoraLastError()[0] != '\0') {
                throw Failure(libraryFailure("cannot list the attributes of " + where));
            }
            break;
        }
        Attribute a;
        a.name = name;
        int32_t type = 0;
        if (infoAttr(h, name, &type, &a.count) != 0) {
            throw Failure(libraryFailure("cannot inquire attribute " + a.name + " of " + where));
        }
        const char *typeName = typeNameDS(format, type);
        // No name for the type means that the library has no plain element type for it. Only a
        // single netCDF-4 string is rescued from this case.
        if (typeName == nullptr) {
            // A string attribute of netCDF-4 of one string is kept as its text; one of several
            // strings cannot be carried.
            std::unique_ptr<char, decltype(&std::free)> s(
                format == FF_NCDF4 && type == kNcString ? readAttrStr(h, name) : nullptr,
                &std::free);
            if (!s || a.count != 1) {
                throw Failure("attribute " + a.name + " of " + where + " has a type (" +
                              std::to_string(type) +
                              (type == kNcString ? ", " + std::to_string(a.count) + " strings"
                                                 : std::string()) +
                              ") the copy cannot carry");
            }
            a.type = "char";
            a.fromString = true;
            // count changes meaning here, from the number of strings to the number of characters.
            // A string "m/s" becomes type char with count 3 and no terminating NUL, and fromString
            // records where it came from.
            a.count = static_cast<int32_t>(std::strlen(s.get()));
            a.bytes.assign(s.get(), s.get() + a.count);
        } else {
            a.type = typeName;
            // The buffer has eight spare bytes during the read, and the resize below trims it to
            // exactly count times the element size. An empty attribute skips the read and ends
            // with no bytes.
            a.bytes.assign(static_cast<size_t>(a.count) * elementSize(a.type) + 8, 0);
            if (a.count > 0 && readAttr(h, name, a.bytes.data()) != 0) {
                throw Failure(libraryFailure("cannot read attribute " + a.name + " of " + where));
            }
            a.bytes.resize(static_cast<size_t>(a.count) * elementSize(a.type));
        }
        out.push_back(std::move(a));
    }
    return out;
}

ProductList listProducts(const std::string &path, int32_t format) {
    ProductList out;
    char *list = nullptr;
    int32_t flagsType = -1;
    if (getProdlist(path.c_str(), &list, &flagsType) != 0) {
        throw Failure(libraryFailure("cannot list the products"));
    }
    // The list is owned from here on, so it is freed even if building the names throws.
    std::unique_ptr<char, decltype(&std::free)> owned(list, &std::free);
    const std::string text = list != nullptr ? list : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        // Empty entries are dropped: "a,,b" gives the two names a and b, and an empty list gives
        // none.
        if (end > pos) out.names.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // The initial -1 surviving the call means no flags type was reported, and flagsType then stays
    // as constructed. A type without a name is kept as its number.
    if (flagsType != -1) {
        const char *name = typeNameDS(format, flagsType);
        out.flagsType = name != nullptr ? name : std::to_string(flagsType);
    }
    return out;
}

std::string productsName(int32_t format) {
    return format == FF_HDF4 ? KELMORA_PRODUCTS_HDF4 : KELMORA_PRODUCTS_NCDF4;
}

std::string groupNameFor(const std::string &name, int32_t from, int32_t to) {
    if (from == to) return name;
    // The product container is mapped by its fixed names before the general spelling rule is
    // applied, because load and products find it by exactly productsName.
    if (name == productsName(from)) return productsName(to);
    std::string out = name;
    if (to == FF_NCDF4) {
        // "Navigation Data" becomes "navigation_data".
        for (char &c : out) {
            c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    } else {
        // And back: every word capitalised, underscores as blanks.
        bool start = true;
        // start is set after a blank or a hyphen, so "scan-line_data" becomes "Scan-Line Data".
        // Capitals inside a word do not return: "QA Flags" goes to "qa_flags" and back to "Qa
        // Flags".
        for (char &c : out) {
            if (c == '_') c = ' ';
            if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            start = c == ' ' || c == '-';
        }
    }
    return out;
}

// Gives the number of rows for one call of read. A line of 1354 four-byte values takes 5416 bytes,
// so 4194304 / 5416 allows 774 rows, or fewer if the dataset is shorter. The result is at least 1,
// even when a single row exceeds the budget or the first dimension is 0.
int32_t rowsPerSlab(const Dataset &ds) {
    if (ds.rank == 0) return 1;
    size_t row = elementSize(ds.type);
    for (int32_t d = 1; d < ds.rank; ++d) row *= static_cast<size_t>(ds.dims[d]);
    // Bands of lines of a few megabytes: the copy's memory does not grow with the granule.
    const size_t budget = size_t{4} << 20;
    const size_t rows = std::max<size_t>(1, budget / std::max<size_t>(row, 1));
    return static_cast<int32_t>(
        std::min<size_t>(rows, static_cast<size_t>(std::max(ds.dims[0], 1))));
}

Granule::Granule(const std::string &path) : path_(path) {
    // The destructor does not run for an object whose constructor threw, so handles opened by a
    // load that failed midway are closed here.
    try {
        load();
    } catch (...) {
        close();
        throw;
    }
}

// Groups are closed before the file they belong to. Clearing open_ and setting fid to -1 makes a
// second call harmless.
void Granule::close() {
    for (auto &entry : open_) closeGroupDS(entry.second);
    open_.clear();
    if (handle_.fid != -1) endDS(handle_);
    handle_.fid = -1;
}

void Granule::load() {
    const std::string &path = path_;
    struct stat st {};
    // These checks come before openDS so that a missing file, a directory or a denied access is
    // reported with the system's reason and not as an unknown format.
    if (stat(path.c_str(), &st) != 0) throw Failure(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Failure("not a regular file");
    if (access(path.c_str(), R_OK) != 0) throw Failure(std::strerror(errno));
    handle_ = openDS(path.c_str());
    if (handle_.fid == -1) {
        throw Failure(libraryFailure("neither an HDF4 nor a netCDF-4 file that can be opened"));
    }
    const int32_t fmt = handle_.fftype;
    globals = readAttributes(handle_, fmt, "the file");
    {
        char text[3 * KELMORA_MAX_NAME];
        // Content reported here is only recorded in others; load does not reject the file for it.
        for (int32_t i = 0; otherContentDS(handle_, i, text, sizeof text) == 0; ++i) {
            others.emplace_back(text);
        }
        if (kelmoraLastError()[0] != '\0') {
            throw Failure(libraryFailure("cannot list what " + path + " holds"));
        }
    }

    // This one buffer is shared by the loops below and by listDatasets, so a name must be copied
    // out before the next listing call.
    char name[KELMORA_MAX_NAME];
    auto listDatasets = [&](dsHandle h) {
        std::vector<std::string> names;
        for (int32_t i = 0; datasetNameDS(h, i, name, sizeof name) == 0; ++i) {
            names.emplace_back(name);
        }
        if (kelmoraLastError()[0] != '\0') throw Failure(libraryFailure("cannot list datasets"));
        return names;
    };
    // Every group, nested ones by their paths ("a/b"), parents before their children.
    std::vector<std::string> groupPaths;
    // pending is a stack worked from its back. Reversing the top level here, and pushing children
    // in reverse below, keeps the file's order: groups a and b with a/c inside a are visited as a,
    // a/c, b.
    std::vector<std::string> pending;
    for (int32_t i = 0; groupNameDS(handle_, i, name, sizeof name) == 0; ++i) {
        pending.emplace_back(name);
    }
    if (kelmoraLastError()[0] != '\0') throw Failure(libraryFailure("cannot list the groups"));
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        const std::string g = pending.back();
        pending.pop_back();
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so leaf is the whole name. An
        // empty name, or one ending in a slash, leaves an empty leaf and is refused.
        const std::string leaf = g.substr(g.rfind('/') + 1);
        if (leaf.empty() || leaf.find('/') != std::string::npos) {
            throw Failure("group \"" + g + "\" has a name that cannot be a path");
        }
        groupPaths.push_back(g);
        const dsHandle gh = groupHandle(g);
        std::vector<std::string> children;
        for (int32_t i = 0; subgroupNameDS(gh, i, name, sizeof name) == 0; ++i) {
            // A slash inside a child's own name would be indistinguishable from nesting once the
            // path is joined, and groupHandle would split it in the wrong place.
            if (std::string(name).find('/') != std::string::npos || name[0] == '\0') {
                throw Failure("group \"" + std::string(name) + "\" in group " + g +
                              " has a name with a slash, which cannot be copied");
            }
            children.push_back(g + "/" + name);
        }
        if (kelmoraLastError()[0] != '\0') {
            throw Failure(libraryFailure("cannot list the groups of " + g));
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> members;
    // Filled only for HDF4, where it serves two purposes: finding a dataset that sits in two
    // groups, and removing grouped datasets from the root list further down.
    std::map<std::string, std::string> grouped;  // HDF4: dataset -> its group
    for (const std::string &g : groupPaths) {
        std::vector<std::string> names = listDatasets(groupHandle(g));
        if (fmt == FF_HDF4) {
            for (const std::string &n : names) {
                // emplace leaves an existing entry alone, so when fresh is false it->second still
                // names the first group for the message.
                const auto [it, fresh] = grouped.emplace(n, g);
                if (!fresh) {
                    throw Failure("dataset " + n + " is in two groups (" + it->second + " and " +
                                  g + "), which a copy cannot keep");
                }
            }
        }
        members.emplace_back(g, std::move(names));
    }
    if (fmt == FF_HDF4) {
        // The SD interface keeps Vgroups of its own: a group is kept when it, or a group
        // inside it, holds datasets (an empty product container still makes a Level-2 file).
        std::set<std::string> kept;
        for (const auto &[g, names] : members) {
            if (names.empty() && g != productsName(fmt)) continue;
            // Each ancestor is kept along with the group: "a/b/c" holding a dataset adds "a",
            // "a/b" and then "a/b/c". Without this, a parent with no datasets of its own would be
            // dropped and its child left without it.
            for (size_t slash = g.find('/'); slash != std::string::npos;
                 slash = g.find('/', slash + 1)) {
                kept.insert(g.substr(0, slash));
            }
            kept.insert(g);
        }
        std::erase_if(members, [&](const auto &m) { return kept.count(m.first) == 0; });
    }
    std::vector<std::string> root = listDatasets(handle_);
    {
        std::set<std::string> seen;
        for (const std::string &n : root) {
            // This runs before grouped names are taken out of root, so it also catches a root
            // dataset that shares its name with one in a group. Access is by name, and the second
            // would be read as the first.
            if (!seen.insert(n).second) {
                throw Failure("two datasets are named " + n +
                              "; the library reaches only the first of them");
            }
        }
    }
    // In HDF4 the file's own list also names the datasets that belong to groups, and they would
    // otherwise be described twice. For netCDF-4 grouped is empty and nothing is removed.
    std::erase_if(root, [&](const std::string &n) { return grouped.count(n) != 0; });

    // Appends one dataset to datasets and returns its index. Groups store indices because pointers
    // into the vector would break as it grows.
    auto describe = [&](const std::string &group, const std::string &n) {
        const dsHandle gh = groupHandle(group);
        const std::string where = group.empty() ? n : group + "/" + n;
        Dataset ds;
        ds.name = n;
        ds.group = group;
        if (getRankDS(gh, n.c_str(), &ds.rank) != 0) {
            throw Failure(libraryFailure("cannot read the rank of " + where));
        }
        // The dimension arrays here and in read have three places, so the rank is checked before a
        // call fills them.
        if (ds.rank < 0 || ds.rank > 3) {
            throw Failure("dataset " + where + " has rank " + std::to_string(ds.rank) +
                          "; up to 3 dimensions are handled");
        }
        int32_t type = 0;
        if (getTypeDS(gh, n.c_str(), &type) != 0) {
            throw Failure(libraryFailure("cannot read the type of " + where));
        }
        const char *typeName = typeNameDS(fmt, type);
        if (typeName == nullptr) {
            throw Failure("dataset " + where + " has a type (" + std::to_string(type) +
                          ") the library does not handle");
        }
        ds.type = typeName;
        // A scalar has no dimensions to ask for, so its dims, dimNames and unlimited stay as
        // constructed.
        if (ds.rank > 0) {
            if (getDimsDS(gh, n.c_str(), ds.dims.data()) != 0) {
                throw Failure(libraryFailure("cannot read the dimensions of " + where));
            }
            char dimNames[3][80] = {};
            if (getDimNamesDS(gh, n.c_str(), dimNames) != 0) {
                throw Failure(libraryFailure("cannot read the dimension names of " + where));
            }
            // A name may fill its 80 characters without a NUL, so its length is bounded by
            // strnlen.
            for (int32_t d = 0; d < ds.rank; ++d)
                ds.dimNames[d] = std::string(dimNames[d], strnlen(dimNames[d], 80));
            if (getUnlimitedDS(gh, n.c_str(), ds.unlimited.data()) != 0) {
                throw Failure(libraryFailure("cannot tell the unlimited dimensions of " + where));
            }
        }
        const int32_t sid = selectDS(gh, n.c_str());
        if (sid == -1) throw Failure(libraryFailure("cannot select " + where));
        const dsHandle a = datasetAttrsDS(gh, sid);
        try {
            ds.attributes = readAttributes(a, fmt, "dataset " + where);
        } catch (...) {
            // In HDF4 the selected dataset holds an access identifier that must be ended on the
            // failing path as well as on the normal one.
            if (fmt == FF_HDF4) endaccessDS(a);
            throw;
        }
        if (fmt == FF_HDF4) endaccessDS(a);
        datasets.push_back(std::move(ds));
        return datasets.size() - 1;
    };
    // Root datasets come first, then each group's in the order of members, so a group's indices
    // are consecutive and follow the root's.
    for (const std::string &n : root) describe("", n);
    for (auto &[g, names] : members) {
        Group group;
        group.name = g;
        // Group attributes are read only for netCDF-4; a group of an HDF4 file keeps an empty
        // list.
        if (fmt == FF_NCDF4) group.attributes = readAttributes(groupHandle(g), fmt, "group " + g);
        for (const std::string &n : names) group.datasets.push_back(describe(g, n));
        groups.push_back(std::move(group));
    }
}

Granule::~Granule() { close(); }

const char *Granule::formatName() const { return format() == FF_HDF4 ? "HDF4" : "netCDF-4"; }

// Returns null when the file has no product container, so a caller must test the result. The
// pointer refers to an element of groups and lives as long as this object.
const Group *Granule::products() const {
    for (const Group &g : groups) {
        if (g.name == productsName(format())) return &g;
    }
    return nullptr;
}

// Both parts must match exactly. A root dataset is found with an empty group, and null means there
// is no such dataset.
const Dataset *Granule::dataset(const std::string &group, const std::string &name) const {
    for (const Dataset &d : datasets) {
        if (d.group == group && d.name == name) return &d;
    }
    return nullptr;
}

// Opens a group on first use and keeps its handle in open_, which close releases; callers must not
// close it. A nested path opens its parents first: "a/b" asks for "a" through this same function,
// then opens "b" inside it. The empty path is the file itself.
dsHandle Granule::groupHandle(const std::string &group) {
    if (group.empty()) return handle_;
    for (auto &entry : open_) {
        if (entry.first == group) return entry.second;
    }
    const size_t slash = group.rfind('/');
    const dsHandle g =
        slash == std::string::npos
            ? openGroupDS(handle_, group.c_str())
            : openSubgroupDS(groupHandle(group.substr(0, slash)), group.substr(slash + 1).c_str());
    if (g.fid == -1) throw Failure(libraryFailure("cannot open group " + group));
    open_.emplace_back(group, g);
    return g;
}

// Reads rows lines from row on, with the other dimensions in full. data must have room for rows
// times the other dimensions times the element size. The range is not checked here; rowsPerSlab
// gives a suitable band, and the last band must be cut to the lines left. For a scalar row and
// rows are ignored.
void Granule::read(const Dataset &ds, int32_t row, int32_t rows, void *data) {
    int32_t start[3] = {0, 0, 0};
    int32_t count[3] = {0, 0, 0};
    if (ds.rank > 0) {
        start[0] = row;
        count[0] = rows;
        for (int32_t d = 1; d < ds.rank; ++d) count[d] = ds.dims[d];
    }
    if (readDS(groupHandle(ds.group), ds.name.c_str(), start, nullptr, count, data) != 0) {
        throw Failure(libraryFailure("cannot read " + ds.path() + " of " + path_));
    }
}

}  // namespace kelmora_tool
