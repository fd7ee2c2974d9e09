// Parallel chunk compression for netCDF-4 files created through the library.
//
// For a variable whose storage is chunked and deflated (shuffled or not), with no other
// filter, no unlimited dimension and a rank of 1 to 3, writes that cover whole lines (every
// position of the dimensions after the first) are assembled into bands of whole chunks.  A
// complete band is cut into its chunks, which are shuffled and deflated on a pool of worker
// threads and stored with HDF5's direct chunk write, on the caller's thread, in the order
// they were handed out.  Chunks of a band still being assembled hold the fill value where no
// line was written, as a chunk that HDF5 creates would.
//
// Every other write takes the direct path: nc_put_vara, after the pending work of that
// variable's lines has been stored.  A band written once by the direct path, or already
// handed to the pool, is written through the direct path from then on.  Reads see pending
// lines: the pool's work is stored first, and lines of bands still being assembled are copied
// over what netCDF returns.  A chunk that cannot be compressed or stored is reported, on the
// caller's thread, as a failed write of its variable, which ends the process (in error-return
// mode the call during which it was found returns that failure): the file's engine state is
// dropped with everything pending, and the file's later reads and writes go to netCDF.  The
// workers never report.
//
// In files opened read-only, reads of whole lines of such variables are served from bands
// whose chunks are read raw (HDF5's direct chunk read, on the caller's thread) and inflated
// and unshuffled by the pool, the next bands ahead of a read that goes on from the last one.
// A chunk missing or stored with a filter skipped sends the read to netCDF.
#pragma once

#include <cstddef>

namespace km::nc {

// A file created with nc_create: takes part with the thread setting of the moment.
void chunksFileCreated(int ncid);
// A file opened with nc_open (readOnly: NC_NOWRITE), likewise.
void chunksFileOpened(int ncid, bool readOnly);
// Takes the write of count lines from start (three positions; netCDF's use of them) of
// variable varid in group ncid, values (the staged values, in the variable's type), or
// returns false: the caller then writes them through netCDF itself.
bool chunksPut(int ncid, int varid, const char *name, const void *values, const size_t start[3],
               const size_t count[3]);
// Before and after nc_get_vara of variable varid: stores pending work, then overlays the
// lines still being assembled on the values read.
void chunksBeforeRead(int ncid, int varid);
void chunksAfterRead(int ncid, int varid, const size_t start[3], const size_t count[3], void *data);
// Read-only files: takes the read of count whole lines from start of variable varid into
// data, from chunks inflated on the pool ahead of the reads, or returns false: the caller
// then reads them through netCDF itself.
bool chunksRead(int ncid, int varid, const char *name, const size_t start[3], const size_t count[3],
                void *data);
// Before nc_close of the file ncid belongs to: stores everything pending and lets the file go
// (after a failure too, which it then reports).
void chunksClose(int ncid);

}  // namespace km::nc
