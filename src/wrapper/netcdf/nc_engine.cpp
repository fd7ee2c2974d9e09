// The chunk engine's write and read paths: bands of lines, their chunk jobs on the pool, the
// order in which chunks are stored, and the read-ahead of read-only files.
#include "nc_engine.h"

#include <netcdf.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nc_codec.h"
#include "nc_h5.h"
#include "nc_pool.h"
#include "report.h"
#include "settings.h"

namespace km::nc {

namespace {

// A band larger than this is left to the direct path.
constexpr size_t kMaxBandBytes = size_t{256} << 20;
// Bytes of bands read ahead of the reader, for the whole process.
constexpr size_t kReadAheadBudget = size_t{64} << 20;

// ---- band buffers ------------------------------------------------------------------------------

// Band buffers let go are kept for the next band of the same size (used on the caller's thread
// only), so that a granule does not allocate, fault in and unmap a buffer per band.  At most
// 64 MiB, all of one size.
class Buffers {
  public:
    // A buffer kept of that size, or a new one.  Kept buffers of other sizes are let go when
    // none fits: what is kept is for the bands of the moment, never more than they took.
    std::unique_ptr<unsigned char[]> take(size_t bytes) {
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            if (it->first == bytes) {
                std::unique_ptr<unsigned char[]> p = std::move(it->second);
                kept_ -= bytes;
                spare_.erase(it);
                return p;
            }
        }
        spare_.clear();
        kept_ = 0;
        return std::unique_ptr<unsigned char[]>(new unsigned char[bytes]);
    }

    void give(std::unique_ptr<unsigned char[]> p, size_t bytes) noexcept {
        if (p == nullptr || kept_ + bytes > kKept) {
            return;
        }
        try {
            spare_.emplace_back(bytes, std::move(p));
            kept_ += bytes;
        } catch (const std::bad_alloc &) {
            // let it go
        }
    }

  private:
    static constexpr size_t kKept = size_t{64} << 20;
    std::vector<std::pair<size_t, std::unique_ptr<unsigned char[]>>> spare_;
    size_t kept_ = 0;
};

Buffers &buffers() {
    static auto *b = new Buffers;  // never destroyed: see records() in nc_files.cpp
    return *b;
}

size_t aheadBytes = 0;  // of the read bands alive, all files

// ---- the state ----------------------------------------------------------------------------------

enum class BandState : uint8_t { untouched, pending, submitted, direct };

// The values of one band: whole lines, as many as a chunk has.  Once handed to the pool it is
// read by the band's chunk jobs and let go when the last of them has been stored.
//
// A band of a scaled write holds the caller's floats instead, packed in each chunk job; its
// lines never written are the fill value once packed.
struct BandValues {
    std::unique_ptr<unsigned char[]> bytes;  // uninitialised until written or filled
    size_t size = 0;
    size_t jobsLeft = 0;
    bool packed = false;  // floats, to be packed with packing
    Packing packing;
    LineCopy replace;  // how the packed codes' markers are replaced
    unsigned char replaceFill[8] = {};
    std::vector<bool> written;  // of a packed band: the lines written
    ~BandValues() { buffers().give(std::move(bytes), size); }
};

// The codes of line i of a packed band, markers replaced, into out (lineElems codes); the fill
// value for a line never written.
void packLine(const Layout &l, const BandValues &band, size_t i, bool written, unsigned char *out) {
    if (!written) {
        fillElements(out, l.lineElems, l.fill.data(), l.elem);
        return;
    }
    const auto *floats = reinterpret_cast<const float *>(band.bytes.get() + i * l.lineElems * 4);
    band.packing.pack(floats, out, l.lineElems, band.packing.scale, band.packing.offset);
    if (band.replace.copy != nullptr) {
        band.replace.copy(out, out, l.lineElems, band.replaceFill);
    }
}

// compressChunk of chunk (j, k) of a band of either kind: a packed band is packed first.
bool compressBandChunk(const Layout &l, const BandValues &band, size_t j, size_t k,
                       std::vector<unsigned char> &out) noexcept {
    if (!band.packed) {
        return compressChunk(l, band.bytes.get(), j, k, out);
    }
    try {
        // Small bands keep their scratch for the thread's life; large ones let it go.
        thread_local std::vector<unsigned char> kept;
        std::vector<unsigned char> local;
        std::vector<unsigned char> &codes = l.bandBytes() <= (size_t{1} << 20) ? kept : local;
        codes.resize(l.bandBytes());
        for (size_t i = 0; i < l.chunk[0]; ++i) {
            packLine(l, band, i, band.written[i], codes.data() + i * l.lineBytes());
        }
        return compressChunk(l, codes.data(), j, k, out);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// A band being assembled.
struct Band {
    std::unique_ptr<BandValues> values;
    std::vector<bool> written;
    size_t nWritten = 0;
};

// Whether a pending band takes the lines of a write of this kind: a packed band only those
// packed the same way, with the same replacement.
bool takes(const BandValues &band, const Packing *packing, const LineCopy &copy) {
    if (packing == nullptr) {
        return !band.packed;
    }
    return band.packed && band.packing == *packing && band.replace.copy == copy.copy &&
           (copy.copy == nullptr ||
            std::memcmp(band.replaceFill, copy.fill, band.packing.codeSize) == 0);
}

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

// A band of a read-only file being (or having been) inflated on the pool.
struct ReadBand {
    size_t band = 0;
    bool usable = true;  // false: a chunk missing, filtered otherwise, or failing to inflate
    size_t size = 0;     // of values
    size_t counted = 0;  // bytes counted in aheadBytes
    std::unique_ptr<unsigned char[]> values;
    std::vector<std::vector<unsigned char>> raw;
    std::vector<std::unique_ptr<Ticket>> tickets;
    std::unique_ptr<bool[]> ok;

    void wait() const {
        for (const auto &t : tickets) {
            t->wait();
        }
    }
    ~ReadBand() {
        wait();
        aheadBytes -= counted;
        buffers().give(std::move(values), size);
    }
};

struct Result {
    std::vector<unsigned char> bytes;
    bool ok = false;
};

// One chunk of a band handed to the pool, to be stored in its turn.
struct Job {
    Var *var;
    size_t offset[3];
    size_t j, k;
    BandValues *band;
    std::unique_ptr<Ticket> ticket;
    std::unique_ptr<Result> result;
};

}  // namespace

struct Engine {
    Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine();

    unsigned generation = 0;
    bool readOnly = false;
    std::string path;
    bool triedHdf5 = false;
    hid_t h5 = -1;
    std::vector<std::unique_ptr<Var>> vars;
    std::vector<Job> jobs;  // [head, end): handed out, stored in this order
    size_t head = 0;
    // A chunk that could not be stored fails the file: its status and variable.
    int failedStatus = NC_NOERR;
    std::string failedVar;

    size_t inflight() const { return jobs.size() - head; }
};

namespace {

// Lets a stored (or abandoned) job's band go when it was the band's last.
void release(Job &job) noexcept {
    if (--job.band->jobsLeft == 0) {
        delete job.band;
    }
    job.band = nullptr;
    job.ticket.reset();
    job.result.reset();
}

// Engines of a parent process, met in a fork() child: never touched, never destroyed.
std::vector<Engine *> &abandoned() {
    static auto *all = new std::vector<Engine *>;
    return *all;
}

}  // namespace

// Waits for the engine's jobs (they read its variables' layouts and bands), then closes what
// it holds in HDF5.
Engine::~Engine() {
    for (size_t i = head; i < jobs.size(); ++i) {
        jobs[i].ticket->wait();
        release(jobs[i]);
    }
    for (auto &v : vars) {
        v->decoded.clear();
        if (v->dset >= 0) {
            h5::closeDataset(v->dset);
        }
    }
    if (h5 >= 0) {
        h5::closeFile(h5);
    }
}

void EngineDeleter::operator()(Engine *engine) const noexcept {
    if (engine->generation != forkGeneration()) {
        try {
            abandoned().push_back(engine);
        } catch (...) {
            // unreachable, and still never touched
        }
        return;
    }
    delete engine;
}

namespace {

// Lets every job and band of the engine go, the pool's work waited for.
void abandonWork(Engine &e) noexcept {
    for (size_t i = e.head; i < e.jobs.size(); ++i) {
        e.jobs[i].ticket->wait();
        release(e.jobs[i]);
    }
    e.jobs.clear();
    e.head = 0;
    for (auto &v : e.vars) {
        for (auto &band : v->bands) {
            band.reset();
        }
        v->nPending = 0;
    }
}

// A chunk that could not be compressed or stored: the failure of the call during which it was
// found, naming its variable.  It fails the file: what is pending is let go, and every later
// write, read and endDS of the file fails too (stickyFailure), so that no write is reported as
// done that is not in the file.
//
// HDF5 cannot close a file whose writes failed: its exit handler, which closes the files still
// open, crashes on it (the direct path meets the same).  Where the failure ends the process,
// it therefore ends without the exit handlers.
[[noreturn]] void storeFailure(Engine &e, const Var &v, int status) {
    e.failedStatus = status;
    e.failedVar = v.name;
    abandonWork(e);
    failure(KM_HERE, nc_strerror(status), e.failedVar.c_str());
    recordStatus(status);
    endProcessWithoutExitHandlers(1);
}

// A later call on a file whose chunk could not be stored: the same failure, naming the
// variable and the file.
[[noreturn]] void stickyFailure(const Engine &e) {
    const std::string what = e.failedVar + " of " + e.path;
    failure(KM_HERE, nc_strerror(e.failedStatus), what.c_str());
    recordStatus(e.failedStatus);
    endProcessWithoutExitHandlers(1);
}

// Stores the first chunk in line, once its job has run.  A chunk the pool could not compress
// (no memory there, or never queued) is compressed here.
void storeFront(Engine &e) {
    Job &job = e.jobs[e.head];
    job.ticket->wait();
    Var &v = *job.var;
    if (!job.result->ok) {
        job.result->ok = compressBandChunk(v.layout, *job.band, job.j, job.k, job.result->bytes);
        if (!job.result->ok) {
            storeFailure(e, v, NC_ENOMEM);
        }
    }
    if (!h5::writeChunk(v.dset, job.offset, job.result->bytes)) {
        storeFailure(e, v, NC_EHDFERR);
    }
    release(job);
    if (++e.head == e.jobs.size()) {
        e.jobs.clear();
        e.head = 0;
    }
}

// Stores the chunks at the head of the line that are ready.
void harvest(Engine &e) {
    while (e.head < e.jobs.size() && e.jobs[e.head].ticket->done()) {
        storeFront(e);
    }
}

void drain(Engine &e) {
    while (e.head < e.jobs.size()) {
        storeFront(e);
    }
}

// Chunks in flight beyond this many per file are stored before more are handed out.
size_t maxInflight() { return static_cast<size_t>(2 * poolThreads() + 2); }

// Hands band b of v, complete or not, to the pool.  All or nothing: when memory for its jobs
// cannot be had, the band stays pending as it was.
void submitBand(Engine &e, Var &v, size_t b) {
    const Layout &l = v.layout;
    Band &band = *v.bands[b];
    const size_t n = l.chunksPerBand();
    // Room in the line first, and every job made: nothing below throws.
    if (e.head > 0 && e.head * 2 >= e.jobs.size()) {
        e.jobs.erase(e.jobs.begin(), e.jobs.begin() + static_cast<ptrdiff_t>(e.head));
        e.head = 0;
    }
    e.jobs.reserve(e.jobs.size() + n);
    std::vector<Job> made;
    made.reserve(n);
    BandValues *values = band.values.get();
    for (size_t j = 0; j < l.across[0]; ++j) {
        for (size_t k = 0; k < l.across[1]; ++k) {
            made.push_back(Job{&v,
                               {b * l.chunk[0], j * l.chunk[1], k * l.chunk[2]},
                               j,
                               k,
                               values,
                               std::make_unique<Ticket>(),
                               std::make_unique<Result>()});
        }
    }
    // Lines never written (those past the variable's end among them) hold the fill value (a
    // packed band's once packed).
    if (values->packed) {
        values->written = band.written;  // may throw: nothing has changed yet
    } else {
        for (size_t i = 0; i < l.chunk[0]; ++i) {
            if (!band.written[i]) {
                fillElements(values->bytes.get() + i * l.lineBytes(), l.lineElems, l.fill.data(),
                             l.elem);
            }
        }
    }
    values->jobsLeft = n;
    band.values.release();
    v.bands[b].reset();
    v.states[b] = BandState::submitted;
    --v.nPending;
    const size_t first = e.jobs.size();
    for (auto &job : made) {
        e.jobs.push_back(std::move(job));
    }
    for (size_t i = first; i < e.jobs.size(); ++i) {
        Job &job = e.jobs[i];
        Result *result = job.result.get();
        const size_t j = job.j, k = job.k;
        try {
            submit([&l, values, j, k,
                    result] { result->ok = compressBandChunk(l, *values, j, k, result->bytes); },
                   job.ticket.get());
        } catch (...) {
            job.ticket->markDone();  // not compressed: storeFront compresses it
        }
    }
}

// Hands every band being assembled whose lines meet [first, last) to the pool, then stores
// everything pending in the file.
void flushLines(Engine &e, Var &v, size_t first, size_t last) {
    const size_t lines = v.layout.chunk[0];
    for (size_t b = first / lines; b < v.nBands && b * lines < last; ++b) {
        if (v.states[b] == BandState::pending) {
            submitBand(e, v, b);
        }
    }
    drain(e);
}

// Looks the variable over on its first use; false leaves it to the direct path.
bool setUp(Engine &e, Var &v, int ncid, int varid, const char *name) {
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
    l.derive();
    if (l.bandBytes() > kMaxBandBytes) {
        return false;
    }
    if (!e.triedHdf5) {
        e.triedHdf5 = true;
        e.h5 = h5::openSameFile(e.path, e.readOnly);
    }
    if (e.h5 < 0) {
        return false;
    }
    // A write of nothing takes the file out of define mode as the first write would, and
    // marks the variable as written (its fill value is then fixed).
    const size_t zero[NC_MAX_VAR_DIMS] = {};
    const double nothing = 0;
    if (!e.readOnly && nc_put_vara(ncid, varid, zero, zero, &nothing) != NC_NOERR) {
        return false;
    }
    v.dset = h5::openDataset(e.h5, ncid, name);
    if (v.dset < 0 || !h5::matches(v.dset, l)) {
        return false;
    }
    v.nBands = (l.dims[0] + l.chunk[0] - 1) / l.chunk[0];
    v.states.assign(v.nBands, BandState::untouched);
    v.bands.resize(v.nBands);
    return true;
}

Var *findVar(Engine &e, int ncid, int varid) {
    for (auto &v : e.vars) {
        if (v->ncid == ncid && v->varid == varid) {
            return v.get();
        }
    }
    return nullptr;
}

Var &var(Engine &e, int ncid, int varid, const char *name) {
    if (Var *v = findVar(e, ncid, varid)) {
        return *v;
    }
    auto v = std::make_unique<Var>();
    v->ncid = ncid;
    v->varid = varid;
    v->name = name;
    e.vars.reserve(e.vars.size() + 1);
    v->eligible = setUp(e, *v, ncid, varid, name);
    e.vars.push_back(std::move(v));
    return *e.vars.back();
}

// The engine of file, unless it has none or it is a parent's; a file that failed fails the
// call.
Engine *usable(NcFile &file) {
    Engine *e = file.engine && !file.inherited() ? file.engine.get() : nullptr;
    if (e != nullptr && e->failedStatus != NC_NOERR) {
        stickyFailure(*e);
    }
    return e;
}

// Takes the write of enginePut, or returns false.
bool putLines(Engine &e, Var &v, const void *values, const size_t start[3], const size_t count[3],
              const LineCopy &copy, const Packing *packing) {
    const Layout &l = v.layout;
    for (int d = 0; d < l.rank; ++d) {
        if (count[d] == 0) {
            return false;  // nothing to write: netCDF writes nothing
        }
    }
    harvest(e);
    const size_t first = start[0], n = count[0];
    bool whole = first <= l.dims[0] && n <= l.dims[0] - first;
    for (int d = 1; d < l.rank; ++d) {
        whole = whole && start[d] == 0 && count[d] == l.dims[d];
    }
    const size_t lines = l.chunk[0];
    for (size_t b = first / lines; whole && b * lines < first + n; ++b) {
        whole = v.states[b] == BandState::untouched ||
                (v.states[b] == BandState::pending && takes(*v.bands[b]->values, packing, copy));
    }
    if (!whole) {
        // The direct path: what is pending for these lines goes first, and the bands they meet
        // stay on the direct path.
        const size_t last = first + std::min(n, l.dims[0] - std::min(first, l.dims[0]));
        flushLines(e, v, first, last);
        for (size_t b = first / lines; b < v.nBands && b * lines < last; ++b) {
            v.states[b] = BandState::direct;
        }
        return false;
    }
    // A packed band holds the caller's floats.
    const size_t lineBytes = packing != nullptr ? l.lineElems * sizeof(float) : l.lineBytes();
    const size_t bandBytes = lineBytes * lines;
    const auto *from = static_cast<const unsigned char *>(values);
    // Bands are handed out once every line of the write is in place: a later line of the same
    // write may fall in a band an earlier one completed.
    size_t completed[2] = {SIZE_MAX, SIZE_MAX};  // the first and the last band completed
    for (size_t line = first; line < first + n; ++line, from += lineBytes) {
        const size_t b = line / lines, i = line % lines;
        if (v.states[b] == BandState::untouched) {
            auto band = std::make_unique<Band>();
            band->values = std::make_unique<BandValues>();
            band->values->bytes = buffers().take(bandBytes);
            band->values->size = bandBytes;
            if (packing != nullptr) {
                band->values->packed = true;
                band->values->packing = *packing;
                band->values->replace = copy;
                if (copy.copy != nullptr) {
                    std::memcpy(band->values->replaceFill, copy.fill, packing->codeSize);
                }
            }
            band->written.assign(lines, false);
            v.bands[b] = std::move(band);
            v.states[b] = BandState::pending;
            ++v.nPending;
        }
        Band &band = *v.bands[b];
        unsigned char *to = band.values->bytes.get() + i * lineBytes;
        if (copy.copy != nullptr && packing == nullptr) {
            copy.copy(to, from, l.lineElems, copy.fill);
        } else {
            std::memcpy(to, from, lineBytes);
        }
        if (!band.written[i]) {
            band.written[i] = true;
            const size_t inBand = std::min(lines, l.dims[0] - b * lines);
            if (++band.nWritten == inBand) {
                completed[0] = std::min(completed[0], b);
                completed[1] = b;
            }
        }
    }
    if (completed[0] != SIZE_MAX) {
        for (size_t b = completed[0]; b <= completed[1]; ++b) {
            if (v.states[b] == BandState::pending &&
                v.bands[b]->nWritten == std::min(lines, l.dims[0] - b * lines)) {
                submitBand(e, v, b);
            }
        }
    }
    while (e.inflight() > maxInflight()) {
        storeFront(e);
    }
    harvest(e);
    return true;
}

// ---- reads of read-only files ---------------------------------------------------------------

// Reads the raw chunks of band b and hands them to the pool.
std::unique_ptr<ReadBand> startBand(Var &v, size_t b) {
    const Layout &l = v.layout;
    auto rb = std::make_unique<ReadBand>();
    rb->band = b;
    const size_t n = l.chunksPerBand();
    rb->size = l.bandBytes();
    rb->values = buffers().take(rb->size);
    rb->raw.resize(n);
    rb->ok.reset(new bool[n]());
    size_t bytes = rb->size;
    for (size_t j = 0, c = 0; rb->usable && j < l.across[0]; ++j) {
        for (size_t k = 0; rb->usable && k < l.across[1]; ++k, ++c) {
            const size_t offset[3] = {b * l.chunk[0], j * l.chunk[1], k * l.chunk[2]};
            rb->usable = h5::readChunk(v.dset, offset, rb->raw[c]);
            bytes += rb->raw[c].size();
        }
    }
    rb->counted = bytes;
    aheadBytes += bytes;
    if (!rb->usable) {
        return rb;  // read through netCDF instead
    }
    // The band may go only once the jobs queued on it have run: a job that cannot be queued
    // counts as run (and failed).
    rb->tickets.reserve(n);
    for (size_t j = 0, c = 0; j < l.across[0]; ++j) {
        for (size_t k = 0; k < l.across[1]; ++k, ++c) {
            Ticket *ticket = rb->tickets.emplace_back(std::make_unique<Ticket>()).get();
            try {
                submit(
                    [&l, r = rb.get(), j, k, c] {
                        r->ok[c] = inflateChunk(l, r->raw[c].data(), r->raw[c].size(), j, k,
                                                r->values.get());
                        std::vector<unsigned char>().swap(r->raw[c]);
                    },
                    ticket);
            } catch (...) {
                ticket->markDone();
            }
        }
    }
    return rb;
}

// The decoded band b, started now and waited for if need be; nullptr when it cannot be used.
// Bands behind it are let go, and the next ones are started.
const ReadBand *decodedBand(Engine &e, Var &v, size_t b) {
    auto &d = v.decoded;
    while (!d.empty() && d.front()->band < b) {
        d.pop_front();
    }
    if (!d.empty() && d.front()->band > b) {
        d.clear();  // reading backwards: start again from here
    }
    // Bands ahead for reads that go on from where the last one ended, or start at the first.
    const bool sequential =
        v.lastRead == SIZE_MAX ? b == 0 : v.lastRead <= b && b <= v.lastRead + 1;
    v.lastRead = b;
    // The bands ahead: the pool's threads shared among the variables being read, at least two,
    // within the process's budget.
    size_t active = 1;
    for (const auto &other : e.vars) {
        active += other.get() != &v && !other->decoded.empty();
    }
    const size_t threads = static_cast<size_t>(std::max(1, poolThreads()));
    const size_t ahead = sequential ? std::max<size_t>(2, threads / active) : 0;
    for (size_t next = d.empty() ? b : d.back()->band + 1; next < v.nBands && next <= b + ahead;
         ++next) {
        if (next != b && aheadBytes + 2 * v.layout.bandBytes() > kReadAheadBudget) {
            break;
        }
        std::unique_ptr<ReadBand> started = startBand(v, next);
        d.push_back(std::move(started));
    }
    ReadBand &rb = *d.front();
    rb.wait();
    for (size_t c = 0; rb.usable && c < rb.raw.size(); ++c) {
        rb.usable = rb.ok[c];
    }
    return rb.usable ? &rb : nullptr;
}

// Takes the read of engineRead, or returns false.
bool readLines(Engine &e, Var &v, const size_t start[3], const size_t count[3], void *data) {
    const Layout &l = v.layout;
    const size_t first = start[0], n = count[0];
    bool whole = n > 0 && first <= l.dims[0] && n <= l.dims[0] - first;
    for (int d = 1; d < l.rank; ++d) {
        whole = whole && start[d] == 0 && count[d] == l.dims[d];
    }
    if (!whole) {
        return false;
    }
    const size_t lines = l.chunk[0], lineBytes = l.lineBytes();
    // Band by band (a band is let go when the next is reached); a band that cannot be used
    // sends the whole read to netCDF, which writes every value again.
    auto *out = static_cast<unsigned char *>(data);
    for (size_t b = first / lines; b * lines < first + n; ++b) {
        const ReadBand *rb = decodedBand(e, v, b);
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

std::unique_ptr<Engine, EngineDeleter> makeEngine(const NcFile &file) {
    if (threadSetting() == 0) {
        return nullptr;
    }
    std::unique_ptr<Engine, EngineDeleter> e(new Engine);
    e->generation = file.generation;
    e->readOnly = file.readOnly;
    e->path = file.path;
    return e;
}

bool enginePut(NcFile &file, int ncid, int varid, const char *name, const void *values,
               const size_t start[3], const size_t count[3], const LineCopy &copy,
               const Packing *packing) {
    Engine *e = usable(file);
    if (e == nullptr || e->readOnly) {
        return false;
    }
    Var &v = var(*e, ncid, varid, name);
    return v.eligible && (packing == nullptr || packing->codeSize == v.layout.elem) &&
           putLines(*e, v, values, start, count, copy, packing);
}

void engineBeforeRead(NcFile &file, int ncid, int varid) {
    if (Engine *e = usable(file); e != nullptr) {
        if (Var *v = findVar(*e, ncid, varid); v != nullptr && v->eligible) {
            drain(*e);
        }
    }
}

void engineAfterRead(NcFile &file, int ncid, int varid, const size_t start[3],
                     const size_t count[3], void *data) {
    Engine *e = usable(file);
    Var *v = e != nullptr ? findVar(*e, ncid, varid) : nullptr;
    if (v == nullptr || !v->eligible || v->nPending == 0) {
        return;
    }
    const Layout &l = v->layout;
    size_t s[3] = {0, 0, 0}, c[3] = {1, 1, 1};
    for (int d = 0; d < l.rank; ++d) {
        s[d] = start[d];
        c[d] = count[d];
    }
    const size_t lines = l.chunk[0], el = l.elem;
    auto *out = static_cast<unsigned char *>(data);
    for (size_t line = s[0]; line < s[0] + c[0]; ++line) {
        const size_t b = line / lines;
        if (v->states[b] != BandState::pending || !v->bands[b]->written[line - b * lines]) {
            continue;  // stored, or unwritten: netCDF read the fill value there, as the band holds
        }
        const Band &pending = *v->bands[b];
        const size_t i = line - b * lines;
        const unsigned char *codes = pending.values->bytes.get() + i * l.lineBytes();
        std::vector<unsigned char> packed;
        if (pending.values->packed) {  // the line as it will be stored
            packed.resize(l.lineBytes());
            packLine(l, *pending.values, i, true, packed.data());
            codes = packed.data();
        }
        for (size_t i1 = 0; i1 < c[1]; ++i1) {
            const size_t from = (s[1] + i1) * l.dims[2] + s[2];
            const size_t to = ((line - s[0]) * c[1] + i1) * c[2];
            std::memcpy(out + to * el, codes + from * el, c[2] * el);
        }
    }
}

bool engineRead(NcFile &file, int ncid, int varid, const char *name, const size_t start[3],
                const size_t count[3], void *data) {
    Engine *e = usable(file);
    if (e == nullptr || !e->readOnly) {
        return false;
    }
    Var &v = var(*e, ncid, varid, name);
    return v.eligible && readLines(*e, v, start, count, data);
}

void engineClose(NcFile &file) {
    Engine *e = usable(file);
    if (e == nullptr) {
        return;
    }
    if (!e->readOnly) {
        for (auto &v : e->vars) {
            if (v->eligible) {
                flushLines(*e, *v, 0, v->layout.dims[0]);
            }
        }
    }
    drain(*e);
}

}  // namespace km::nc
