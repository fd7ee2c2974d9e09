// The chunk codec of the chunk engine: plain memory in, plain memory out, no file library.
//
// A band is as many whole lines of a variable as a chunk has along the first dimension; its
// chunks are cut from it (gather), shuffled as HDF5's shuffle filter does, and deflated into
// a zlib stream as HDF5's deflate filter stores it, and the reverse.  Safe to call from any
// thread on distinct output memory.
#pragma once

#include <cstddef>
#include <vector>

namespace km::nc {

// How a variable of rank 1 to 3 is cut into chunks: fixed once the variable is looked at.
struct Layout {
    int rank = 0;
    size_t dims[3] = {1, 1, 1};
    size_t chunk[3] = {1, 1, 1};
    size_t elem = 0;            // bytes of one element: 1, 2, 4 or 8
    size_t lineElems = 0;       // elements of one line (dims after the first)
    size_t chunkElems = 0;      // elements of one chunk
    size_t across[2] = {1, 1};  // chunks of a band along the second and third dimensions
    bool shuffle = false;
    int level = 0;                    // the variable's deflate level, 1 to 9
    std::vector<unsigned char> fill;  // one element

    // Completes the derived fields from rank, dims, chunk and elem.
    void derive();
    size_t lineBytes() const { return lineElems * elem; }
    size_t bandBytes() const { return chunk[0] * lineBytes(); }
    size_t chunksPerBand() const { return across[0] * across[1]; }
};

// The compressor level used for a netCDF deflate level.
int compressorLevel(int level);

// Sets n elements at p to the one-element value fill (of size bytes 1, 2, 4 or 8).
void fillElements(unsigned char *p, size_t n, const unsigned char *fill, size_t size);

// Chunk (j, k) of band (whole lines, chunk[0] of them), in chunk order with the fill value
// outside the variable, shuffled when the layout says so, deflated into out.  False when
// memory or a compressor cannot be had (out is then unspecified).
bool compressChunk(const Layout &l, const unsigned char *band, size_t j, size_t k,
                   std::vector<unsigned char> &out) noexcept;

// The reverse: inflates the stored chunk raw (size bytes), unshuffles it and puts the values
// of chunk (j, k) in place in band's lines.  False for a stream that does not inflate to a
// whole chunk, or without memory.
bool inflateChunk(const Layout &l, const unsigned char *raw, size_t size, size_t j, size_t k,
                  unsigned char *band) noexcept;

}  // namespace km::nc
