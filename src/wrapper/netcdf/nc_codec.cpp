// The chunk codec: gathering a chunk from a band of lines, HDF5's shuffle, deflate with
// libdeflate, and the way back.
#include "nc_codec.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

namespace km::nc {

void Layout::derive() {
    lineElems = dims[1] * dims[2];
    chunkElems = chunk[0] * chunk[1] * chunk[2];
    across[0] = (dims[1] + chunk[1] - 1) / chunk[1];
    across[1] = (dims[2] + chunk[2] - 1) / chunk[2];
}

// The compressor level that gives a stream no larger than zlib's at the variable's level, in
// about half the time (measured on packed scenes: libdeflate's lowest levels trade size for
// speed further than zlib's do).
int compressorLevel(int level) {
    static constexpr int kLevels[10] = {0, 4, 6, 7, 4, 5, 6, 7, 8, 9};
    return kLevels[std::clamp(level, 0, 9)];
}

void fillElements(unsigned char *p, size_t n, const unsigned char *fill, size_t size) {
    auto as = [&](auto value) {
        std::memcpy(&value, fill, sizeof value);
        std::fill_n(reinterpret_cast<decltype(value) *>(p), n, value);
    };
    switch (size) {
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

namespace {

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

// Where chunk (j, k) of a band lies in the band's lines: for each of its rows along the first
// dimension, runs of whole chunk rows.  Copies go by the longest contiguous runs there are: a
// chunk that spans whole lines is one run; a chunk as wide as the third dimension, one run a
// row along the first.
struct Placement {
    size_t first1, first2;
    size_t rows1;  // rows along the second dimension inside the variable
    size_t run;    // elements of a row along the third dimension inside the variable
    bool wholeRows;
    bool wholeChunk;

    Placement(const Layout &l, size_t j, size_t k)
        : first1(j * l.chunk[1]),
          first2(k * l.chunk[2]),
          rows1(std::min(l.chunk[1], l.dims[1] - first1)),
          run(std::min(l.chunk[2], l.dims[2] - first2)),
          wholeRows(l.chunk[2] == l.dims[2]),
          wholeChunk(wholeRows && l.chunk[1] == l.dims[1]) {}

    size_t inBand(const Layout &l, size_t i0, size_t i1) const {
        return ((i0 * l.dims[1] + first1 + i1) * l.dims[2] + first2) * l.elem;
    }
};

// Builds chunk (j, k) of a band in chunk order, the fill value outside the variable.
void gather(const Layout &l, const unsigned char *band, size_t j, size_t k, unsigned char *out) {
    const size_t e = l.elem;
    const Placement at(l, j, k);
    if (at.wholeChunk) {
        std::memcpy(out, band, l.chunkElems * e);
        return;
    }
    unsigned char *p = out;
    for (size_t i0 = 0; i0 < l.chunk[0]; ++i0) {
        if (at.wholeRows) {
            std::memcpy(p, band + at.inBand(l, i0, 0), at.rows1 * l.chunk[2] * e);
            fillElements(p + at.rows1 * l.chunk[2] * e, (l.chunk[1] - at.rows1) * l.chunk[2],
                         l.fill.data(), e);
            p += l.chunk[1] * l.chunk[2] * e;
            continue;
        }
        for (size_t i1 = 0; i1 < l.chunk[1]; ++i1) {
            size_t done = 0;
            if (i1 < at.rows1) {
                std::memcpy(p, band + at.inBand(l, i0, i1), at.run * e);
                done = at.run;
            }
            fillElements(p + done * e, l.chunk[2] - done, l.fill.data(), e);
            p += l.chunk[2] * e;
        }
    }
}

// Puts the values of chunk (j, k), in chunk order, in place in the band's lines.
void place(const Layout &l, const unsigned char *chunk, size_t j, size_t k, unsigned char *band) {
    const size_t e = l.elem;
    const Placement at(l, j, k);
    if (at.wholeChunk) {
        std::memcpy(band, chunk, l.chunkElems * e);
        return;
    }
    for (size_t i0 = 0; i0 < l.chunk[0]; ++i0) {
        const unsigned char *row = chunk + i0 * l.chunk[1] * l.chunk[2] * e;
        if (at.wholeRows) {
            std::memcpy(band + at.inBand(l, i0, 0), row, at.rows1 * l.chunk[2] * e);
            continue;
        }
        for (size_t i1 = 0; i1 < at.rows1; ++i1) {
            std::memcpy(band + at.inBand(l, i0, i1), row + i1 * l.chunk[2] * e, at.run * e);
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

bool shuffled(const Layout &l) { return l.shuffle && l.elem > 1 && l.chunkElems > 1; }

// Scratch memory of one chunk job.  Small chunks keep theirs for the thread's life (no
// allocation per chunk); large ones let it go after the job, so that what the workers hold
// does not grow with their number.
class Scratch {
  public:
    explicit Scratch(std::vector<unsigned char> &kept) : kept_(kept) {}
    ~Scratch() {
        if (kept_.capacity() > kKeep) {
            std::vector<unsigned char>().swap(kept_);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    unsigned char *get(size_t bytes) {
        kept_.resize(bytes);
        return kept_.data();
    }

  private:
    static constexpr size_t kKeep = size_t{1} << 20;
    std::vector<unsigned char> &kept_;
};

}  // namespace

bool compressChunk(const Layout &l, const unsigned char *band, size_t j, size_t k,
                   std::vector<unsigned char> &out) noexcept {
    try {
        thread_local std::vector<unsigned char> keptGathered, keptMixed;
        Scratch gathered(keptGathered), mixed(keptMixed);
        const size_t bytes = l.chunkElems * l.elem;
        const unsigned char *src = band;
        if (!Placement(l, j, k).wholeChunk) {
            unsigned char *p = gathered.get(bytes);
            gather(l, band, j, k, p);
            src = p;
        }
        if (shuffled(l)) {
            unsigned char *p = mixed.get(bytes);
            shuffleBytes(src, l.chunkElems, l.elem, p, false);
            src = p;
        }
        libdeflate_compressor *c = compressor(compressorLevel(l.level));
        if (c == nullptr) {
            return false;
        }
        out.resize(libdeflate_zlib_compress_bound(c, bytes));
        const size_t size = libdeflate_zlib_compress(c, src, bytes, out.data(), out.size());
        out.resize(size);
        return size != 0;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool inflateChunk(const Layout &l, const unsigned char *raw, size_t size, size_t j, size_t k,
                  unsigned char *band) noexcept {
    try {
        thread_local std::vector<unsigned char> keptInflated, keptPlain;
        Scratch inflated(keptInflated), plain(keptPlain);
        const size_t bytes = l.chunkElems * l.elem;
        const bool whole = Placement(l, j, k).wholeChunk, mix = shuffled(l);
        // A whole chunk goes straight into the band: inflated there, or unshuffled there.
        unsigned char *to = whole && !mix ? band : inflated.get(bytes);
        size_t actual = 0;
        libdeflate_decompressor *d = decompressor();
        if (d == nullptr ||
            libdeflate_zlib_decompress(d, raw, size, to, bytes, &actual) != LIBDEFLATE_SUCCESS ||
            actual != bytes) {
            return false;
        }
        if (to == band) {
            return true;
        }
        const unsigned char *src = to;
        if (mix) {
            unsigned char *p = whole ? band : plain.get(bytes);
            shuffleBytes(src, l.chunkElems, l.elem, p, true);
            if (whole) {
                return true;
            }
            src = p;
        }
        place(l, src, j, k, band);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace km::nc
