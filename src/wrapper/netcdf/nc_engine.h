// The chunk engine: parallel chunk compression and decompression for netCDF-4 files opened or
// created through the library (its write and read paths; the codec is nc_codec.h, the HDF5
// part nc_h5.h, the threads nc_pool.h).
//
// Writes.  For a variable whose storage is chunked and deflated (shuffled or not), with no
// other filter, no unlimited dimension and a rank of 1 to 3, writes that cover whole lines
// (every position of the dimensions after the first) are copied into bands of whole chunks,
// the markers replaced in the same pass.  When a write has completed a band, the band is cut
// into its chunks, which are shuffled and deflated on the pool and stored with HDF5's direct
// chunk write, on the caller's thread, in the order they were handed out.  Lines never
// written hold the fill value, as in a chunk HDF5 creates.  Every other write takes the direct
// path (nc_put_vara), after the pending work of its lines has been stored; a band written
// once that way stays on it.  Reads of a file being written store the pending work first and
// see the lines of bands still being assembled.
//
// Failures.  A chunk that cannot be compressed or stored is never dropped: it stays first in
// line, and the call during which it failed reports the failure, naming its variable (the
// described mode ends the process there).  Every later write, read and close of the file
// tries it again first and fails the same way until it is stored; so when endDS returns 0,
// every line of every write that returned 0 is in the file.  The workers never report.
//
// Reads of read-only files.  Reads of whole lines of such variables are served from bands
// whose chunks are read raw (on the caller's thread) and inflated and unshuffled on the
// pool, the next bands started ahead of a read that goes on from the last one (or starts at
// the first band), within a budget of memory for the whole process.  A chunk that is missing
// or was stored with a filter skipped sends the read to netCDF.
//
// fork().  State made by a parent is never touched by a child: the child's reads of files
// it inherited go to netCDF, its writes to them are refused by the caller (nc_hyperslab.cpp),
// and its endDS lets the parent's pending work be.
#pragma once

#include <cstddef>
#include <memory>

#include "nc_files.h"
#include "scaled.h"

namespace km::nc {

// How the caller's values become the stored ones, line by line: copy(dst, src, n, fill)
// copies n elements, replacing markers by *fill as writeDS does; a null copy takes them as
// they are.
struct LineCopy {
    void (*copy)(void *dst, const void *src, size_t n, const void *fill) = nullptr;
    const void *fill = nullptr;
};

// A scaled write (writeScaledDS) hands the engine its floats and their Packing (scaled.h): the
// engine packs them in the chunk jobs, then replaces the markers among the codes as the
// write's LineCopy says.

// The engine state of a file just opened or created, at the thread setting of the moment;
// null at threads 0 (the direct path for all of it).
std::unique_ptr<Engine, EngineDeleter> makeEngine(const NcFile &file);

// Takes the write of count lines from start (three positions; netCDF's use of them) of
// variable varid in group ncid, from values (the caller's, copied as copy says; floats to be
// packed when packing is given, whose codes must be the variable's type), or returns false: the
// caller then stages and writes them through netCDF itself, after what the engine holds of those
// lines has been stored.
bool enginePut(NcFile &file, int ncid, int varid, const char *name, const void *values,
               const size_t start[3], const size_t count[3], const LineCopy &copy,
               const Packing *packing = nullptr);
// Before and after nc_get_vara of variable varid: stores pending work, then overlays the lines
// still being assembled on the values read.
void engineBeforeRead(NcFile &file, int ncid, int varid);
void engineAfterRead(NcFile &file, int ncid, int varid, const size_t start[3],
                     const size_t count[3], void *data);
// Read-only files: takes the read of count whole lines from start into data, from chunks
// inflated on the pool, or returns false: the caller then reads them through netCDF.
bool engineRead(NcFile &file, int ncid, int varid, const char *name, const size_t start[3],
                const size_t count[3], void *data);
// Before nc_close: stores everything pending.  A failure leaves it pending (a later endDS
// tries again) and reaches the caller.
void engineClose(NcFile &file);

}  // namespace km::nc
