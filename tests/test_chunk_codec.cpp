// The chunk codec alone, on plain memory: a chunk cut from a band, shuffled and deflated is
// the chunk HDF5 would store (its values in chunk order, the fill value outside the variable,
// bytes shuffled as HDF5's filter does, a zlib stream), and inflating it puts every value back
// in its place in the band; for every element size, rank 1 to 3 and edge chunks.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nc_codec.h"

namespace {

using km::nc::Layout;
using Bytes = std::vector<unsigned char>;

// Unused dimensions of a lower rank are given as 1 in both dims and chunk, so the three nested
// loops over a chunk run once for them and need no case for the rank.
struct LayoutCase {
    const char *label;
    int rank;
    size_t dims[3];
    size_t chunk[3];
};

// The edge cases leave a remainder across. 37 columns in chunks of 16 make three chunks, the last
// with 5 real columns and 11 of fill; 6 x 7 in chunks of 4 x 3 make 2 x 3 chunks, the last with 2
// x 1 real positions on each line.
const LayoutCase kLayouts[] = {
    {"rank 1", 1, {1000, 1, 1}, {96, 1, 1}},
    {"rank 2, chunks as wide as the lines", 2, {150, 37, 1}, {32, 37, 1}},
    {"rank 2, an edge chunk across", 2, {150, 37, 1}, {32, 16, 1}},
    {"rank 3, edge chunks both ways", 3, {41, 6, 7}, {8, 4, 3}},
    {"rank 3, chunks spanning the third dimension", 3, {41, 6, 7}, {8, 4, 7}},
};

Layout layoutOf(const LayoutCase &c, size_t elem, bool shuffle) {
    Layout l;
    l.rank = c.rank;
    for (int d = 0; d < 3; ++d) {
        l.dims[d] = c.dims[d];
        l.chunk[d] = c.chunk[d];
    }
    l.elem = elem;
    l.shuffle = shuffle;
    l.level = 5;
    l.fill.assign(elem, 0xa5);
    // Comes after the fields are set, since the chunk counts and sizes the tests use are worked
    // out from them; changing a field later calls for another derive().
    l.derive();
    return l;
}

// A band whose every byte tells its element and byte apart.
Bytes bandOf(const Layout &l) {
    Bytes band(l.bandBytes());
    for (size_t i = 0; i < band.size(); ++i) {
        // With 2-byte elements, byte 5 is byte 1 of element 2 and holds 2 * 7 + 61 + 1 = 76.
        // Values wrap at 256.
        band[i] = static_cast<unsigned char>((i / l.elem) * 7 + (i % l.elem) * 61 + 1);
    }
    return band;
}

// Chunk (j, k) of the band in chunk order, as HDF5 would hold it before its filters.
Bytes expectedChunk(const Layout &l, const Bytes &band, size_t j, size_t k) {
    Bytes out;
    for (size_t i0 = 0; i0 < l.chunk[0]; ++i0) {
        for (size_t i1 = 0; i1 < l.chunk[1]; ++i1) {
            for (size_t i2 = 0; i2 < l.chunk[2]; ++i2) {
                const size_t p1 = j * l.chunk[1] + i1, p2 = k * l.chunk[2] + i2;
                // Only the two inner dimensions are checked: the band holds chunk[0] full lines,
                // so i0 cannot leave it.
                if (p1 < l.dims[1] && p2 < l.dims[2]) {
                    // The band is in line order, as wide as the variable and not the chunk. For
                    // dims 6 x 7 and chunks 4 x 3, chunk (1, 2) at i0 = 1, i1 = 1, i2 = 0 has p1 =
                    // 5, p2 = 6 and so element (1 * 6 + 5) * 7 + 6 = 83.
                    const size_t at = ((i0 * l.dims[1] + p1) * l.dims[2] + p2) * l.elem;
                    out.insert(out.end(), band.begin() + static_cast<ptrdiff_t>(at),
                               band.begin() + static_cast<ptrdiff_t>(at + l.elem));
                } else {
                    out.insert(out.end(), l.fill.begin(), l.fill.end());
                }
            }
        }
    }
    return out;
}

// Decompresses independently of the codec under test. Given a place for the actual size,
// libdeflate reports success for a short result too, so the size is checked as well as the status.
Bytes inflated(const Bytes &stream, size_t bytes) {
    Bytes out(bytes);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    size_t actual = 0;
    const auto result =
        libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(), bytes, &actual);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
    EXPECT_EQ(actual, bytes);
    return out;
}

TEST(ChunkCodec, AChunkIsStoredAsHdf5WouldAndComesBackInPlace) {
    for (const LayoutCase &c : kLayouts) {
        for (size_t elem : {1, 2, 4, 8}) {
            for (bool shuffle : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(elem) + " bytes" +
                             (shuffle ? ", shuffled" : ""));
                const Layout l = layoutOf(c, elem, shuffle);
                const Bytes band = bandOf(l);
                // Shared by the chunks of one band, each filling its own columns. An edge chunk
                // that also wrote its fill positions would run into the next line and spoil the
                // final comparison.
                Bytes back(band.size(), 0);
                for (size_t j = 0; j < l.across[0]; ++j) {
                    for (size_t k = 0; k < l.across[1]; ++k) {
                        Bytes stream;
                        ASSERT_TRUE(km::nc::compressChunk(l, band.data(), j, k, stream));
                        const Bytes plain = expectedChunk(l, band, j, k);
                        Bytes stored = inflated(stream, plain.size());
                        // With one-byte elements the shuffle changes nothing, so there is nothing
                        // to undo.
                        if (shuffle && elem > 1) {
                            // HDF5's shuffle: byte b of element i at b * n + i.
                            const size_t n = l.chunkElems;
                            Bytes unshuffled(stored.size());
                            for (size_t i = 0; i < n; ++i) {
                                for (size_t b = 0; b < elem; ++b) {
                                    // With n = 96 and 2-byte elements, byte 1 of element 3 is
                                    // stored at 96 + 3 = 99 and goes back to 3 * 2 + 1 = 7.
                                    unshuffled[i * elem + b] = stored[b * n + i];
                                }
                            }
                            stored = unshuffled;
                        }
                        ASSERT_EQ(stored, plain) << "chunk " << j << "," << k;
                        ASSERT_TRUE(km::nc::inflateChunk(l, stream.data(), stream.size(), j, k,
                                                         back.data()));
                    }
                }
                EXPECT_EQ(back, band) << "every value back in its place";
            }
        }
    }
}

TEST(ChunkCodec, AStreamThatDoesNotInflateToAWholeChunkIsRefused) {
    const Layout l = layoutOf(kLayouts[1], 2, true);
    const Bytes band = bandOf(l);
    Bytes stream;
    ASSERT_TRUE(km::nc::compressChunk(l, band.data(), 0, 0, stream));
    Bytes back(band.size(), 0);
    // A zlib stream ends in a 4-byte checksum, so dropping 5 bytes also takes the last byte of the
    // compressed data.
    const Bytes cut(stream.begin(), stream.end() - 5);
    EXPECT_FALSE(km::nc::inflateChunk(l, cut.data(), cut.size(), 0, 0, back.data()));
    Bytes garbled = stream;
    // Even if the altered data still decodes, the checksum no longer matches.
    garbled[garbled.size() / 2] ^= 0xff;
    EXPECT_FALSE(km::nc::inflateChunk(l, garbled.data(), garbled.size(), 0, 0, back.data()));
    // Here the stream is intact and only its size is wrong: it holds 32 * 37 * 2 = 2368 bytes
    // where this layout expects 16 * 37 * 2 = 1184.
    Layout smaller = l;
    smaller.chunk[0] = 16;
    smaller.derive();
    EXPECT_FALSE(km::nc::inflateChunk(smaller, stream.data(), stream.size(), 0, 0, back.data()));
}

TEST(ChunkCodec, FillElementsRepeatsTheOneValue) {
    for (size_t size : {1, 2, 4, 8}) {
        Bytes fill(size);
        for (size_t b = 0; b < size; ++b) {
            // Distinct, nonzero bytes (0x11, 0x22, up to 0x88) show a value written out of step,
            // and stand out against the zeros after the last element.
            fill[b] = static_cast<unsigned char>(0x11 * (b + 1));
        }
        Bytes out(size * 5 + 3, 0);
        km::nc::fillElements(out.data(), 5, fill.data(), size);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(Bytes(out.begin() + static_cast<ptrdiff_t>(i * size),
                            out.begin() + static_cast<ptrdiff_t>((i + 1) * size)),
                      fill)
                << size;
        }
        EXPECT_EQ(out[size * 5], 0) << "nothing past the n elements";
    }
}

}  // namespace
