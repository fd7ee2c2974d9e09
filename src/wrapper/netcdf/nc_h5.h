// The chunk engine's direct access to the HDF5 file under a netCDF-4 file: every HDF5 call of
// the engine, and what it knows of how netCDF names and stores its variables in HDF5.
//
// All of it runs on the caller's thread, with HDF5's error printing switched off for the call
// and restored on every way out (an exception included).
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <string>
#include <vector>

#include "nc_codec.h"

namespace km::nc::h5 {

// HDF5's automatic error printing off while it lives; the previous handler back afterwards.
class Quiet {
  public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

  private:
    H5E_auto2_t func_ = nullptr;
    void *data_ = nullptr;
};

// A second file identifier on the HDF5 file netCDF has open at path (an absolute path), or -1
// when the file there is not that one (another file under the same name has no other
// identifier open on it in this process).
hid_t openSameFile(const std::string &path, bool readOnly);
// Closes a file identifier; false when HDF5 could not (its flush failed).
bool closeFile(hid_t file);

// The dataset of variable name in the netCDF group ncid, or -1.
hid_t openDataset(hid_t file, int ncid, const char *name);
void closeDataset(hid_t dset);

// Whether the dataset is stored as l says (chunked with l's chunk sizes and dimensions, none
// of them extendible, shuffle when l.shuffle, then deflate at l.level and no other filter,
// little-endian elements of l.elem bytes); sets l.fill to the fill value of new chunks.
bool matches(hid_t dset, Layout &l);

// Stores a compressed chunk at offset (three positions); false when HDF5 fails.
bool writeChunk(hid_t dset, const size_t offset[3], const std::vector<unsigned char> &bytes);
// The stored bytes of the chunk at offset, unless it is missing, a filter was skipped on it,
// or HDF5 fails.
bool readChunk(hid_t dset, const size_t offset[3], std::vector<unsigned char> &bytes);

}  // namespace km::nc::h5
