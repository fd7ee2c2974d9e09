// The structure-aware fuzz target's files: what a fuzzed file holds, and the format-library
// code that builds it (structures_nc.cpp with netCDF, structures_h4.cpp with HDF4; their
// headers clash, so each half has a source of its own and this header includes neither).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fz {

// One dataset of a fuzzed file, as the format library is asked to make it.
struct Var {
    std::string name;
    int rank = 0;          // 0 to 5
    int32_t dims[6] = {};  // lengths; 0 for the first: unlimited
    int typeChoice = 0;    // an index into the format's list of types
    bool fill = false;     // with a one-value fill value
    double fillValue = 0;
};

// What the driver needs to know of a dataset that was made.
struct Made {
    std::string name;
    int rank = 0;
    int32_t dims[6] = {};
    size_t elementSize = 1;
    bool strings = false;  // netCDF NC_STRING: what a read gives is the caller's to free
};

// Builds path with the datasets (those the format library refuses are left out) and
// dimensions "d0".."d5" of length 3, opens it again for writing and returns the
// identifier, or -1.  made receives the datasets made.
int32_t ncBuild(const std::string &path, const std::vector<Var> &vars, std::vector<Made> &made);
int ncClose(int32_t ncid);
// Defines dimensions named as the slots (blanks as underscores) in a file being created.
void ncDefineDims(int32_t ncid, const char (*names)[80], const int32_t *lengths, int n);
int32_t ncTypeOf(int typeChoice);

// The datasets of an open file, as its format library lists them (names, rank, lengths).
std::vector<Made> ncList(int32_t ncid);
// The dataset the library addresses by name in ncid, as netCDF describes it (rank, lengths,
// element size, strings); false when there is none.
bool ncDescribe(int32_t ncid, const char *name, Made &m);
// Frees the n strings a read of an NC_STRING dataset put in data.
void ncFreeStrings(void *data, size_t n);

int32_t h4Build(const std::string &path, const std::vector<Var> &vars, std::vector<Made> &made);
int h4Close(int32_t fid);
int32_t h4TypeOf(int typeChoice);
std::vector<Made> h4List(int32_t fid);
bool h4Describe(int32_t fid, const char *name, Made &m);

}  // namespace fz
