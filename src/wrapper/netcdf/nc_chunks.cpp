#include "nc_chunks.h"

#include <hdf5.h>
#include <libdeflate.h>
#include <netcdf.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nc_pool.h"
#include "report.h"

namespace km::nc {

namespace {

// netCDF numbers the groups of a file in the low bits of an ncid.
constexpr int kGroupBits = 0xffff;
// A band larger than this is left to the direct path.
constexpr size_t kMaxBandBytes = size_t{256} << 20;

// The compressor level that gives a stream no larger than zlib's at the variable's level, in
// about half the time (measured on packed scenes: libdeflate's lowest levels trade size for
// speed further than zlib's do).
int compressorLevel(int level) {
    static constexpr int kLevels[10] = {0, 4, 6, 7, 4, 5, 6, 7, 8, 9};
    return kLevels[std::clamp(level, 0, 9)];
}

// One compressor per level and thread, kept for the thread's life.
libdeflate_compressor *compressor(int level) {
    struct Compressors {
        std::array<libdeflate_compressor *, 13> byLevel{};
        ~Compressors() {
            for (auto *c : byLevel) {
                if (c != nullptr) {
                    libdeflate_free_compressor(c);
                }
            }
        }
    };
    thread_local Compressors compressors;
    auto *&c = compressors.byLevel[static_cast<size_t>(level)];
    if (c == nullptr) {
        c = libdeflate_alloc_compressor(level);
    }
    return c;
}

enum class BandState : uint8_t { untouched, pending, submitted, direct };

// The values of one band: whole lines, as many as a chunk has.  Once handed to the pool it
// is read by the band's chunk jobs and released when the last of them has been stored.
struct BandValues {
    std::unique_ptr<unsigned char[]> bytes;  // uninitialised until written or filled
    size_t jobsLeft = 0;
};

// A band being assembled.
struct Band {
    std::unique_ptr<BandValues> values;
    std::vector<bool> written;
    size_t nWritten = 0;
};

// What the workers read of a variable: fixed once the variable has been looked at.
struct Layout {
    int rank = 0;
    size_t dims[3] = {1, 1, 1};
    size_t chunk[3] = {1, 1, 1};
    size_t elem = 0;
    size_t lineElems = 0;       // elements of one line (dims after the first)
    size_t chunkElems = 0;      // elements of one chunk
    size_t across[2] = {1, 1};  // chunks of a band along the second and third dimensions
    bool shuffle = false;
    int level = 0;
    std::vector<unsigned char> fill;  // one element
};

struct ReadBand;

struct Var {
    int ncid = -1;
    int varid = -1;
    std::string name;
    bool eligible = false;
    hid_t dset = -1;
    Layout layout;
    size_t nBands = 0;
    std::vector<BandState> states;
    std::vector<std::unique_ptr<Band>> bands;
    size_t nPending = 0;
    std::deque<std::unique_ptr<ReadBand>> decoded;  // read-only files: bands ahead
    size_t lastRead = SIZE_MAX;                     // the band the last read ended in
};

// A band of a read-only file being (or having been) decompressed by the pool: every chunk
// of it read raw on the caller's thread, inflated and unshuffled by a worker into values.
struct ReadBand {
    size_t band = 0;
    bool usable = true;  // false: a chunk missing, filtered otherwise, or failing to inflate
    std::unique_ptr<unsigned char[]> values;
    std::vector<std::vector<unsigned char>> raw;
    std::vector<std::unique_ptr<Ticket>> tickets;
    std::unique_ptr<bool[]> ok;
    void wait() const {
        for (const auto &t : tickets) {
            t->wait();
        }
    }
};

struct Result {
    std::vector<unsigned char> bytes;
    bool ok = false;
};

struct Job {
    Var *var;
    hsize_t offset[3];
    BandValues *band;
    std::unique_ptr<Ticket> ticket;
    std::unique_ptr<Result> result;
};

// Lets a stored job's band go when it was the band's last.
void done(Job &job) {
    if (--job.band->jobsLeft == 0) {
        delete job.band;
    }
}

struct File {
    File() = default;
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    // The pool's queued jobs run first: they read the variables' layouts.
    ~File() {
        pool.reset();
        while (!inflight.empty()) {
            done(inflight.front());
            inflight.pop_front();
        }
    }

    int ncid = -1;  // the root group
    int threads = 1;
    bool readOnly = false;
    std::string path;  // absolute, as it was when the file was created ("" when unknown)
    bool triedHdf5 = false;
    hid_t h5 = -1;
    std::unique_ptr<Pool> pool;
    std::vector<std::unique_ptr<Var>> vars;
    std::deque<Job> inflight;
};

std::vector<std::unique_ptr<File>> &files() {
    static std::vector<std::unique_ptr<File>> all;
    return all;
}

File *findFile(int ncid) {
    for (auto &f : files()) {
        if ((f->ncid & ~kGroupBits) == (ncid & ~kGroupBits)) {
            return f.get();
        }
    }
    return nullptr;
}

// A chunk that could not be compressed or stored: the variable's write failed, reported on
// the caller's thread (the workers report nothing).  The entry point it leaves drops the
// file's engine state.
//
// HDF5 cannot close a file whose writes failed: its exit handler, which closes the files
// still open, crashes on it (the direct path meets the same).  Where the failure ends the
// process, it therefore ends without the exit handlers.
[[noreturn]] void writeFailure(const std::string &name, int status) {
    failure(KM_HERE, nc_strerror(status), name.c_str());
    recordStatus(status);
    endProcessWithoutExitHandlers(1);
}

// ---- the workers' part: plain memory only ---------------------------------------------

// Builds chunk (j, k) of a band in chunk order, the fill value outside the variable.
void gather(const Layout &l, const unsigned char *band, size_t j, size_t k, unsigned char *out) {
    const size_t e = l.elem;
    const size_t first1 = j * l.chunk[1], first2 = k * l.chunk[2];
    const size_t run = std::min(l.chunk[2], l.dims[2] - first2);
    unsigned char *p = out;
    for (size_t i0 = 0; i0 < l.chunk[0]; ++i0) {
        for (size_t i1 = 0; i1 < l.chunk[1]; ++i1) {
            size_t done = 0;
            if (first1 + i1 < l.dims[1]) {
                const size_t from = ((i0 * l.dims[1] + first1 + i1) * l.dims[2] + first2) * e;
                std::memcpy(p, band + from, run * e);
                done = run;
            }
            for (size_t i2 = done; i2 < l.chunk[2]; ++i2) {
                std::memcpy(p + i2 * e, l.fill.data(), e);
            }
            p += l.chunk[2] * e;
        }
    }
}

// HDF5's shuffle: byte b of element i goes to position b * n + i; unshuffle undoes it.  The
// element size is a constant in the loops, which then vectorise.
template <size_t E>
void shuffleAs(const unsigned char *in, size_t n, unsigned char *out) {
    for (size_t i = 0; i < n; ++i) {
        for (size_t b = 0; b < E; ++b) {
            out[b * n + i] = in[i * E + b];
        }
    }
}

template <size_t E>
void unshuffleAs(const unsigned char *in, size_t n, unsigned char *out) {
    for (size_t i = 0; i < n; ++i) {
        for (size_t b = 0; b < E; ++b) {
            out[i * E + b] = in[b * n + i];
        }
    }
}

void shuffleBytes(const unsigned char *in, size_t n, size_t e, unsigned char *out, bool undo) {
    switch (e) {
        case 2:
            return undo ? unshuffleAs<2>(in, n, out) : shuffleAs<2>(in, n, out);
        case 4:
            return undo ? unshuffleAs<4>(in, n, out) : shuffleAs<4>(in, n, out);
        default:
            return undo ? unshuffleAs<8>(in, n, out) : shuffleAs<8>(in, n, out);
    }
}

void compressChunk(const Layout &l, const unsigned char *band, size_t j, size_t k,
                   Result &result) noexcept {
    try {
        thread_local std::vector<unsigned char> gathered, shuffled, packed;
        const size_t bytes = l.chunkElems * l.elem;
        const unsigned char *src = band;
        if (l.across[0] != 1 || l.across[1] != 1 || l.chunk[1] != l.dims[1] ||
            l.chunk[2] != l.dims[2]) {
            gathered.resize(bytes);
            gather(l, band, j, k, gathered.data());
            src = gathered.data();
        }
        if (l.shuffle && l.elem > 1 && l.chunkElems > 1) {
            shuffled.resize(bytes);
            shuffleBytes(src, l.chunkElems, l.elem, shuffled.data(), false);
            src = shuffled.data();
        }
        libdeflate_compressor *c = compressor(compressorLevel(l.level));
        if (c == nullptr) {
            return;
        }
        packed.resize(libdeflate_zlib_compress_bound(c, bytes));
        const size_t size = libdeflate_zlib_compress(c, src, bytes, packed.data(), packed.size());
        if (size == 0) {
            return;
        }
        result.bytes.assign(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(size));
        result.ok = true;
    } catch (const std::bad_alloc &) {
        result.ok = false;
    }
}

libdeflate_decompressor *decompressor() {
    struct Owner {
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        ~Owner() {
            if (d != nullptr) {
                libdeflate_free_decompressor(d);
            }
        }
    };
    thread_local Owner owner;
    return owner.d;
}

// Inflates chunk (j, k) of a band and puts its values in place in the band's lines.
bool inflateChunk(const Layout &l, const std::vector<unsigned char> &raw, size_t j, size_t k,
                  unsigned char *band) noexcept {
    try {
        thread_local std::vector<unsigned char> inflated, plain;
        const size_t bytes = l.chunkElems * l.elem;
        inflated.resize(bytes);
        size_t actual = 0;
        libdeflate_decompressor *d = decompressor();
        if (d == nullptr ||
            libdeflate_zlib_decompress(d, raw.data(), raw.size(), inflated.data(), bytes,
                                       &actual) != LIBDEFLATE_SUCCESS ||
            actual != bytes) {
            return false;
        }
        const unsigned char *src = inflated.data();
        if (l.shuffle && l.elem > 1 && l.chunkElems > 1) {
            plain.resize(bytes);
            shuffleBytes(src, l.chunkElems, l.elem, plain.data(), true);
            src = plain.data();
        }
        // The chunk's rows within the variable go to their places in the band's lines.
        const size_t e = l.elem;
        const size_t first1 = j * l.chunk[1], first2 = k * l.chunk[2];
        const size_t run = std::min(l.chunk[2], l.dims[2] - first2);
        for (size_t i0 = 0; i0 < l.chunk[0]; ++i0) {
            for (size_t i1 = 0; i1 < l.chunk[1] && first1 + i1 < l.dims[1]; ++i1) {
                const size_t to = ((i0 * l.dims[1] + first1 + i1) * l.dims[2] + first2) * e;
                std::memcpy(band + to, src + (i0 * l.chunk[1] + i1) * l.chunk[2] * e, run * e);
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// ---- the caller's part -------------------------------------------------------------------

// Sets n elements at p to the one-element value fill.
void fillElements(unsigned char *p, size_t n, const std::vector<unsigned char> &fill) {
    auto as = [&](auto value) {
        std::memcpy(&value, fill.data(), sizeof value);
        std::fill_n(reinterpret_cast<decltype(value) *>(p), n, value);
    };
    switch (fill.size()) {
        case 1:
            std::memset(p, fill[0], n);
            break;
        case 2:
            as(uint16_t{});
            break;
        case 4:
            as(uint32_t{});
            break;
        default:
            as(uint64_t{});
    }
}

void store(Job &job) {
    job.ticket->wait();
    Var &v = *job.var;
    if (!job.result->ok) {
        writeFailure(v.name, NC_ENOMEM);
    }
    herr_t status = -1;
    H5E_BEGIN_TRY {
        status = H5Dwrite_chunk(v.dset, H5P_DEFAULT, 0, job.offset, job.result->bytes.size(),
                                job.result->bytes.data());
    }
    H5E_END_TRY;
    if (status < 0) {
        writeFailure(v.name, NC_EHDFERR);
    }
}

// Stores the chunks at the head of the queue that are ready.
void storeFront(File &f) {
    store(f.inflight.front());
    done(f.inflight.front());
    f.inflight.pop_front();
}

void harvest(File &f) {
    while (!f.inflight.empty() && f.inflight.front().ticket->done()) {
        storeFront(f);
    }
}

void drain(File &f) {
    while (!f.inflight.empty()) {
        storeFront(f);
    }
}

void submitBand(File &f, Var &v, size_t b) {
    // Lines never written (those past the last line among them) hold the fill value, as
    // they would in a chunk HDF5 creates.
    const Layout &layout = v.layout;
    const size_t lineBytes = layout.lineElems * layout.elem;
    for (size_t i = 0; i < layout.chunk[0]; ++i) {
        if (!v.bands[b]->written[i]) {
            fillElements(v.bands[b]->values->bytes.get() + i * lineBytes, layout.lineElems,
                         layout.fill);
        }
    }
    BandValues *values = v.bands[b]->values.release();
    v.bands[b].reset();
    v.states[b] = BandState::submitted;
    --v.nPending;
    const Layout &l = v.layout;
    const size_t maxInflight = static_cast<size_t>(2 * f.pool->threads() + 2);
    const size_t jobs = l.across[0] * l.across[1];
    values->jobsLeft = jobs;
    size_t queued = 0;
    try {
        for (size_t j = 0; j < l.across[0]; ++j) {
            for (size_t k = 0; k < l.across[1]; ++k) {
                Job job{&v,
                        {b * l.chunk[0], j * l.chunk[1], k * l.chunk[2]},
                        values,
                        std::make_unique<Ticket>(),
                        std::make_unique<Result>()};
                Result *result = job.result.get();
                Ticket *ticket = job.ticket.get();
                std::function<void()> work = [&l, values, j, k, result] {
                    compressChunk(l, values->bytes.get(), j, k, *result);
                };
                f.inflight.push_back(std::move(job));
                ++queued;
                f.pool->submit(std::move(work), ticket);
                while (f.inflight.size() > maxInflight) {
                    storeFront(f);
                }
            }
        }
    } catch (...) {
        // The band's jobs that were never queued will not let it go; the file's engine
        // state is dropped on the way out, and the queued ones with it.
        values->jobsLeft -= jobs - queued;
        if (values->jobsLeft == 0) {
            delete values;
        }
        throw;
    }
    harvest(f);
}

// Hands every band being assembled whose lines meet [first, last) to the pool, then stores
// everything pending in the file.
void flushLines(File &f, Var &v, size_t first, size_t last) {
    const size_t lines = v.layout.chunk[0];
    for (size_t b = first / lines; b < v.nBands && b * lines < last; ++b) {
        if (v.states[b] == BandState::pending) {
            submitBand(f, v, b);
        }
    }
    drain(f);
}

bool openDataset(File &f, Var &v, int ncid, const char *name) {
    if (!f.triedHdf5 && !f.path.empty()) {
        f.triedHdf5 = true;
        // The same file, opened again in this process, is the same HDF5 file as netCDF's;
        // a second file identifier on it shows that it is (another file would have none).
        H5E_BEGIN_TRY {
            f.h5 = H5Fopen(f.path.c_str(), f.readOnly ? H5F_ACC_RDONLY : H5F_ACC_RDWR, H5P_DEFAULT);
            if (f.h5 >= 0 && H5Fget_obj_count(f.h5, H5F_OBJ_FILE) < 2) {
                H5Fclose(f.h5);
                f.h5 = -1;
            }
        }
        H5E_END_TRY;
    }
    if (f.h5 < 0) {
        return false;
    }
    size_t length = 0;
    if (nc_inq_grpname_full(ncid, &length, nullptr) != NC_NOERR) {
        return false;
    }
    std::string group(length, '\0');
    if (nc_inq_grpname_full(ncid, &length, group.data()) != NC_NOERR) {
        return false;
    }
    if (group.back() != '/') {
        group += '/';
    }
    // A variable that shares a dimension's name without being its coordinate is stored
    // under a prefixed name.
    H5E_BEGIN_TRY {
        v.dset = H5Dopen2(f.h5, (group + "_nc4_non_coord_" + name).c_str(), H5P_DEFAULT);
        if (v.dset < 0) {
            v.dset = H5Dopen2(f.h5, (group + name).c_str(), H5P_DEFAULT);
        }
    }
    H5E_END_TRY;
    return v.dset >= 0;
}

// Whether the HDF5 dataset is stored as the layout says: chunked, no unlimited dimension,
// shuffle (when set) then deflate at the level and nothing else, little-endian elements of
// the size.  The fill value of new chunks comes from it.
bool datasetMatches(Var &v) {
    Layout &l = v.layout;
    bool ok = false;
    H5E_BEGIN_TRY {
        const hid_t space = H5Dget_space(v.dset);
        const hid_t dcpl = H5Dget_create_plist(v.dset);
        const hid_t type = H5Dget_type(v.dset);
        ok = space >= 0 && dcpl >= 0 && type >= 0;
        hsize_t dims[H5S_MAX_RANK], maxdims[H5S_MAX_RANK], chunk[H5S_MAX_RANK];
        ok = ok && H5Sget_simple_extent_ndims(space) == l.rank &&
             H5Sget_simple_extent_dims(space, dims, maxdims) == l.rank &&
             H5Pget_layout(dcpl) == H5D_CHUNKED && H5Pget_chunk(dcpl, l.rank, chunk) == l.rank;
        for (int d = 0; ok && d < l.rank; ++d) {
            ok = dims[d] == l.dims[d] && maxdims[d] == dims[d] && chunk[d] == l.chunk[d];
        }
        const int nFilters = ok ? H5Pget_nfilters(dcpl) : -1;
        ok = ok && nFilters == (l.shuffle ? 2 : 1);
        for (int i = 0; ok && i < nFilters; ++i) {
            unsigned flags = 0, values[8] = {};
            size_t nValues = 8;
            const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nValues,
                                                   values, 0, nullptr, nullptr);
            if (l.shuffle && i == 0) {
                ok = id == H5Z_FILTER_SHUFFLE;
            } else {
                ok = id == H5Z_FILTER_DEFLATE && nValues >= 1 &&
                     values[0] == static_cast<unsigned>(l.level);
            }
        }
        const H5T_class_t cls = ok ? H5Tget_class(type) : H5T_NO_CLASS;
        ok = ok && H5Tget_size(type) == l.elem &&
             ((cls == H5T_STRING && l.elem == 1 && H5Tis_variable_str(type) == 0) ||
              ((cls == H5T_INTEGER || cls == H5T_FLOAT) &&
               (l.elem == 1 || H5Tget_order(type) == H5T_ORDER_LE)));
        l.fill.assign(l.elem, 0);
        H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
        if (ok && H5Pfill_value_defined(dcpl, &defined) >= 0 &&
            defined != H5D_FILL_VALUE_UNDEFINED) {
            ok = H5Pget_fill_value(dcpl, type, l.fill.data()) >= 0;
        }
        if (type >= 0) H5Tclose(type);
        if (dcpl >= 0) H5Pclose(dcpl);
        if (space >= 0) H5Sclose(space);
    }
    H5E_END_TRY;
    return ok;
}

// Looks the variable over on its first write; false leaves it to the direct path.
bool setUp(File &f, Var &v, int ncid, int varid, const char *name) {
    if constexpr (std::endian::native != std::endian::little) {
        return false;
    }
    Layout &l = v.layout;
    int rank = 0, storage = 0, shuffle = 0, deflate = 0, level = 0, fletcher = 0;
    nc_type type = NC_NAT;
    int dimids[NC_MAX_VAR_DIMS];
    size_t chunks[NC_MAX_VAR_DIMS];
    if (nc_inq_var(ncid, varid, nullptr, &type, &rank, dimids, nullptr) != NC_NOERR || rank < 1 ||
        rank > 3 || nc_inq_var_chunking(ncid, varid, &storage, chunks) != NC_NOERR ||
        storage != NC_CHUNKED ||
        nc_inq_var_deflate(ncid, varid, &shuffle, &deflate, &level) != NC_NOERR || !deflate ||
        nc_inq_var_fletcher32(ncid, varid, &fletcher) != NC_NOERR || fletcher ||
        nc_inq_type(ncid, type, nullptr, &l.elem) != NC_NOERR || type > NC_UINT || type < NC_BYTE) {
        return false;
    }
    l.rank = rank;
    l.shuffle = shuffle != 0;
    l.level = level;
    for (int d = 0; d < rank; ++d) {
        if (nc_inq_dimlen(ncid, dimids[d], &l.dims[d]) != NC_NOERR || l.dims[d] == 0) {
            return false;
        }
        l.chunk[d] = chunks[d];
    }
    l.lineElems = l.dims[1] * l.dims[2];
    l.chunkElems = l.chunk[0] * l.chunk[1] * l.chunk[2];
    l.across[0] = (l.dims[1] + l.chunk[1] - 1) / l.chunk[1];
    l.across[1] = (l.dims[2] + l.chunk[2] - 1) / l.chunk[2];
    if (l.chunk[0] * l.lineElems * l.elem > kMaxBandBytes) {
        return false;
    }
    // A write of nothing takes the file out of define mode as the first write would, and
    // marks the variable as written (its fill value is then fixed).
    const size_t zero[NC_MAX_VAR_DIMS] = {};
    const double nothing = 0;
    if ((!f.readOnly && nc_put_vara(ncid, varid, zero, zero, &nothing) != NC_NOERR) ||
        !openDataset(f, v, ncid, name) || !datasetMatches(v)) {
        return false;
    }
    v.nBands = (l.dims[0] + l.chunk[0] - 1) / l.chunk[0];
    v.states.assign(v.nBands, BandState::untouched);
    v.bands.resize(v.nBands);
    if (!f.pool) {
        f.pool = std::make_unique<Pool>(f.threads > 1 ? f.threads : 0);
    }
    return true;
}

// The HDF5 file identifiers that could not be closed (their flush could not be written, after
// a failed chunk), with the ncid of their file: closed again when the file is.
std::vector<std::pair<int, hid_t>> &unclosed() {
    static std::vector<std::pair<int, hid_t>> all;
    return all;
}

// Closes the identifiers left open on the file ncid belongs to.
void closeUnclosed(int ncid) noexcept {
    std::erase_if(unclosed(), [&](const auto &u) {
        if ((u.first & ~kGroupBits) != (ncid & ~kGroupBits)) {
            return false;
        }
        H5E_BEGIN_TRY { H5Fclose(u.second); }
        H5E_END_TRY;
        return true;
    });
}

// Closes what the file holds in HDF5 (what is pending goes with the file).
void release(File &f) noexcept {
    H5E_BEGIN_TRY {
        for (auto &v : f.vars) {
            if (v->dset >= 0) {
                H5Dclose(v->dset);
            }
        }
        if (f.h5 >= 0 && H5Fclose(f.h5) < 0) {
            try {
                unclosed().emplace_back(f.ncid, f.h5);
            } catch (const std::bad_alloc &) {
                // no room to keep it: HDF5 keeps the file open
            }
        }
    }
    H5E_END_TRY;
}

Var *findVar(File &f, int ncid, int varid) {
    for (auto &v : f.vars) {
        if (v->ncid == ncid && v->varid == varid) {
            return v.get();
        }
    }
    return nullptr;
}

Var &var(File &f, int ncid, int varid, const char *name) {
    if (Var *v = findVar(f, ncid, varid)) {
        return *v;
    }
    auto v = std::make_unique<Var>();
    v->ncid = ncid;
    v->varid = varid;
    v->name = name;
    v->eligible = setUp(f, *v, ncid, varid, name);
    f.vars.push_back(std::move(v));
    return *f.vars.back();
}

// Lets the engine state of the file ncid belongs to go: the pool's work and everything
// pending are dropped, the HDF5 identifiers closed.  The file's later reads and writes go to
// netCDF.
void drop(int ncid) noexcept {
    auto &all = files();
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto &f) {
        return (f->ncid & ~kGroupBits) == (ncid & ~kGroupBits);
    });
    if (it != all.end()) {
        release(**it);
        all.erase(it);
    }
}

// Runs step on the engine state of the file ncid belongs to.  A failure that leaves it (a
// chunk that could not be stored, an exhausted heap) drops that state on its way to the
// caller: nothing half done stays behind to be met, or reported, again.
template <class Step>
auto droppedOnFailure(int ncid, Step &&step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        drop(ncid);
        throw;
    }
}

// Takes the write of chunksPut, or returns false.
bool putLines(File &f, int ncid, int varid, const char *name, const void *values,
              const size_t start[3], const size_t count[3]) {
    Var &v = var(f, ncid, varid, name);
    if (!v.eligible) {
        return false;
    }
    harvest(f);
    const Layout &l = v.layout;
    const size_t first = start[0], n = count[0];
    bool whole = n > 0 && first <= l.dims[0] && n <= l.dims[0] - first;
    for (int d = 1; d < l.rank; ++d) {
        whole = whole && start[d] == 0 && count[d] == l.dims[d];
    }
    const size_t lines = l.chunk[0];
    for (size_t b = first / lines; whole && b * lines < first + n; ++b) {
        whole = v.states[b] == BandState::untouched || v.states[b] == BandState::pending;
    }
    if (!whole) {
        // The direct path: what is pending for these lines goes first, and the bands they
        // meet stay on the direct path.
        const size_t last = first + std::min(n, l.dims[0] - std::min(first, l.dims[0]));
        flushLines(f, v, first, last);
        for (size_t b = first / lines; b < v.nBands && b * lines < last; ++b) {
            v.states[b] = BandState::direct;
        }
        return false;
    }
    const size_t lineBytes = l.lineElems * l.elem;
    const auto *from = static_cast<const unsigned char *>(values);
    for (size_t line = first; line < first + n; ++line, from += lineBytes) {
        const size_t b = line / lines, i = line % lines;
        if (v.states[b] == BandState::untouched) {
            auto band = std::make_unique<Band>();
            const size_t elems = lines * l.lineElems;
            band->values = std::make_unique<BandValues>();
            band->values->bytes.reset(new unsigned char[elems * l.elem]);
            band->written.assign(lines, false);
            v.bands[b] = std::move(band);
            v.states[b] = BandState::pending;
            ++v.nPending;
        }
        Band &band = *v.bands[b];
        std::memcpy(band.values->bytes.get() + i * lineBytes, from, lineBytes);
        if (!band.written[i]) {
            band.written[i] = true;
            const size_t inBand = std::min(lines, l.dims[0] - b * lines);
            if (++band.nWritten == inBand) {
                submitBand(f, v, b);
            }
        }
    }
    return true;
}

}  // namespace

void chunksFileCreated(int ncid) { chunksFileOpened(ncid, false); }

void chunksFileOpened(int ncid, bool readOnly) {
    const int32_t threads = threadSetting();
    if (threads == 0) {
        return;
    }
    auto f = std::make_unique<File>();
    f->ncid = ncid;
    f->threads = threads;
    f->readOnly = readOnly;
    // The path as netCDF took it, made absolute now: the process may change its directory.
    size_t length = 0;
    if (nc_inq_path(ncid, &length, nullptr) == NC_NOERR) {
        std::string path(length, '\0');
        if (nc_inq_path(ncid, &length, path.data()) == NC_NOERR) {
            if (char *absolute = realpath(path.c_str(), nullptr); absolute != nullptr) {
                f->path = absolute;
                std::free(absolute);
            }
        }
    }
    // An entry left by a file closed behind the library's back is stale.
    closeUnclosed(ncid);
    std::erase_if(files(), [&](const auto &old) {
        const bool stale = (old->ncid & ~kGroupBits) == (ncid & ~kGroupBits);
        if (stale) {
            release(*old);
        }
        return stale;
    });
    files().push_back(std::move(f));
}

bool chunksPut(int ncid, int varid, const char *name, const void *values, const size_t start[3],
               const size_t count[3]) {
    File *f = findFile(ncid);
    if (f == nullptr) {
        return false;
    }
    return droppedOnFailure(ncid,
                            [&] { return putLines(*f, ncid, varid, name, values, start, count); });
}

void chunksBeforeRead(int ncid, int varid) {
    if (File *f = findFile(ncid); f != nullptr) {
        if (Var *v = findVar(*f, ncid, varid); v != nullptr && v->eligible) {
            droppedOnFailure(ncid, [&] { drain(*f); });
        }
    }
}

void chunksAfterRead(int ncid, int varid, const size_t start[3], const size_t count[3],
                     void *data) {
    File *f = findFile(ncid);
    Var *v = f != nullptr ? findVar(*f, ncid, varid) : nullptr;
    if (v == nullptr || !v->eligible || v->nPending == 0) {
        return;
    }
    const Layout &l = v->layout;
    size_t s[3] = {0, 0, 0}, c[3] = {1, 1, 1};
    for (int d = 0; d < l.rank; ++d) {
        s[d] = start[d];
        c[d] = count[d];
    }
    const size_t lines = l.chunk[0], e = l.elem;
    auto *out = static_cast<unsigned char *>(data);
    for (size_t line = s[0]; line < s[0] + c[0]; ++line) {
        const size_t b = line / lines;
        if (v->states[b] != BandState::pending) {
            continue;
        }
        if (!v->bands[b]->written[line - b * lines]) {
            continue;  // netCDF read the fill value there, as the band will hold
        }
        const unsigned char *band = v->bands[b]->values->bytes.get();
        for (size_t i1 = 0; i1 < c[1]; ++i1) {
            const size_t from = (((line - b * lines) * l.dims[1] + s[1] + i1) * l.dims[2] + s[2]);
            const size_t to = ((line - s[0]) * c[1] + i1) * c[2];
            std::memcpy(out + to * e, band + from * e, c[2] * e);
        }
    }
}

namespace {

// Reads the raw chunks of band b and hands them to the pool.
std::unique_ptr<ReadBand> startBand(File &f, Var &v, size_t b) {
    const Layout &l = v.layout;
    auto rb = std::make_unique<ReadBand>();
    rb->band = b;
    const size_t n = l.across[0] * l.across[1];
    rb->values.reset(new unsigned char[l.chunk[0] * l.lineElems * l.elem]);
    rb->raw.resize(n);
    rb->ok.reset(new bool[n]());
    H5E_BEGIN_TRY {
        for (size_t j = 0, c = 0; rb->usable && j < l.across[0]; ++j) {
            for (size_t k = 0; rb->usable && k < l.across[1]; ++k, ++c) {
                const hsize_t offset[3] = {b * l.chunk[0], j * l.chunk[1], k * l.chunk[2]};
                hsize_t size = 0;
                uint32_t mask = 0;
                rb->usable = H5Dget_chunk_storage_size(v.dset, offset, &size) >= 0 && size > 0;
                if (rb->usable) {
                    rb->raw[c].resize(size);
                    rb->usable =
                        H5Dread_chunk(v.dset, H5P_DEFAULT, offset, &mask, rb->raw[c].data()) >= 0 &&
                        mask == 0;
                }
            }
        }
    }
    H5E_END_TRY;
    if (!rb->usable) {
        return rb;  // read through netCDF instead
    }
    // The band may go only once the jobs queued on it have run: a job that cannot be queued
    // counts as run (and failed).
    rb->tickets.reserve(n);
    for (size_t j = 0, c = 0; j < l.across[0]; ++j) {
        for (size_t k = 0; k < l.across[1]; ++k, ++c) {
            std::function<void()> work = [&l, r = rb.get(), j, k, c] {
                r->ok[c] = inflateChunk(l, r->raw[c], j, k, r->values.get());
            };
            Ticket *ticket = rb->tickets.emplace_back(std::make_unique<Ticket>()).get();
            try {
                f.pool->submit(std::move(work), ticket);
            } catch (...) {
                ticket->markDone();
                rb->wait();
                throw;
            }
        }
    }
    return rb;
}

// The decoded band b, started now and waited for if need be; nullptr when it cannot be
// used.  Bands behind it are let go, and the next ones are started.
const ReadBand *decodedBand(File &f, Var &v, size_t b) {
    auto &d = v.decoded;
    while (!d.empty() && d.front()->band < b) {
        d.front()->wait();
        d.pop_front();
    }
    if (!d.empty() && d.front()->band > b) {
        for (auto &rb : d) {
            rb->wait();
        }
        d.clear();  // reading backwards: start again from here
    }
    // Bands ahead only for reads that go on from where the last one ended.
    const bool sequential = v.lastRead != SIZE_MAX && v.lastRead <= b && b <= v.lastRead + 1;
    v.lastRead = b;
    // The bands ahead: the pool's threads shared among the variables being read, at least two.
    size_t active = 1;
    for (const auto &other : f.vars) {
        active += other.get() != &v && !other->decoded.empty();
    }
    const size_t threads = static_cast<size_t>(std::max(1, f.pool->threads()));
    const size_t ahead = sequential ? std::max<size_t>(2, threads / active) : 0;
    for (size_t next = d.empty() ? b : d.back()->band + 1; next < v.nBands && next <= b + ahead;
         ++next) {
        std::unique_ptr<ReadBand> started = startBand(f, v, next);
        try {
            d.push_back(std::move(started));
        } catch (...) {
            started->wait();
            throw;
        }
    }
    ReadBand &rb = *d.front();
    rb.wait();
    for (size_t c = 0; rb.usable && c < rb.raw.size(); ++c) {
        rb.usable = rb.ok[c];
    }
    return rb.usable ? &rb : nullptr;
}

// Takes the read of chunksRead, or returns false.
bool readLines(File &f, int ncid, int varid, const char *name, const size_t start[3],
               const size_t count[3], void *data) {
    Var &v = var(f, ncid, varid, name);
    if (!v.eligible) {
        return false;
    }
    const Layout &l = v.layout;
    const size_t first = start[0], n = count[0];
    bool whole = n > 0 && first <= l.dims[0] && n <= l.dims[0] - first;
    for (int d = 1; d < l.rank; ++d) {
        whole = whole && start[d] == 0 && count[d] == l.dims[d];
    }
    if (!whole) {
        return false;
    }
    const size_t lines = l.chunk[0], lineBytes = l.lineElems * l.elem;
    // Band by band (a band is let go when the next is reached); a band that cannot be used
    // sends the whole read to netCDF, which writes every value again.
    auto *out = static_cast<unsigned char *>(data);
    for (size_t b = first / lines; b * lines < first + n; ++b) {
        const ReadBand *rb = decodedBand(f, v, b);
        if (rb == nullptr) {
            return false;
        }
        const size_t from = std::max(first, b * lines), to = std::min(first + n, (b + 1) * lines);
        std::memcpy(out + (from - first) * lineBytes, rb->values.get() + (from % lines) * lineBytes,
                    (to - from) * lineBytes);
    }
    return true;
}

}  // namespace

bool chunksRead(int ncid, int varid, const char *name, const size_t start[3], const size_t count[3],
                void *data) {
    File *f = findFile(ncid);
    if (f == nullptr || !f->readOnly) {
        return false;
    }
    return droppedOnFailure(ncid,
                            [&] { return readLines(*f, ncid, varid, name, start, count, data); });
}

void chunksClose(int ncid) {
    closeUnclosed(ncid);
    File *f = findFile(ncid);
    if (f == nullptr) {
        return;
    }
    droppedOnFailure(ncid, [&] {
        for (auto &v : f->vars) {
            if (v->eligible && !f->readOnly) {
                flushLines(*f, *v, 0, v->layout.dims[0]);
            }
        }
        drain(*f);
    });
    drop(ncid);
}

}  // namespace km::nc
