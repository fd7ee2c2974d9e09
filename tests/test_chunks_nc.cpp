// netCDF-4 writes through the chunk engine: files written with 0 (the direct path), 1 and
// several threads hold the same values and attributes, for every storage type, with and
// without "_FillValue", rank 1 to 3, partial edge chunks, lines out of order or written twice,
// interleaved variables, a variable in a group, writes the engine leaves to netCDF, and reads
// of lines still pending; failures while chunks are pending; the lookup cache's validation.
#include <dirent.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace {

using kmtest::ChildResult;
using kmtest::runInChild;
using kmtest::TempDir;
using Bytes = std::vector<unsigned char>;

// ASSERT_EQ returns from the enclosing function on failure, so this macro works only where the
// return type is void. Helpers that return a value use EXPECT_EQ instead. The call's source text
// is added to the failure message.
#define NCOK(call) ASSERT_EQ((call), NC_NOERR) << #call

// Restores the thread setting a test changed.
struct ThreadSetting {
    // kelmoraSetThreads returns the setting it replaces, which is what the destructor puts back.
    // Objects of this type can therefore be nested: the inner one returns to the outer one's
    // number, and the outer one to the number before both.
    explicit ThreadSetting(int32_t n) : previous(kelmoraSetThreads(n)) {}
    ~ThreadSetting() { kelmoraSetThreads(previous); }
    int32_t previous;
};

// Built-in types can be queried without an open file, which is why NC_GLOBAL can take the place of
// a file id. The size stays 0 if the query fails.
size_t sizeOf(nc_type type) {
    size_t size = 0;
    nc_inq_type(NC_GLOBAL, type, nullptr, &size);
    return size;
}

// The suite's marker of each type, as writeDS replaces it.
Bytes marker(nc_type type) {
    // Copies a value's bytes in the machine's own order. The length of the result follows from the
    // argument's type, so each case below must cast to exactly the type netCDF stores: a plain
    // -128 would give four bytes instead of one.
    auto of = [](auto v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    switch (type) {
        case NC_BYTE:
        case NC_CHAR:
            return of(static_cast<signed char>(-128));
        case NC_SHORT:
            return of(static_cast<short>(-32767));
        case NC_INT:
            return of(-32767);
        case NC_FLOAT:
            return of(-32767.0f);
        case NC_DOUBLE:
            return of(-32767.0);
        case NC_UBYTE:
            return of(static_cast<unsigned char>(255));
        case NC_USHORT:
            return of(static_cast<unsigned short>(65535));
        // The default stands for NC_UINT, the one remaining type the scenario uses. Its marker is
        // 65535 in four bytes, the same number as for NC_USHORT but wider.
        default:
            return of(65535u);
    }
}

// Value i of a variable's scene: a smooth ramp with some noise, every seventh a marker;
// seed tells writes of the same place apart.
Bytes sceneValue(nc_type type, size_t i, unsigned seed) {
    // Indices 3, 10, 17 and so on hold the marker whatever the seed, so writes with different
    // seeds agree at these places.
    if (i % 7 == 3) {
        return marker(type);
    }
    // The result lies between 0 and 99. For index 0 and seed 1 it is 101 % 97 = 4, plus 3 because
    // 0 is a multiple of 5, hence 7. The bound keeps the casts below in range and away from the
    // markers: the largest unsigned short is 99 * 600 = 59400, and the shorts run from -14000 to
    // 15700.
    const unsigned v = (static_cast<unsigned>(i) * 13u + seed * 101u) % 97u + (i % 5 == 0 ? 3 : 0);
    auto of = [](auto x) {
        Bytes b(sizeof x);
        std::memcpy(b.data(), &x, sizeof x);
        return b;
    };
    switch (type) {
        case NC_BYTE:
            return of(static_cast<signed char>(v));
        case NC_CHAR:
            return of(static_cast<char>('a' + v % 26));
        case NC_SHORT:
            return of(static_cast<short>(v * 300 - 14000));
        case NC_INT:
            return of(static_cast<int>(v * 70000) - 3000000);
        case NC_FLOAT:
            return of(static_cast<float>(v) * 0.25f - 7.0f);
        case NC_DOUBLE:
            return of(static_cast<double>(v) * 0.125 + 1e-9 * i);
        case NC_UBYTE:
            return of(static_cast<unsigned char>(v + 100));
        case NC_USHORT:
            return of(static_cast<unsigned short>(v * 600));
        default:
            return of(static_cast<unsigned>(v * 50000));
    }
}

// One variable of the scenario file.
struct VarSpec {
    std::string name;
    nc_type type;
    bool fill;
    int rank;
    size_t dims[3];
    size_t chunk[3];
    int level;  // 0: not deflated
    bool shuffle;
    bool inGroup;
    bool nonCoordName;  // named like one of its dimensions, without being its coordinate

    // The number of values in one step of the first dimension, which these tests call a line. For
    // dims of 41, 6 and 7 it is 42; for rank 1 the loop does not run and a line is a single value.
    size_t lineElems() const {
        size_t n = 1;
        for (int d = 1; d < rank; ++d) {
            n *= dims[d];
        }
        return n;
    }
    size_t elems() const { return dims[0] * lineElems(); }
};

// Every storage type with and without "_FillValue"; ranks 1 to 3 with partial edge chunks
// and bands of several chunks; shuffle on and off; levels 1 and 5; a variable that is not
// deflated; one in a group; one stored under netCDF's non-coordinate name.
std::vector<VarSpec> scenarioVars() {
    const nc_type types[] = {NC_BYTE,   NC_CHAR,  NC_SHORT,  NC_INT, NC_FLOAT,
                             NC_DOUBLE, NC_UBYTE, NC_USHORT, NC_UINT};
    std::vector<VarSpec> vars;
    // The counter drives all the variations. Its remainders by 2, 3, 4 and 5 choose level, rank,
    // chunk width and shuffle, so the combinations differ from variable to variable. Since
    // writeScenario also picks its write pattern from a variable's index, inserting one in the
    // middle changes how all later ones are written.
    int k = 0;
    for (nc_type t : types) {
        for (bool fill : {true, false}) {
            VarSpec v{};
            v.name = "v" + std::to_string(k);
            v.type = t;
            v.fill = fill;
            v.rank = 1 + k % 3;
            v.level = k % 2 == 0 ? 5 : 1;
            v.shuffle = k % 5 != 4;
            if (v.rank == 1) {
                // 1000 lines in chunks of 96 make ten full chunks and a last one with 40 lines in
                // use.
                v.dims[0] = 1000, v.chunk[0] = 96;
            } else if (v.rank == 2) {
                v.dims[0] = 150, v.dims[1] = 37;
                // A width of 16 splits 37 columns into three chunks per band, the last with 5
                // columns in use. A width of 37 makes each band a single chunk. In the first
                // dimension, 150 lines leave 22 for the fifth band.
                v.chunk[0] = 32, v.chunk[1] = k % 4 == 1 ? 16 : 37;
            } else {
                v.dims[0] = 41, v.dims[1] = 6, v.dims[2] = 7;
                // All three dimensions end in a partial chunk when the last width is 3: 41 lines
                // leave 1, 6 rows leave 2 and 7 columns leave 1. A band then consists of 2 * 3 = 6
                // chunks, against 2 when the width is 7.
                v.chunk[0] = 8, v.chunk[1] = 4, v.chunk[2] = k % 4 == 2 ? 3 : 7;
            }
            // Index 7 is an NC_INT variable of rank 2 without a fill value. Index 10, below, is an
            // NC_DOUBLE of rank 2 with one; it needs more than one dimension to share a name with
            // its last dimension and still not be that dimension's coordinate.
            v.inGroup = k == 7;
            v.nonCoordName = k == 10;
            vars.push_back(v);
            ++k;
        }
    }
    // One chunk covers this whole variable and level 0 means that no deflate filter is set. It
    // comes last, at index 18, which gives 19 variables in all.
    VarSpec plain{"plain", NC_SHORT, true, 2, {60, 20, 0}, {60, 20, 0}, 0, false, false, false};
    vars.push_back(plain);
    return vars;
}

// A fill value unlike any scene value or marker.
Bytes fillOf(nc_type type) {
    // Index 0 is not a marker index, so this starts from an ordinary scene value and then flips
    // bits in its first byte. For NC_BYTE the scene value is 20, and 20 ^ 0x5a is 78.
    Bytes b = sceneValue(type, 0, 77);
    b[0] ^= 0x5a;
    return b;
}

// The default fill value netCDF gives a type.
Bytes defaultFill(nc_type type) {
    // The casts matter here as well: the NC_FILL constants are not all declared with the width of
    // the stored type, and the model needs exactly the stored bytes.
    auto of = [](auto v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    switch (type) {
        case NC_BYTE:
            return of(static_cast<signed char>(NC_FILL_BYTE));
        case NC_CHAR:
            return of(static_cast<char>(NC_FILL_CHAR));
        case NC_SHORT:
            return of(static_cast<short>(NC_FILL_SHORT));
        case NC_INT:
            return of(static_cast<int>(NC_FILL_INT));
        case NC_FLOAT:
            return of(static_cast<float>(NC_FILL_FLOAT));
        case NC_DOUBLE:
            return of(static_cast<double>(NC_FILL_DOUBLE));
        case NC_UBYTE:
            return of(static_cast<unsigned char>(NC_FILL_UBYTE));
        case NC_USHORT:
            return of(static_cast<unsigned short>(NC_FILL_USHORT));
        default:
            return of(static_cast<unsigned>(NC_FILL_UINT));
    }
}

// Two kinds of evidence from one run. The reads are compared between thread settings, while the
// model is compared with the finished file of the direct path.
struct Written {
    std::vector<Bytes> reads;  // the pending-line reads, in order
    std::vector<Bytes> model;  // each variable's values as the writes should leave them
};

// Writes the scenario file with the given thread setting: the variables' lines round robin,
// each variable in its own pattern (in order; in reverse; slabs of five lines with a line
// written twice; everything at once but the last line; a partial-width write first), with
// reads of pending lines half-way.
Written writeScenario(const std::string &path, int32_t threads) {
    // In force from before the file is created until after endDS has closed it, because it is
    // destroyed only when the function returns.
    ThreadSetting setting(threads);
    Written out;
    const auto vars = scenarioVars();
    dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    EXPECT_GE(h.fid, 0);
    int group = -1;
    EXPECT_EQ(nc_def_grp(h.fid, "geophysical_data", &group), NC_NOERR);
    std::vector<int> where(vars.size());
    for (size_t k = 0; k < vars.size(); ++k) {
        const VarSpec &v = vars[k];
        where[k] = v.inGroup ? group : h.fid;
        int dimids[3];
        for (int d = 0; d < v.rank; ++d) {
            std::string dimName = v.name + "_" + std::to_string(d);
            // Dimension names carry the variable's name and a number, so they do not clash with
            // other variables. The exception gives the last dimension the variable's own name, for
            // example "v10" over (v10_0, v10). netCDF-4 then stores the data under a prefixed
            // name, which hdf5Content has to add.
            if (v.nonCoordName && d == v.rank - 1) {
                dimName = v.name;
            }
            EXPECT_EQ(nc_def_dim(where[k], dimName.c_str(), v.dims[d], &dimids[d]), NC_NOERR);
        }
        int varid = -1;
        EXPECT_EQ(nc_def_var(where[k], v.name.c_str(), v.type, v.rank, dimids, &varid), NC_NOERR);
        EXPECT_EQ(nc_def_var_chunking(where[k], varid, NC_CHUNKED, v.chunk), NC_NOERR);
        if (v.level > 0) {
            EXPECT_EQ(nc_def_var_deflate(where[k], varid, v.shuffle, 1, v.level), NC_NOERR);
        }
        // The attribute must be in place before the first write, since netCDF-4 refuses to set a
        // fill value on a variable that already has data.
        if (v.fill) {
            const Bytes f = fillOf(v.type);
            EXPECT_EQ(nc_put_att(where[k], varid, "_FillValue", v.type, 1, f.data()), NC_NOERR);
        }
        const std::string units = "units of " + v.name;
        EXPECT_EQ(nc_put_att_text(where[k], varid, "units", units.size(), units.c_str()), NC_NOERR);
    }

    for (const auto &v : vars) {
        // Every element starts as the value a reader sees where nothing was written: the
        // variable's own fill value, or netCDF's default for the type when it has none. The writes
        // are then applied on top.
        const Bytes f = v.fill ? fillOf(v.type) : defaultFill(v.type);
        Bytes m;
        for (size_t i = 0; i < v.elems(); ++i) {
            m.insert(m.end(), f.begin(), f.end());
        }
        out.model.push_back(m);
    }
    // Applies a write of the hyperslab start/count (values in slab order) to the model.
    auto apply = [&](size_t k, const size_t *start, const size_t *count, const Bytes &b) {
        const VarSpec &v = vars[k];
        const size_t e = sizeOf(v.type);
        const Bytes m = marker(v.type), f = fillOf(v.type);
        // Lower ranks are padded to three dimensions of length 1, so one set of loops serves all.
        // The padding also replaces the count of 0 that callers pass for a dimension beyond the
        // rank, which would otherwise make the loops do nothing.
        size_t dims[3] = {v.dims[0], 1, 1}, s[3] = {start[0], 0, 0}, c[3] = {count[0], 1, 1};
        for (int d = 1; d < v.rank; ++d) {
            dims[d] = v.dims[d], s[d] = start[d], c[d] = count[d];
        }
        size_t i = 0;
        for (size_t a = 0; a < c[0]; ++a) {
            for (size_t b1 = 0; b1 < c[1]; ++b1) {
                for (size_t b2 = 0; b2 < c[2]; ++b2, ++i) {
                    const size_t at = ((s[0] + a) * dims[1] + s[1] + b1) * dims[2] + s[2] + b2;
                    const unsigned char *x = b.data() + i * e;
                    // A marker turns into the fill value only in a variable that has one;
                    // elsewhere it is stored as an ordinary number. The comparison is on bytes,
                    // which suits every type without a conversion.
                    if (v.fill && std::memcmp(x, m.data(), e) == 0) {
                        x = f.data();
                    }
                    std::memcpy(out.model[k].data() + at * e, x, e);
                }
            }
        }
    };

    auto lineValues = [&](size_t k, size_t first, size_t n, unsigned seed) {
        const VarSpec &v = vars[k];
        const size_t e = sizeOf(v.type), line = v.lineElems();
        Bytes b;
        b.reserve(n * line * e);
        // The index counts from the start of the variable, not of the write. A place therefore
        // gets the same value for the same seed whether its line is written alone, in a slab or
        // with all the others.
        for (size_t i = first * line; i < (first + n) * line; ++i) {
            const Bytes x = sceneValue(v.type, i, seed);
            b.insert(b.end(), x.begin(), x.end());
        }
        return b;
    };
    // Sends the same bytes to the library and to the model, so the two cannot drift apart. The
    // seeds tell the passes apart: 9 for the partial write, 5 for the early line, 1 for the main
    // pass and 6 for the final rewrite.
    auto write = [&](size_t k, size_t first, size_t n, unsigned seed = 1) {
        const VarSpec &v = vars[k];
        const Bytes b = lineValues(k, first, n, seed);
        dsHandle g = h;
        // The handle is copied and given the id of the group, because writeDS looks the name up in
        // the file or group whose id it receives. For variables outside the group the id is
        // unchanged.
        g.fid = where[k];
        const int32_t c1 = v.rank > 1 ? static_cast<int32_t>(v.dims[1]) : 0;
        const int32_t c2 = v.rank > 2 ? static_cast<int32_t>(v.dims[2]) : 0;
        EXPECT_EQ(writeDS(g, v.name.c_str(), b.data(), static_cast<int32_t>(first), 0, 0,
                          static_cast<int32_t>(n), c1, c2),
                  0);
        const size_t start[3] = {first, 0, 0};
        const size_t count[3] = {n, static_cast<size_t>(c1), static_cast<size_t>(c2)};
        apply(k, start, count, b);
    };
    auto readSome = [&](size_t k) {
        const VarSpec &v = vars[k];
        dsHandle g = h;
        g.fid = where[k];
        // Lines around the middle, and a corner of the inner dimensions.
        int32_t start[3] = {static_cast<int32_t>(v.dims[0] / 2 - 3), 0, 0};
        int32_t count[3] = {7, 0, 0};
        for (int d = 1; d < v.rank; ++d) {
            start[d] = 1;
            // Leaves out the first and the last position of each inner dimension, so the slab is
            // not made of complete lines. For inner dims of 6 and 7 it is 4 by 5, hence 7 * 20 =
            // 140 values.
            count[d] = static_cast<int32_t>(v.dims[d] - 2);
        }
        size_t n = 7;
        for (int d = 1; d < v.rank; ++d) {
            n *= static_cast<size_t>(count[d]);
        }
        Bytes b(n * sizeOf(v.type));
        EXPECT_EQ(readDS(g, v.name.c_str(), start, nullptr, count, b.data()), 0);
        out.reads.push_back(b);
    };

    // A partial-width write first (netCDF's own path for its band), and a line to be written
    // again later.
    for (size_t k = 0; k < vars.size(); ++k) {
        const VarSpec &v = vars[k];
        // Holds for indices 5 and 10, of rank 3 and 2; the other multiples of 5 are of rank 1 and
        // have no inner dimension to cut.
        if (k % 5 == 0 && v.rank > 1) {
            const size_t start[3] = {0, 1, 0};
            const size_t count[3] = {1, v.dims[1] - 1, v.rank > 2 ? v.dims[2] : 0};
            Bytes b = lineValues(k, 0, 1, 9);
            // A full line's values are generated and then cut to the size of the slab: 35 of 42
            // values for index 5, 36 of 37 for index 10. They are thus not the scene values of
            // their places, which does no harm as the model receives the same bytes.
            b.resize(count[1] * std::max<size_t>(count[2], 1) * sizeOf(v.type));
            dsHandle g = h;
            g.fid = where[k];
            EXPECT_EQ(writeDS(g, v.name.c_str(), b.data(), 0, 1, 0, 1,
                              static_cast<int32_t>(count[1]), static_cast<int32_t>(count[2])),
                      0);
            apply(k, start, count, b);
        }
        if (k % 4 == 2) {
            write(k, 3, 1, 5);
        }
    }
    size_t longest = 0;
    for (const auto &v : vars) {
        longest = std::max(longest, v.dims[0]);
    }
    // One step for each variable in turn, so the writes of all variables are interleaved and many
    // have incomplete bands at once. Variables with fewer lines than the longest drop out early.
    for (size_t step = 0; step < longest; ++step) {
        for (size_t k = 0; k < vars.size(); ++k) {
            const VarSpec &v = vars[k];
            const size_t lines = v.dims[0];
            if (step >= lines) {
                continue;
            }
            switch (k % 4) {
                case 0:
                    write(k, step, 1);
                    break;
                case 1:
                    write(k, lines - 1 - step, 1);
                    break;
                case 2:
                    if (step % 5 == 0) {
                        // The last slab is cut to what is left: with 41 lines the slab at step 40
                        // holds a single line.
                        write(k, step, std::min<size_t>(5, lines - step));
                    }
                    break;
                default:
                    if (step == 0) {
                        // Everything but the last line in one call. That line is not written
                        // later, so it must read as the fill value.
                        write(k, 0, lines - 1);
                    }
            }
            if (step == lines / 2) {
                readSome(k);
            }
        }
    }
    for (size_t k = 0; k < vars.size(); ++k) {
        if (k % 4 == 2) {
            write(k, 3, 1, 6);  // again, after its band was complete
        }
    }
    // The pending lines have to reach the file here; the callers open it again by its path.
    EXPECT_EQ(endDS(h), 0);
    return out;
}

// Every variable's values (raw bytes) and every attribute of a closed file, as netCDF-C
// reads them, in a printable form.
std::string netcdfContent(const std::string &path) {
    std::ostringstream out;
    int ncid = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    int group = -1;
    EXPECT_EQ(nc_inq_grp_ncid(ncid, "geophysical_data", &group), NC_NOERR);
    for (int g : {ncid, group}) {
        int nvars = 0;
        nc_inq_nvars(g, &nvars);
        // -1 is NC_GLOBAL, so the first round lists the attributes of the file or group itself
        // before those of its variables.
        for (int varid = -1; varid < nvars; ++varid) {
            char name[NC_MAX_NAME + 1] = "(global)";
            nc_type type = NC_NAT;
            int rank = 0, natts = 0, dimids[NC_MAX_VAR_DIMS];
            if (varid >= 0) {
                nc_inq_var(g, varid, name, &type, &rank, dimids, &natts);
            } else {
                nc_inq_natts(g, &natts);
            }
            out << name << ":";
            for (int a = 0; a < natts; ++a) {
                char att[NC_MAX_NAME + 1];
                nc_type at = NC_NAT;
                size_t len = 0;
                nc_inq_attname(g, varid, a, att);
                nc_inq_att(g, varid, att, &at, &len);
                // One byte more than needed keeps the buffer from being empty for an attribute of
                // length 0. The loop below stops before that byte.
                Bytes v(len * sizeOf(at) + 1);
                nc_get_att(g, varid, att, v.data());
                out << " " << att << "=" << at << "/";
                for (size_t i = 0; i + 1 < v.size(); ++i) {
                    out << int{v[i]} << ",";
                }
            }
            if (varid >= 0) {
                size_t n = 1;
                for (int d = 0; d < rank; ++d) {
                    size_t len = 0;
                    nc_inq_dimlen(g, dimids[d], &len);
                    n *= len;
                }
                // Read in the stored type, without a conversion, and printed as byte numbers. Two
                // files give equal text only if their values agree bit for bit, and character data
                // cannot garble the output.
                Bytes v(n * sizeOf(type));
                EXPECT_EQ(nc_get_var(g, varid, v.data()), NC_NOERR) << name;
                out << " values";
                for (unsigned char c : v) {
                    out << ' ' << int{c};
                }
            }
            out << "\n";
        }
    }
    nc_close(ncid);
    return out.str();
}

// The variables' values as HDF5 itself reads them (raw, in the stored type).
std::string hdf5Content(const std::string &path) {
    std::ostringstream out;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file, 0);
    for (const auto &v : scenarioVars()) {
        // Builds the name HDF5 knows the dataset by, which for the variable that shares a
        // dimension's name is not the netCDF name but one with a prefix.
        std::string name = (v.inGroup ? "/geophysical_data/" : "/") +
                           std::string(v.nonCoordName ? "_nc4_non_coord_" : "") + v.name;
        const hid_t dset = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
        EXPECT_GE(dset, 0) << name;
        // Using the dataset's own type for memory too makes HDF5 hand over the stored bytes
        // unconverted. This is a check independent of netCDF: the chunks must be readable by the
        // HDF5 library with the filters recorded in the file.
        const hid_t type = H5Dget_type(dset);
        Bytes b(v.elems() * sizeOf(v.type));
        EXPECT_GE(H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, b.data()), 0) << name;
        out << v.name << ":";
        for (unsigned char c : b) {
            out << ' ' << int{c};
        }
        out << "\n";
        H5Tclose(type);
        H5Dclose(dset);
    }
    H5Fclose(file);
    return out.str();
}

// The reference file is written once for the suite and shared by its tests, which read it but must
// not change it. Tests that write a scenario choose another file name in the same directory.
class ChunksScenario : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory has to exist before the reference is written into it, and it is deleted
        // last for the same reason.
        dir = new TempDir;
        reference = new Written(writeScenario(dir->file("threads0.nc"), 0));
    }
    static void TearDownTestSuite() {
        delete reference;
        delete dir;
    }
    static TempDir *dir;
    static Written *reference;
};
TempDir *ChunksScenario::dir = nullptr;
Written *ChunksScenario::reference = nullptr;

TEST_F(ChunksScenario, TheDirectPathFileHoldsWhatTheWritesLeave) {
    // The reference itself, against a model of the writes: lines written twice hold their
    // second values, markers became the fill value, lines never written hold the fill value.
    int ncid = -1, group = -1;
    NCOK(nc_open(dir->file("threads0.nc").c_str(), NC_NOWRITE, &ncid));
    NCOK(nc_inq_grp_ncid(ncid, "geophysical_data", &group));
    const auto vars = scenarioVars();
    for (size_t k = 0; k < vars.size(); ++k) {
        // The variable in the group has to be looked up through the group's id; a lookup by plain
        // name in the file's root would not find it.
        const int g = vars[k].inGroup ? group : ncid;
        int varid = -1;
        NCOK(nc_inq_varid(g, vars[k].name.c_str(), &varid));
        Bytes values(reference->model[k].size());
        NCOK(nc_get_var(g, varid, values.data()));
        EXPECT_EQ(values, reference->model[k]) << vars[k].name;
    }
    nc_close(ncid);
}

TEST_F(ChunksScenario, EveryThreadCountWritesTheSameValuesAndAttributes) {
    const std::string expected = netcdfContent(dir->file("threads0.nc"));
    const std::string expectedHdf5 = hdf5Content(dir->file("threads0.nc"));
    for (int32_t threads : {1, 3, 8}) {
        const std::string path = dir->file("threads" + std::to_string(threads) + ".nc");
        const Written w = writeScenario(path, threads);
        // The reads took place while lines were pending, so this compares what the engine served
        // from memory with what the direct path served. Together with the model check of the
        // reference file, the two content checks below vouch for the other files too.
        EXPECT_EQ(w.reads, reference->reads) << threads << " threads: pending lines read";
        EXPECT_EQ(netcdfContent(path), expected) << threads << " threads";
        EXPECT_EQ(hdf5Content(path), expectedHdf5) << threads << " threads";
    }
}

TEST_F(ChunksScenario, NcdumpAndNetcdf4PythonReadTheSameAsFromTheDirectPath) {
    const std::string a = dir->file("threads0.nc"), b = dir->file("threads4.nc");
    writeScenario(b, 4);
    // Runs a shell command and returns its standard output. The exit status is part of the check:
    // an assertion that fails in the Python script ends it with a nonzero status, which pclose
    // reports.
    auto run = [](const std::string &command) {
        std::string text;
        FILE *p = popen(command.c_str(), "r");
        EXPECT_NE(p, nullptr);
        char buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
            text.append(buffer, n);
        }
        EXPECT_EQ(pclose(p), 0) << command;
        return text;
    };
    // ncdump names the file on its first line only.
    auto dump = [&](const std::string &path) {
        const std::string text = run("ncdump " + path);
        return text.substr(text.find('\n'));
    };
    EXPECT_EQ(dump(a), dump(b));
    // The script walks the groups recursively and counts the variables it compared. Masking and
    // scaling are switched off so that stored values are compared; with masking on, places equal
    // to the fill value would be hidden from the comparison.
    const std::string script =
        "import sys, netCDF4, numpy\n"
        "a, b = (netCDF4.Dataset(p) for p in sys.argv[1:3])\n"
        "def walk(g, h):\n"
        "    n = 0\n"
        "    for name, v in g.variables.items():\n"
        "        w = h.variables[name]\n"
        "        v.set_auto_maskandscale(False); w.set_auto_maskandscale(False)\n"
        "        assert numpy.array_equal(v[:], w[:]), name\n"
        "        assert v.ncattrs() == w.ncattrs(), name\n"
        "        n += 1\n"
        "    for name in g.groups: n += walk(g.groups[name], h.groups[name])\n"
        "    return n\n"
        "print(walk(a, b))\n";
    kmtest::writeFile(dir->file("compare.py"), script);
    // The printed count must be 19. Without it, a walk that found no variables would pass as well.
    EXPECT_EQ(run("/usr/bin/python3 " + dir->file("compare.py") + " " + a + " " + b),
              std::to_string(scenarioVars().size()) + "\n");
}

// Reads every variable of a file opened with the given thread setting: line by line
// forwards round robin, backwards, in slabs across bands, partial widths (netCDF's own path)
// and past the end (its failure); the values and statuses read, in order.
std::vector<std::string> labels;  // what each read of readScenario read

std::vector<Bytes> readScenario(const std::string &path, int32_t threads) {
    ThreadSetting setting(threads);
    std::vector<Bytes> got;
    // Cleared on each run, so labels[i] describes element i of the latest result. The sequence of
    // reads does not depend on the thread count, which is why the labels also fit the expected
    // results.
    labels.clear();
    const auto vars = scenarioVars();
    dsHandle h = openDS(path.c_str());
    EXPECT_GE(h.fid, 0);
    int group = -1;
    EXPECT_EQ(nc_inq_grp_ncid(h.fid, "geophysical_data", &group), NC_NOERR);
    // Reads whole lines unless from1 and cut are given, which leave out positions at the start and
    // at the end of the second dimension. With 37 columns, 1 and 1 give a start of 1 and a count
    // of 35.
    auto read = [&](size_t k, int32_t first, int32_t lines, int32_t from1 = 0, int32_t cut = 0) {
        const VarSpec &v = vars[k];
        dsHandle g = h;
        g.fid = v.inGroup ? group : h.fid;
        int32_t start[3] = {first, 0, 0}, count[3] = {lines, 0, 0};
        size_t n = static_cast<size_t>(std::max(lines, 0));
        for (int d = 1; d < v.rank; ++d) {
            start[d] = d == 1 ? from1 : 0;
            count[d] = static_cast<int32_t>(v.dims[d]) - (d == 1 ? from1 + cut : 0);
            n *= static_cast<size_t>(count[d]);
        }
        // The extra byte at the end records the status, shortened to eight bits: -57 would be kept
        // as 199. The rest starts as zeros, so the contents can be compared even after a read that
        // failed part-way or wrote nothing.
        Bytes b(n * sizeOf(v.type) + 1);
        const int status = readDS(g, v.name.c_str(), start, nullptr, count, b.data());
        b.back() = static_cast<unsigned char>(status);
        got.push_back(b);
        labels.push_back(v.name + " from " + std::to_string(first) + " lines " +
                         std::to_string(lines));
    };
    // 1000 is the longest first dimension among the scenario's variables. Going through the
    // variables inside the loop over lines makes consecutive reads switch variables every time.
    for (size_t line = 0; line < 1000; ++line) {
        for (size_t k = 0; k < vars.size(); ++k) {
            if (line < vars[k].dims[0]) {
                read(k, static_cast<int32_t>(line), 1);
            }
        }
    }
    for (size_t k = 0; k < vars.size(); ++k) {
        const int32_t lines = static_cast<int32_t>(vars[k].dims[0]);
        // Steps back three lines at a time, an order that reading ahead in the forward direction
        // does not help.
        for (int32_t line = lines - 1; line >= 0; line -= 3) {
            read(k, line, 1);
        }
        for (int32_t line = 0; line < lines; line += 13) {
            read(k, line, std::min(13, lines - line));
        }
        if (vars[k].rank > 1) {
            read(k, 2, 5, 1, 1);
        }
        // Two of the three lines exist. The status and whatever is in the buffer must be the same
        // as on the direct path.
        read(k, lines - 2, 3);  // past the end
    }
    EXPECT_EQ(endDS(h), 0);
    return got;
}

TEST_F(ChunksScenario, ReadsOfEveryKindGiveTheSameWithEveryThreadCount) {
    const auto expected = readScenario(dir->file("threads0.nc"), 0);
    for (int32_t threads : {1, 4}) {
        // The file is the same one for every setting, so a difference can only come from reading.
        const auto got = readScenario(dir->file("threads0.nc"), threads);
        // Must hold before the loop, which indexes both lists with the same number.
        ASSERT_EQ(got.size(), expected.size()) << threads;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], expected[i])
                << threads << " threads, read " << i << ": " << labels[i];
        }
    }
}

// A small deflated short variable with "_FillValue" -999, chunks of 64 lines of 10.
void defineSmall(int ncid, const char *name = "sst", size_t lines = 200) {
    // A failed assertion here returns from this helper alone and the caller goes on. With the
    // default of 200 lines the bands are 0 to 63, 64 to 127, 128 to 191 and a partial one from 192
    // to 199. The chunks are as wide as a line, so each band is a single chunk.
    int dims[2];
    ASSERT_EQ(nc_def_dim(ncid, (std::string(name) + "_y").c_str(), lines, &dims[0]), NC_NOERR);
    ASSERT_EQ(nc_def_dim(ncid, (std::string(name) + "_x").c_str(), 10, &dims[1]), NC_NOERR);
    int varid = -1;
    ASSERT_EQ(nc_def_var(ncid, name, NC_SHORT, 2, dims, &varid), NC_NOERR);
    const size_t chunk[2] = {64, 10};
    ASSERT_EQ(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunk), NC_NOERR);
    ASSERT_EQ(nc_def_var_deflate(ncid, varid, 1, 1, 5), NC_NOERR);
    const short fill = -999;
    ASSERT_EQ(nc_put_att_short(ncid, varid, "_FillValue", NC_SHORT, 1, &fill), NC_NOERR);
}

std::vector<short> line(int value) { return std::vector<short>(10, static_cast<short>(value)); }

TEST(ChunksPending, ReadsServeLinesStillBeingAssembledAndUnwrittenOnesAsFill) {
    TempDir dir;
    ThreadSetting setting(4);
    dsHandle h = startDS(dir.file("pending.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    defineSmall(h.fid);
    for (int l = 0; l < 74; ++l) {  // band 0 complete (handed to the pool), band 1 pending
        std::vector<short> v = line(l);
        // A marker in column 2, to show that pending lines already read back with the fill value
        // in its place.
        v[2] = -32767;
        ASSERT_EQ(writeDS(h, "sst", v.data(), l, 0, 0, 1, 10, 0), 0);
    }
    // Lines 60-79: the end of band 0, written lines 64-73 of band 1, and unwritten ones.
    std::vector<short> got(20 * 3);
    // 20 lines from 60, columns 1 to 3. Each line therefore takes three places in the result, and
    // the marker's column is the middle one.
    const int32_t start[3] = {60, 1, 0}, count[3] = {20, 3, 0};
    ASSERT_EQ(readDS(h, "sst", start, nullptr, count, got.data()), 0);
    for (int l = 60; l < 80; ++l) {
        const short value = l < 74 ? static_cast<short>(l) : short{-999};
        EXPECT_EQ(got[(l - 60) * 3], value) << l;
        EXPECT_EQ(got[(l - 60) * 3 + 1], l < 74 ? short{-999} : short{-999}) << l;
        EXPECT_EQ(got[(l - 60) * 3 + 2], value) << l;
    }
    // The band goes on being assembled after the read, and comes out whole.
    for (int l = 74; l < 200; ++l) {
        ASSERT_EQ(writeDS(h, "sst", line(l).data(), l, 0, 0, 1, 10, 0), 0);
    }
    ASSERT_EQ(readDS(h, "sst", start, nullptr, count, got.data()), 0);
    EXPECT_EQ(got[19 * 3], 79);
    ASSERT_EQ(endDS(h), 0);
    int ncid = -1;
    NCOK(nc_open(dir.file("pending.nc").c_str(), NC_NOWRITE, &ncid));
    std::vector<short> all(2000);
    NCOK(nc_get_var_short(ncid, 0, all.data()));
    for (int l = 0; l < 200; ++l) {
        EXPECT_EQ(all[l * 10], l);
        // Lines from 74 on were written without a marker, so their column 2 holds the line number
        // like the others.
        EXPECT_EQ(all[l * 10 + 2], l < 74 ? -999 : l) << l;
    }
    nc_close(ncid);
}

TEST(ChunksPending, NothingIsLostAtEndDsNorIsAnUnwrittenBandStored) {
    TempDir dir;
    ThreadSetting setting(2);
    dsHandle h = startDS(dir.file("end.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    defineSmall(h.fid);
    ASSERT_EQ(writeDS(h, "sst", line(5).data(), 130, 0, 0, 1, 10, 0), 0);  // one line of band 2
    ASSERT_EQ(endDS(h), 0);
    int ncid = -1;
    NCOK(nc_open(dir.file("end.nc").c_str(), NC_NOWRITE, &ncid));
    std::vector<short> all(2000);
    NCOK(nc_get_var_short(ncid, 0, all.data()));
    for (int l = 0; l < 200; ++l) {
        EXPECT_EQ(all[l * 10], l == 130 ? 5 : -999) << l;
    }
    nc_close(ncid);
    {
        // Read back line by line with chunks inflated ahead: the bands never stored are fill.
        ThreadSetting reading(4);
        dsHandle r = openDS(dir.file("end.nc").c_str());
        for (int l = 0; l < 200; ++l) {
            // Filled with 1, which is neither of the expected values, so a read that leaves the
            // buffer alone is noticed.
            std::vector<short> v(10, 1);
            const int32_t start[3] = {l, 0, 0}, count[3] = {1, 10, 0};
            ASSERT_EQ(readDS(r, "sst", start, nullptr, count, v.data()), 0);
            EXPECT_EQ(v[9], l == 130 ? 5 : -999) << l;
        }
        ASSERT_EQ(endDS(r), 0);
    }
    // Only the chunk written is stored.
    const hid_t file = H5Fopen(dir.file("end.nc").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dset = H5Dopen2(file, "/sst", H5P_DEFAULT);
    hsize_t stored = 0;
    const hid_t space = H5Dget_space(dset);
    H5Dget_num_chunks(dset, space, &stored);
    H5Sclose(space);
    // The variable has four chunks. Storing the other three as chunks full of fill would give the
    // same values but a count of 4.
    EXPECT_EQ(stored, 1u);
    H5Dclose(dset);
    H5Fclose(file);
}

TEST(ChunksPending, AVariableDefinedAfterWritesBeganLeavesTheOthersWhole) {
    TempDir dir;
    ThreadSetting setting(3);
    dsHandle h = startDS(dir.file("later.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    defineSmall(h.fid, "first");
    // 100 lines complete the first band of 64 and leave 36 lines in the second.
    for (int l = 0; l < 100; ++l) {
        ASSERT_EQ(writeDS(h, "first", line(l).data(), l, 0, 0, 1, 10, 0), 0);
    }
    defineSmall(h.fid, "second");  // back into define mode, with chunks stored and pending
    for (int l = 0; l < 200; ++l) {
        ASSERT_EQ(writeDS(h, "second", line(-l).data(), l, 0, 0, 1, 10, 0), 0);
        if (l >= 100) {
            ASSERT_EQ(writeDS(h, "first", line(l).data(), l, 0, 0, 1, 10, 0), 0);
        }
    }
    ASSERT_EQ(endDS(h), 0);
    int ncid = -1;
    NCOK(nc_open(dir.file("later.nc").c_str(), NC_NOWRITE, &ncid));
    std::vector<short> first(2000), second(2000);
    // Variable ids follow the order of definition: 0 is "first" and 1 is "second".
    NCOK(nc_get_var_short(ncid, 0, first.data()));
    NCOK(nc_get_var_short(ncid, 1, second.data()));
    for (int l = 0; l < 200; ++l) {
        EXPECT_EQ(first[l * 10 + 9], l);
        EXPECT_EQ(second[l * 10], -l);
    }
    nc_close(ncid);
}

TEST(ChunksPending, AChangeOfDirectoryDoesNotSendChunksToAnotherFileOfTheSameName) {
    TempDir dir;
    ThreadSetting setting(2);
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // Creates the file under a relative name in the current directory and then moves to b before
    // writing. An engine that opened the file again by that relative name would find the one in b.
    auto writeAll = [&](int value) {
        dsHandle h = startDS("same.nc", FF_NCDF4, ACCESS_CREATE, 0);
        defineSmall(h.fid);
        EXPECT_EQ(chdir(b.c_str()), 0);  // as a program may do between creating and writing
        for (int l = 0; l < 200; ++l) {
            EXPECT_EQ(writeDS(h, "sst", line(value).data(), l, 0, 0, 1, 10, 0), 0);
        }
        EXPECT_EQ(endDS(h), 0);
    };
    // The decoy must exist, finished and with the same layout, before the real file is written.
    // Chunks sent to it would then be accepted without an error, and only the values would give
    // the mistake away.
    ASSERT_EQ(chdir(b.c_str()), 0);
    writeAll(1);  // the decoy: the same structure, under the same name, in b
    ASSERT_EQ(chdir(a.c_str()), 0);
    writeAll(2);
    // The working directory belongs to the whole process, so it is put back before the results are
    // checked.
    ASSERT_EQ(chdir(previous), 0);
    // In the file in a, both ends must be 2, and the decoy must still be 1 throughout. Looking at
    // the first and the last value covers the first and the last band.
    for (const auto &[where, value] : {std::pair{a, 2}, std::pair{b, 1}}) {
        int ncid = -1;
        NCOK(nc_open((where + "/same.nc").c_str(), NC_NOWRITE, &ncid));
        std::vector<short> all(2000);
        NCOK(nc_get_var_short(ncid, 0, all.data()));
        EXPECT_EQ(all.front(), value) << where;
        EXPECT_EQ(all.back(), value) << where;
        nc_close(ncid);
    }
}

TEST(ChunksThreads, TheSettingIsReturnedAndANegativeOneChangesNothing) {
    const int32_t initial = kelmoraSetThreads(3);
    EXPECT_GE(initial, 1) << "the default: the cores of the process's affinity";
    // A refused number is answered with -1, not with the current setting. That the setting is
    // still 3 shows in the next call, which returns it.
    EXPECT_EQ(kelmoraSetThreads(-1), -1);
    EXPECT_EQ(kelmoraSetThreads(0), 3);
    EXPECT_EQ(kelmoraSetThreads(initial), 0);
}

// ---- writes of any shape over any band state --------------------------------------------------

// One writeDS of the band cases: lines [first, first + lines), columns [from, from + width) of
// a 512 x 100 short variable (width 0: every column).
struct Slab {
    int first, lines, from, width, seed;
};

constexpr int kBandLines = 512, kBandPixels = 100;

short slabValue(int line, int col, int seed) {
    if ((line + col + seed) % 13 == 0) {
        return -32767;  // a marker, stored as the fill value
    }
    return static_cast<short>((line * 7 + col * 3 + seed * 11) % 30000 - 15000);
}

// A band case: its writes, applied in order.
struct BandCase {
    const char *label;
    std::vector<Slab> slabs;
};

std::vector<BandCase> bandCases() {
    std::vector<BandCase> cases;
    BandCase completedThenAgain{"a band completed mid-write, then a line of it again", {}};
    for (int l = 1; l < 256; ++l) {
        completedThenAgain.slabs.push_back({l, 1, 0, 0, 1});
    }
    completedThenAgain.slabs.push_back({0, 2, 0, 0, 2});
    cases.push_back(completedThenAgain);
    cases.push_back(
        {"several lines across band edges",
         {{250, 20, 0, 0, 1}, {0, 250, 0, 0, 2}, {270, 242, 0, 0, 3}, {255, 2, 0, 0, 4}}});
    BandCase backwards{"out of order, then rewritten", {}};
    for (int l = kBandLines - 1; l >= 0; --l) {
        backwards.slabs.push_back({l, 1, 0, 0, 1});
    }
    backwards.slabs.push_back({100, 300, 0, 0, 5});
    cases.push_back(backwards);
    cases.push_back({"partial widths over pending and stored bands",
                     {{0, 100, 0, 0, 1},
                      {50, 10, 10, 30, 2},
                      {100, 156, 0, 0, 3},
                      {300, 5, 0, 50, 4},
                      {256, 256, 0, 0, 5},
                      {260, 3, 99, 1, 6}}});
    cases.push_back(
        {"a stored band rewritten whole and in part",
         {{0, 256, 0, 0, 1}, {0, 256, 0, 0, 2}, {256, 256, 0, 0, 3}, {10, 1, 0, 0, 4}}});
    cases.push_back(
        {"overlapping writes of many lines",
         {{0, 200, 0, 0, 1}, {150, 200, 0, 0, 2}, {300, 212, 0, 0, 3}, {500, 12, 0, 0, 4}}});
    return cases;
}

TEST(ChunksWrites, WritesOfAnyShapeOverAnyBandStateStoreWhatTheyWrite) {
    TempDir dir;
    for (const BandCase &c : bandCases()) {
        for (int32_t threads : {0, 1, 8, 15}) {
            SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
            const ThreadSetting setting(threads);
            const std::string path = dir.file("bands.nc");
            dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 5);
            int dims[2], varid = -1;
            NCOK(nc_def_dim(h.fid, "y", kBandLines, &dims[0]));
            NCOK(nc_def_dim(h.fid, "x", kBandPixels, &dims[1]));
            NCOK(nc_def_var(h.fid, "v", NC_SHORT, 2, dims, &varid));
            const size_t chunk[2] = {256, kBandPixels};
            NCOK(nc_def_var_chunking(h.fid, varid, NC_CHUNKED, chunk));
            NCOK(nc_def_var_deflate(h.fid, varid, 1, 1, 5));
            const short fill = -999;
            NCOK(nc_put_att_short(h.fid, varid, "_FillValue", NC_SHORT, 1, &fill));
            std::vector<short> model(kBandLines * kBandPixels, fill);
            for (const Slab &s : c.slabs) {
                const int width = s.width == 0 ? kBandPixels : s.width;
                std::vector<short> values;
                for (int l = s.first; l < s.first + s.lines; ++l) {
                    for (int x = s.from; x < s.from + width; ++x) {
                        const short v = slabValue(l, x, s.seed);
                        values.push_back(v);
                        model[l * kBandPixels + x] = v == -32767 ? fill : v;
                    }
                }
                ASSERT_EQ(writeDS(h, "v", values.data(), s.first, s.from, 0, s.lines, width, 0), 0);
            }
            std::vector<short> got(model.size());
            const int32_t start[3] = {0, 0, 0}, count[3] = {kBandLines, kBandPixels, 0};
            ASSERT_EQ(readDS(h, "v", start, nullptr, count, got.data()), 0);
            EXPECT_EQ(got, model) << "read before endDS";
            ASSERT_EQ(endDS(h), 0);
            int ncid = -1;
            NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid));
            NCOK(nc_get_var_short(ncid, 0, got.data()));
            nc_close(ncid);
            EXPECT_EQ(got, model) << "the file";
        }
    }
}

// A zero count writes nothing at every thread count, and quickly: the engine takes no part.
TEST(ChunksWrites, AZeroCountWritesNothing) {
    TempDir dir;
    for (int32_t threads : {0, 4}) {
        const ThreadSetting setting(threads);
        const std::string path = dir.file("zero.nc");
        dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        defineSmall(h.fid);
        const std::vector<short> v = line(3);
        EXPECT_EQ(writeDS(h, "sst", v.data(), 10, 0, 0, 0, 10, 0), 0);
        EXPECT_EQ(writeDS(h, "sst", v.data(), 10, 0, 0, 1, 0, 0), 0);
        ASSERT_EQ(endDS(h), 0);
        int ncid = -1;
        NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid));
        std::vector<short> all(2000);
        NCOK(nc_get_var_short(ncid, 0, all.data()));
        nc_close(ncid);
        EXPECT_EQ(all, std::vector<short>(2000, -999)) << threads;
    }
}

// ---- storage failures -------------------------------------------------------------------------

TEST(ChunksFailure, AChunkThatCannotBeStoredEndsTheProcessWithTheWriteFailure) {
    TempDir dir;
    const std::string path = dir.file("full.nc");
    for (bool atEnd : {false, true}) {
        const ChildResult r = runInChild([&] {
            kelmoraSetThreads(2);
            dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
            int dims[2], varid = -1;
            nc_def_dim(h.fid, "y", 256, &dims[0]);
            nc_def_dim(h.fid, "x", 4096, &dims[1]);
            nc_def_var(h.fid, "noise", NC_INT, 2, dims, &varid);
            const size_t chunk[2] = {16, 4096};
            nc_def_var_chunking(h.fid, varid, NC_CHUNKED, chunk);
            nc_def_var_deflate(h.fid, varid, 0, 1, 1);
            // Room for the file's start, not for its chunks.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64 * 1024, 64 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<int> values(4096);
            uint32_t state = 1;
            const int lines = atEnd ? 8 : 256;  // half a chunk: stored by endDS only
            for (int l = 0; l < lines; ++l) {
                for (auto &v : values) {
                    state = state * 1664525u + 1013904223u;
                    v = static_cast<int>(state);
                }
                writeDS(h, "noise", values.data(), l, 0, 0, 1, 4096, 0);
            }
            std::printf("endDS reached\n");
            endDS(h);
            std::printf("endDS returned\n");
        });
        EXPECT_TRUE(r.exited) << atEnd << " signal " << r.signal << r.out << r.err;
        EXPECT_EQ(r.status, 1) << atEnd;
        const std::string expected = std::string(atEnd ? "endDS reached\n" : "") +
                                     "-E- nc_engine.cpp [0-9]+: NetCDF: HDF error for noise\n";
        EXPECT_TRUE(std::regex_match(r.out, std::regex(expected))) << r.out;
    }
}

// A filesystem that fills while a granule is written and then has room again (another job's
// file removed): a small tmpfs of the test's own where it may mount one (as root, in a mount
// namespace of the child's), a file-size limit otherwise.
class FillingDisk {
  public:
    // In the child that runs the case.
    explicit FillingDisk(const std::string &dir) : dir_(dir) {
        tmpfs_ = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") == 0;
        if (tmpfs_) {
            // Leaves about 6 MiB: half the granule.
            std::vector<char> block(1 << 20, 'x');
            FILE *f = std::fopen(blocker().c_str(), "w");
            for (int i = 0; f != nullptr && i < 10; ++i) {
                std::fwrite(block.data(), 1, block.size(), f);
            }
            if (f != nullptr) {
                std::fclose(f);
            }
        } else {
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved_);
            const rlimit limit{6 << 20, saved_.rlim_max};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
    }
    void makeRoom() {
        if (tmpfs_) {
            std::remove(blocker().c_str());
        } else {
            setrlimit(RLIMIT_FSIZE, &saved_);
        }
    }
    const char *kind() const { return tmpfs_ ? "tmpfs" : "file-size limit"; }

  private:
    std::string blocker() const { return dir_ + "/blocker"; }
    std::string dir_;
    bool tmpfs_ = false;
    rlimit saved_{};
};

// Line l of variable v of the full-disk granule: values that do not compress.
std::vector<int> noiseLine(int v, int l, int pixels) {
    std::vector<int> values(static_cast<size_t>(pixels));
    uint32_t state = static_cast<uint32_t>(v * 100003 + l) * 2654435761u + 1;
    for (auto &x : values) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<int>(state);
    }
    return values;
}

// Error-return mode, a disk that fills mid-granule and then has room again: whatever the thread
// count, the failure is reported (naming a variable, and the file when endDS fails), endDS
// ends the same way, and if it returns 0, every line whose writeDS returned 0 is in the file.
// Room comes back either as soon as a write has failed, or only after endDS has failed.
TEST(ChunksFailure, ADiskThatFillsAndEmptiesAgainLosesNoAcknowledgedLine) {
    TempDir dir;
    constexpr int kLines = 256, kPixels = 4096;
    const char *names[3] = {"a", "b", "c"};
    int run = 0;
    for (bool roomAfterEndDs : {false, true}) {
        std::vector<int> outcomes;
        for (int32_t threads : {0, 1, 8}) {
            const std::string where = dir.file("disk" + std::to_string(run++));
            ASSERT_EQ(mkdir(where.c_str(), 0700), 0);
            const ChildResult r = runInChild([&] {
                alarm(120);
                kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
                kelmoraSetThreads(threads);
                const std::string path = where + "/granule.nc";
                FillingDisk disk(where);
                dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
                int dims[2], varid = -1;
                nc_def_dim(h.fid, "y", kLines, &dims[0]);
                nc_def_dim(h.fid, "x", kPixels, &dims[1]);
                for (const char *name : names) {
                    nc_def_var(h.fid, name, NC_INT, 2, dims, &varid);
                    const size_t chunk[2] = {16, kPixels};
                    nc_def_var_chunking(h.fid, varid, NC_CHUNKED, chunk);
                    nc_def_var_deflate(h.fid, varid, 0, 1, 1);
                }
                std::vector<int> status(3 * kLines, -1);
                int failures = 0;
                bool room = false;
                std::string firstMessage;
                auto failed = [&] {
                    ++failures;
                    if (firstMessage.empty()) {
                        firstMessage = kelmoraLastError();
                    }
                };
                for (int l = 0; l < kLines; ++l) {
                    for (int v = 0; v < 3; ++v) {
                        status[v * kLines + l] = writeDS(
                            h, names[v], noiseLine(v, l, kPixels).data(), l, 0, 0, 1, kPixels, 0);
                        if (status[v * kLines + l] != 0) {
                            failed();
                            if (!roomAfterEndDs && !room) {
                                disk.makeRoom();
                                room = true;
                            }
                        }
                    }
                }
                const int ended = endDS(h);
                const std::string endMessage = kelmoraLastError();
                if (ended != 0) {
                    failed();
                }
                disk.makeRoom();
                int lost = 0, ncid = -1;
                if (nc_open(path.c_str(), NC_NOWRITE, &ncid) == NC_NOERR) {
                    std::vector<int> back(kPixels);
                    for (int v = 0; v < 3; ++v) {
                        for (int l = 0; l < kLines; ++l) {
                            const size_t start[2] = {static_cast<size_t>(l), 0};
                            const size_t count[2] = {1, kPixels};
                            lost +=
                                status[v * kLines + l] == 0 &&
                                (nc_get_vara_int(ncid, v, start, count, back.data()) != NC_NOERR ||
                                 back != noiseLine(v, l, kPixels));
                        }
                    }
                    nc_close(ncid);
                } else {
                    lost = -1;
                }
                std::printf("%s\nended %d lost %d reported %d\n%s\n%s\n", disk.kind(), ended, lost,
                            failures > 0, firstMessage.c_str(), endMessage.c_str());
            });
            const std::string label = "threads " + std::to_string(threads) +
                                      (roomAfterEndDs ? ", room after endDS" : ", room at once");
            ASSERT_TRUE(r.exited && r.status == 0) << label << " signal " << r.signal << r.out;
            int ended = 1, lost = -1, reported = 0;
            const std::smatch m = [&] {
                std::smatch found;
                std::regex_search(r.out, found,
                                  std::regex("ended (-?[0-9]+) lost (-?[0-9]+) reported ([01])"));
                return found;
            }();
            ASSERT_FALSE(m.empty()) << r.out;
            ended = std::stoi(m[1]), lost = std::stoi(m[2]), reported = std::stoi(m[3]);
            EXPECT_EQ(reported, 1) << label << "\n" << r.out;
            if (ended == 0) {
                EXPECT_EQ(lost, 0) << label << "\n" << r.out;
            } else {
                EXPECT_EQ(ended, NC_EHDFERR) << label << "\n" << r.out;
                EXPECT_TRUE(std::regex_search(r.out, std::regex("HDF error for .*granule.nc\n$")))
                    << label << ": endDS names the file\n"
                    << r.out;
            }
            EXPECT_TRUE(std::regex_search(
                r.out, std::regex("-E- nc_[a-z]+.cpp [0-9]+: NetCDF: HDF error for [abc]|"
                                  "-E- nc_file.cpp [0-9]+: NetCDF: HDF error for .*granule.nc")))
                << label << "\n"
                << r.out;
            outcomes.push_back(ended);
        }
        // The same outcome at every thread count.
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), outcomes.front()), 3)
            << roomAfterEndDs;
    }
}

// A write to a file opened read-only is refused as netCDF refuses it, at every thread count,
// and nothing of it reaches the file.
TEST(ChunksFailure, AWriteToAReadOnlyFileIsRefusedAtEveryThreadCount) {
    TempDir dir;
    const std::string path = dir.file("ro.nc");
    {
        const ThreadSetting setting(0);
        dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        defineSmall(h.fid);
        ASSERT_EQ(endDS(h), 0);
    }
    ASSERT_EQ(kelmoraSetErrorMode(KELMORA_ERRORS_RETURN), KELMORA_ERRORS_EXIT);
    std::vector<std::pair<int32_t, std::string>> outcomes;
    for (int32_t threads : {0, 1, 8}) {
        const ThreadSetting setting(threads);
        dsHandle h = openDS(path.c_str());
        int32_t status = 0;
        for (int l = 0; l < 200 && status == 0; ++l) {
            status = writeDS(h, "sst", line(7).data(), l, 0, 0, 1, 10, 0);
        }
        outcomes.emplace_back(status, std::regex_replace(std::string(kelmoraLastError()),
                                                         std::regex("[0-9]+:"), "N:"));
        endDS(h);
    }
    kelmoraSetErrorMode(KELMORA_ERRORS_EXIT);
    EXPECT_NE(outcomes[0].first, 0);
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_EQ(outcomes[2], outcomes[0]);
    int ncid = -1;
    NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid));
    std::vector<short> all(2000);
    NCOK(nc_get_var_short(ncid, 0, all.data()));
    nc_close(ncid);
    EXPECT_EQ(all, std::vector<short>(2000, -999));
}

// ---- fork(), threads and memory ---------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A child of a process with files open neither hangs nor touches the parent's pending work:
// it reads the files it inherited through netCDF, its writes to a file the parent is writing
// are refused, its endDS lets the parent's chunks be, and files of its own work in full.  The
// parent then finishes its file whole.
TEST(ChunksFork, AChildNeitherHangsNorTouchesItsParentsWork) {
    TempDir dir;
    const std::string done = dir.file("done.nc");
    {
        const ThreadSetting setting(0);
        dsHandle h = startDS(done.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        defineSmall(h.fid);
        for (int l = 0; l < 200; ++l) {
            ASSERT_EQ(writeDS(h, "sst", line(l).data(), l, 0, 0, 1, 10, 0), 0);
        }
        ASSERT_EQ(endDS(h), 0);
    }
    for (int32_t threads : {1, 8}) {
        const ThreadSetting setting(threads);
        const std::string busy = dir.file("busy.nc");
        dsHandle w = startDS(busy.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        defineSmall(w.fid);
        for (int l = 0; l < 100; ++l) {  // band 0 handed out, band 1 being assembled
            ASSERT_EQ(writeDS(w, "sst", line(l).data(), l, 0, 0, 1, 10, 0), 0);
        }
        dsHandle r = openDS(done.c_str());
        std::vector<short> v(10);
        const int32_t first[3] = {0, 0, 0}, one[3] = {1, 10, 0};
        ASSERT_EQ(readDS(r, "sst", first, nullptr, one, v.data()), 0);  // read-ahead started

        if (kSanitized) {
            // The sanitizers' allocator is not fork-safe: a worker allocating at the fork would
            // leave its lock held in the child.  Their work is let run out first (what the
            // engine holds pending stays pending); plain builds fork at once.
            usleep(300000);
        }
        const ChildResult child = runInChild([&] {
            alarm(60);
            kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
            int wrong = 0;
            for (int l = 0; l < 200; ++l) {
                std::vector<short> got(10);
                const int32_t start[3] = {l, 0, 0};
                wrong += readDS(r, "sst", start, nullptr, one, got.data()) != 0 || got != line(l);
            }
            std::printf("inherited reads wrong %d\n", wrong);
            const int32_t refused = writeDS(w, "sst", line(1).data(), 120, 0, 0, 1, 10, 0);
            std::printf("write %d %s\n", refused == NC_EPERM, kelmoraLastError());
            std::printf("endDS %d %d\n", endDS(r), endDS(w));
            const std::string own = dir.file("own.nc");
            dsHandle o = startDS(own.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
            defineSmall(o.fid);
            int failed = 0;
            for (int l = 0; l < 200; ++l) {
                failed += writeDS(o, "sst", line(-l).data(), l, 0, 0, 1, 10, 0) != 0;
            }
            failed += endDS(o) != 0;
            int ncid = -1;
            std::vector<short> all(2000);
            failed += nc_open(own.c_str(), NC_NOWRITE, &ncid) != NC_NOERR ||
                      nc_get_var_short(ncid, 0, all.data()) != NC_NOERR;
            nc_close(ncid);
            failed += all[1990] != -199;
            std::printf("own file failures %d\n", failed);
        });
        ASSERT_TRUE(child.exited) << threads << " signal " << child.signal << child.out;
        EXPECT_TRUE(std::regex_match(
            child.out,
            std::regex("inherited reads wrong 0\n"
                       "write 1 -E- nc_hyperslab.cpp [0-9]+: NetCDF: Write to read only for sst\n"
                       "endDS 0 0\n"
                       "own file failures 0\n")))
            << threads << "\n"
            << child.out;

        for (int l = 100; l < 200; ++l) {
            ASSERT_EQ(writeDS(w, "sst", line(l).data(), l, 0, 0, 1, 10, 0), 0);
        }
        ASSERT_EQ(endDS(w), 0);
        ASSERT_EQ(endDS(r), 0);
        int ncid = -1;
        NCOK(nc_open(busy.c_str(), NC_NOWRITE, &ncid));
        std::vector<short> all(2000);
        NCOK(nc_get_var_short(ncid, 0, all.data()));
        nc_close(ncid);
        for (int l = 0; l < 200; ++l) {
            EXPECT_EQ(all[l * 10 + 5], l) << threads << " line " << l;
        }
    }
}

// A new setting while chunks are queued on the pool: the queued work is done and stored, and
// the file goes on on the new threads.
TEST(ChunksThreads, ANewSettingWhileChunksAreQueuedLosesNothing) {
    TempDir dir;
    const std::string path = dir.file("resized.nc");
    const ThreadSetting setting(8);
    dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    defineSmall(h.fid);
    for (int l = 0; l < 200; ++l) {
        if (l == 130) {
            kelmoraSetThreads(2);  // bands 0 and 1 handed out, band 2 being assembled
        }
        ASSERT_EQ(writeDS(h, "sst", line(l).data(), l, 0, 0, 1, 10, 0), 0);
    }
    ASSERT_EQ(endDS(h), 0);
    int ncid = -1;
    NCOK(nc_open(path.c_str(), NC_NOWRITE, &ncid));
    std::vector<short> all(2000);
    NCOK(nc_get_var_short(ncid, 0, all.data()));
    nc_close(ncid);
    for (int l = 0; l < 200; ++l) {
        EXPECT_EQ(all[l * 10 + 9], l) << l;
    }
}

// The threads of the process, as /proc counts them.
int processThreads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task"); d != nullptr) {
        while (const dirent *e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// One pool for the process: however many files are open with work in flight, the threads stay
// those of the setting.
TEST(ChunksThreads, ManyOpenFilesShareThePoolsThreads) {
    TempDir dir;
    const ChildResult r = runInChild([&] {
        kelmoraSetThreads(4);
        const int before = processThreads();
        std::vector<dsHandle> open;
        int failed = 0;
        for (int i = 0; i < 200; ++i) {
            dsHandle h = startDS(dir.file("f" + std::to_string(i) + ".nc").c_str(), FF_NCDF4,
                                 ACCESS_CREATE, 0);
            defineSmall(h.fid);
            for (int l = 0; l < 64; ++l) {
                failed += writeDS(h, "sst", line(i).data(), l, 0, 0, 1, 10, 0) != 0;
            }
            open.push_back(h);
        }
        const int during = processThreads();
        for (const dsHandle &h : open) {
            failed += endDS(h) != 0;
        }
        std::printf("threads %d failed %d\n", during - before, failed);
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.signal << r.out;
    int added = -1, failed = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "threads %d failed %d", &added, &failed), 2) << r.out;
    EXPECT_LE(added, 4 + 1) << "the setting's threads (and one a sanitizer may start)";
    EXPECT_EQ(failed, 0);
}

// Threads that cannot be created (an address-space limit without room for their stacks) leave
// the work to the threads there are, or to the caller's: the granule is written whole, in
// error-return mode and in the described one.
TEST(ChunksThreads, ThreadsThatCannotBeCreatedLeaveTheWorkToTheCaller) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    }
    TempDir dir;
    const ChildResult r = runInChild([&] {
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r"); f != nullptr) {
            if (std::fscanf(f, "%ld", &pages) != 1) {
                pages = 0;
            }
            std::fclose(f);
        }
        const rlim_t room =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
        const rlimit limit{room, room};
        setrlimit(RLIMIT_AS, &limit);
        kelmoraSetThreads(64);  // 64 stacks of 8 MiB do not fit
        const std::string path = dir.file("few.nc");
        dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        defineSmall(h.fid);
        int failed = 0;
        for (int l = 0; l < 200; ++l) {
            failed += writeDS(h, "sst", line(l).data(), l, 0, 0, 1, 10, 0) != 0;
        }
        failed += endDS(h) != 0;
        int ncid = -1;
        std::vector<short> all(2000);
        failed += nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR ||
                  nc_get_var_short(ncid, 0, all.data()) != NC_NOERR;
        nc_close(ncid);
        failed += all[1999] != 199;
        std::printf("failed %d\n", failed);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.signal << r.out << r.err;
    EXPECT_EQ(r.out, "failed 0\n");
}

// The peak resident memory of a child that reads a large variable line by line.
long peakReadingLineByLine(const std::string &path, int32_t threads, int lines, int lineElems) {
    const ChildResult r = runInChild([&] {
        kelmoraSetThreads(threads);
        dsHandle h = openDS(path.c_str());
        std::vector<float> v(static_cast<size_t>(lineElems));
        int wrong = 0;
        for (int l = 0; l < lines; ++l) {
            const int32_t start[3] = {l, 0, 0}, count[3] = {1, 1000, lineElems / 1000};
            wrong += readDS(h, "big", start, nullptr, count, v.data()) != 0 ||
                     v[7] != static_cast<float>(l) + 0.5f;
        }
        endDS(h);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%d %ld\n", wrong, usage.ru_maxrss);
    });
    int wrong = -1;
    long peak = -1;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%d %ld", &wrong, &peak), 2) << r.out;
    EXPECT_EQ(wrong, 0) << threads;
    return peak;  // KiB
}

// Read-ahead is bounded for the process: with many threads the peak resident memory of a
// line-by-line read stays within one and a half times that of netCDF's own path, plus the
// read-ahead budget (64 MiB).
TEST(ChunksReads, ReadAheadStaysWithinItsBudget) {
    TempDir dir;
    const std::string path = dir.file("big.nc");
    constexpr int kLines = 1024, kDepth = 32, kLineElems = 1000 * kDepth;
    {
        const ThreadSetting setting(8);
        dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 1);
        int dims[3], varid = -1;
        NCOK(nc_def_dim(h.fid, "y", kLines, &dims[0]));
        NCOK(nc_def_dim(h.fid, "x", 1000, &dims[1]));
        NCOK(nc_def_dim(h.fid, "z", kDepth, &dims[2]));
        NCOK(nc_def_var(h.fid, "big", NC_FLOAT, 3, dims, &varid));
        const size_t chunk[3] = {64, 1000, kDepth};  // bands of 8 MB
        NCOK(nc_def_var_chunking(h.fid, varid, NC_CHUNKED, chunk));
        NCOK(nc_def_var_deflate(h.fid, varid, 1, 1, 1));
        std::vector<float> v(kLineElems);
        for (int l = 0; l < kLines; ++l) {
            for (int i = 0; i < kLineElems; ++i) {
                v[static_cast<size_t>(i)] = static_cast<float>(l) + (i == 7 ? 0.5f : i % 5);
            }
            ASSERT_EQ(writeDS(h, "big", v.data(), l, 0, 0, 1, 1000, kDepth), 0);
        }
        ASSERT_EQ(endDS(h), 0);
    }
    const long direct = peakReadingLineByLine(path, 0, kLines, kLineElems);
    const long engine = peakReadingLineByLine(path, 15, kLines, kLineElems);
    EXPECT_LE(engine, direct * 3 / 2 + 64 * 1024) << "KiB: threads 0 " << direct;
}

// ---- the lookup cache ------------------------------------------------------------------------

std::vector<int> readInts(const std::string &path, const char *name) {
    // Reads through netCDF alone, so the result does not depend on the lookup cache under test.
    // The variable must have exactly three values, the size of the buffer.
    int ncid = -1, varid = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR);
    std::vector<int> v(3);
    EXPECT_EQ(nc_get_var_int(ncid, varid, v.data()), NC_NOERR);
    nc_close(ncid);
    return v;
}

// Defines an int variable of three values with the given fill value (none for 0).
int defineInts(int ncid, const char *name, int fill, nc_type type = NC_INT) {
    int dim = -1, varid = -1;
    nc_def_dim(ncid, (std::string(name) + "_n").c_str(), 3, &dim);
    nc_def_var(ncid, name, type, 1, &dim, &varid);
    if (fill != 0) {
        // The int is passed as raw bytes for the given type, so that type has to be four bytes
        // wide, as NC_INT and NC_UINT are.
        nc_put_att(ncid, varid, "_FillValue", type, 1, &fill);
    }
    return varid;
}

// The marker in the middle is what exposes a stale lookup: the number that replaces it tells which
// variable's fill value was used.
const int kWithMarker[3] = {1, -32767, 3};

TEST(ChunksLookupCache, ARenamedVariableIsLookedUpAgain) {
    TempDir dir;
    const std::string path = dir.file("rename.nc");
    dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    // Variable 0 has fill value -1 and variable 1 has -2. The writes and the read below make the
    // library look both names up once, before they are changed.
    defineInts(h.fid, "a", -1);
    defineInts(h.fid, "b", -2);
    ASSERT_EQ(writeDS(h, "a", kWithMarker, 0, 0, 0, 3, 0, 0), 0);
    ASSERT_EQ(writeDS(h, "b", kWithMarker, 0, 0, 0, 3, 0, 0), 0);
    int got[3];
    const int32_t start[3] = {0, 0, 0}, count[3] = {3, 0, 0};
    ASSERT_EQ(readDS(h, "a", start, nullptr, count, got), 0);
    // Swap the names behind the library's back: "a" is now the variable with fill -2.
    NCOK(nc_rename_var(h.fid, 0, "t"));
    // Names must be unique at any moment, so the swap goes through "t". Afterwards variable 1 is
    // "a" and variable 0 is "b".
    NCOK(nc_rename_var(h.fid, 1, "a"));
    NCOK(nc_rename_var(h.fid, 0, "b"));
    const int other[3] = {-32767, 8, 9};
    // With a stale entry for "a" this would land in variable 0 with fill value -1. Reading "b"
    // next must therefore still give the values written first: 1, -1, 3.
    ASSERT_EQ(writeDS(h, "a", other, 0, 0, 0, 3, 0, 0), 0);
    ASSERT_EQ(readDS(h, "b", start, nullptr, count, got), 0);
    EXPECT_EQ(got[1], -1);
    EXPECT_EQ(got[2], 3);
    ASSERT_EQ(endDS(h), 0);
    EXPECT_EQ(readInts(path, "a"), (std::vector<int>{-2, 8, 9}));
    EXPECT_EQ(readInts(path, "b"), (std::vector<int>{1, -1, 3}));

    // A name that no longer exists fails as it always did.
    const ChildResult r = runInChild([&] {
        dsHandle g = startDS(dir.file("gone.nc").c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        defineInts(g.fid, "a", -1);
        writeDS(g, "a", kWithMarker, 0, 0, 0, 3, 0, 0);
        nc_rename_var(g.fid, 0, "c");
        const int32_t s[3] = {0, 0, 0}, c[3] = {3, 0, 0};
        int values[3];
        // readDS reports the missing name and returns, while the writeDS below reports it and ends
        // the process with status 1. The message of the read precedes "read 1" because the call
        // runs before printf prints.
        std::printf("read %d\n", readDS(g, "a", s, nullptr, c, values) == NC_ENOTVAR);
        writeDS(g, "a", kWithMarker, 0, 0, 0, 3, 0, 0);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("-E- nc_hyperslab.cpp [0-9]+: NetCDF: Variable not found for a\n"
                          "read 1\n"
                          "-E- nc_hyperslab.cpp [0-9]+: NetCDF: Variable not found for a\n")))
        << r.out;
}

// The cache of a file opened read-only asks netCDF nothing about names: it relies on netCDF
// refusing renames there, which this checks, with reads of both names before and after.
TEST(ChunksLookupCache, AFileOpenedReadOnlyKeepsItsNames) {
    TempDir dir;
    const std::string path = dir.file("names.nc");
    dsHandle h = startDS(path.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    defineInts(h.fid, "a", -1);
    defineInts(h.fid, "b", -2);
    const int b[3] = {4, 5, 6};
    ASSERT_EQ(writeDS(h, "a", kWithMarker, 0, 0, 0, 3, 0, 0), 0);
    ASSERT_EQ(writeDS(h, "b", b, 0, 0, 0, 3, 0, 0), 0);
    ASSERT_EQ(endDS(h), 0);

    h = openDS(path.c_str());
    int got[3];
    const int32_t start[3] = {0, 0, 0}, count[3] = {3, 0, 0};
    ASSERT_EQ(readDS(h, "a", start, nullptr, count, got), 0);
    EXPECT_EQ(nc_rename_var(h.fid, 0, "t"), NC_EPERM);
    EXPECT_NE(nc_redef(h.fid), NC_NOERR);
    ASSERT_EQ(readDS(h, "b", start, nullptr, count, got), 0);
    EXPECT_EQ(std::vector<int>(got, got + 3), (std::vector<int>{4, 5, 6}));
    ASSERT_EQ(readDS(h, "a", start, nullptr, count, got), 0);
    EXPECT_EQ(std::vector<int>(got, got + 3), (std::vector<int>{1, -1, 3}));
    ASSERT_EQ(endDS(h), 0);
}

TEST(ChunksLookupCache, AnotherFileUnderTheSameIdIsNotMistakenForTheFirst) {
    TempDir dir;
    struct Case {
        const char *label;
        bool closeThroughEndDs;
        nc_type secondType;
        int secondFill;
        bool secondAtSameVarid;
    };
    // Each case changes one property that an entry kept from the first file would get wrong.
    // Closing through nc_close matters because the library then has no part in the close and has
    // to notice the change by itself.
    const Case cases[] = {
        {"other fill, same varid, endDS", true, NC_INT, -5, true},
        {"other fill, same varid, nc_close", false, NC_INT, -5, true},
        {"other varid", true, NC_INT, -7, false},
        {"no fill value", false, NC_INT, 0, true},
        {"other type", false, NC_UINT, 77, true},  // its marker is 65535
    };
    for (const Case &c : cases) {
        const std::string first = dir.file("first.nc"), second = dir.file("second.nc");
        dsHandle h = startDS(first.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        defineInts(h.fid, "v", -1);
        // This write and the read after it fill the cache with the first file's variable under the
        // id that is about to be used again.
        ASSERT_EQ(writeDS(h, "v", kWithMarker, 0, 0, 0, 3, 0, 0), 0);
        int got[3];
        const int32_t start[3] = {0, 0, 0}, count[3] = {3, 0, 0};
        ASSERT_EQ(readDS(h, "v", start, nullptr, count, got), 0);
        const int firstId = h.fid;
        if (c.closeThroughEndDs) {
            ASSERT_EQ(endDS(h), 0);
        } else {
            NCOK(nc_close(h.fid));
        }
        h = startDS(second.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
        ASSERT_EQ(h.fid, firstId) << "the test needs netCDF to give the id again";
        if (!c.secondAtSameVarid) {
            // An extra variable takes id 0 and pushes "v" to id 1. A write to the old id would
            // then end up in "w".
            defineInts(h.fid, "w", -3);
        }
        defineInts(h.fid, "v", c.secondFill, c.secondType);
        // The same three places with the marker of the unsigned type. If the old type were still
        // assumed, 65535 would not count as a marker and would stay instead of becoming 77.
        const int uintMarker[3] = {1, 65535, 3};
        ASSERT_EQ(
            writeDS(h, "v", c.secondType == NC_UINT ? uintMarker : kWithMarker, 0, 0, 0, 3, 0, 0),
            0)
            << c.label;
        ASSERT_EQ(readDS(h, "v", start, nullptr, count, got), 0);
        // Without a fill value the marker is stored as it is, so -32767 comes back; a leftover
        // entry would have turned it into -1.
        EXPECT_EQ(got[1], c.secondFill != 0 ? c.secondFill : -32767) << c.label;
        ASSERT_EQ(endDS(h), 0);
        EXPECT_EQ(readInts(second, "v")[1], c.secondFill == 0 ? -32767 : c.secondFill) << c.label;
        // The first file must still hold its own replaced marker, which shows that nothing meant
        // for the second file reached it.
        EXPECT_EQ(readInts(first, "v")[1], -1) << c.label;
    }
}

// A file the library opened, closed behind its back with nc_close, and another file the
// program opens itself under the same id: readDS and writeDS through that id address the new
// file's variables (with their own types), whatever the old record held, read-only or not.
TEST(ChunksLookupCache, AFileTheProgramOpensUnderAStaleIdIsReadAsItIs) {
    TempDir dir;
    for (const bool readOnly : {true, false}) {
        const std::string first = dir.file("first.nc"), second = dir.file("second.nc");
        // first: "v" (double); second: "v" (int) under the same varid, and "w".
        const auto defineFirst = [](int id) {
            int dim = -1, varid = -1;
            NCOK(nc_def_dim(id, "n", 3, &dim));
            NCOK(nc_def_var(id, "v", NC_DOUBLE, 1, &dim, &varid));
            const double doubles[3] = {0.5, 1.5, 2.5};
            NCOK(nc_put_var_double(id, varid, doubles));
        };
        int ncid = -1;
        {
            dsHandle h = startDS(second.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
            defineInts(h.fid, "v", -5);
            defineInts(h.fid, "w", -3);
            const int w[3] = {7, 8, 9}, v[3] = {4, 5, 6};
            ASSERT_EQ(writeDS(h, "w", w, 0, 0, 0, 3, 0, 0), 0);
            ASSERT_EQ(writeDS(h, "v", v, 0, 0, 0, 3, 0, 0), 0);
            ASSERT_EQ(endDS(h), 0);
        }

        dsHandle h;
        if (readOnly) {
            NCOK(nc_create(first.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid));
            defineFirst(ncid);
            NCOK(nc_close(ncid));
            h = openDS(first.c_str());
        } else {
            h = startDS(first.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
            defineFirst(h.fid);
        }
        double d[3] = {};
        const int32_t start[3] = {0, 0, 0}, count[3] = {3, 0, 0};
        ASSERT_EQ(readDS(h, "v", start, nullptr, count, d), 0);
        const int firstId = h.fid;
        NCOK(nc_close(h.fid));  // not through endDS: the library is not told
        NCOK(nc_open(second.c_str(), readOnly ? NC_NOWRITE : NC_WRITE, &ncid));
        ASSERT_EQ(ncid, firstId) << "the test needs netCDF to give the id again";
        const dsHandle own = {ncid, -1, FF_NCDF4, 0};
        int got[4] = {0, 0, 0, 0x5a5a5a5a};  // the last one past what the read may touch
        ASSERT_EQ(readDS(own, "v", start, nullptr, count, got), 0) << readOnly;
        EXPECT_EQ(std::vector<int>(got, got + 4), (std::vector<int>{4, 5, 6, 0x5a5a5a5a}))
            << readOnly;
        if (!readOnly) {
            const int again[3] = {1, -32767, 3};
            ASSERT_EQ(writeDS(own, "v", again, 0, 0, 0, 3, 0, 0), 0);
        }
        NCOK(nc_close(ncid));
        EXPECT_EQ(readInts(second, "v"),
                  readOnly ? (std::vector<int>{4, 5, 6}) : (std::vector<int>{1, -5, 3}));
        EXPECT_EQ(readInts(second, "w"), (std::vector<int>{7, 8, 9}));
    }
}

// A file under the same id whose variable matches the first in everything but a dimension's
// length: a slab that fits the new length is written, not refused by the old one.
TEST(ChunksLookupCache, AnotherFileWithALongerDimensionTakesItsWholeLength) {
    TempDir dir;
    const std::string first = dir.file("first.nc"), second = dir.file("second.nc");
    dsHandle h = startDS(first.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    defineInts(h.fid, "v", -1);
    ASSERT_EQ(writeDS(h, "v", kWithMarker, 0, 0, 0, 3, 0, 0), 0);
    const int firstId = h.fid;
    NCOK(nc_close(h.fid));  // not through endDS: the cache is not told

    h = startDS(second.c_str(), FF_NCDF4, ACCESS_CREATE, 0);
    ASSERT_EQ(h.fid, firstId) << "the test needs netCDF to give the id again";
    int dim = -1, varid = -1;
    const int fill = -1;
    // Name, type, fill value and variable id are all the same as in the first file. The length of
    // 5 instead of 3 is the one thing that differs.
    NCOK(nc_def_dim(h.fid, "v_n", 5, &dim));
    NCOK(nc_def_var(h.fid, "v", NC_INT, 1, &dim, &varid));
    NCOK(nc_put_att(h.fid, varid, "_FillValue", NC_INT, 1, &fill));
    const int tail[2] = {-32767, 9};
    // Writes places 3 and 4. Against the remembered length of 3 the start would already lie at the
    // end and the write would be refused.
    EXPECT_EQ(writeDS(h, "v", tail, 3, 0, 0, 2, 0, 0), 0);
    ASSERT_EQ(endDS(h), 0);

    int ncid = -1, back[5] = {};
    NCOK(nc_open(second.c_str(), NC_NOWRITE, &ncid));
    NCOK(nc_inq_varid(ncid, "v", &varid));
    NCOK(nc_get_var_int(ncid, varid, back));
    nc_close(ncid);
    // Places 0 to 2 were not written and read as fill. Place 3 is -1 as well, but as the replaced
    // marker, so the 9 at the end is what proves that the slab arrived.
    EXPECT_EQ(std::vector<int>(back, back + 5), (std::vector<int>{-1, -1, -1, -1, 9}));
}

}  // namespace
