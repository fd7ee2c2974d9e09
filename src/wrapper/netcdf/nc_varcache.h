// The lookup cache of a file: the variables its datasets were last found as, kept per group
// ncid, so that readDS and writeDS do not look a name up (and have netCDF normalise it) on
// every line.  Each file's record (nc_files.h) holds its own.
//
// An entry of a file open for writing is used only while the variable at the cached varid has
// the name it was found under (nc_inq_varname: a rename shows there; another file under the
// same ncid has a record, and a cache, of its own).  A file open read-only keeps its names:
// netCDF refuses nc_rename_var there, so its entries are used with no question to netCDF.
// Write facts are kept only after a write of the variable has succeeded: its type, shape and
// fill value cannot change after that.
#pragma once

#include <netcdf.h>

#include <cstddef>
#include <string>
#include <vector>

namespace km::nc {

// The shape of a variable of rank 0 to 3: its dimensions, their lengths and which is
// unlimited (an unlimited dimension's length is never checked: it grows).
struct Shape {
    int rank = 0;
    int dimids[3] = {-1, -1, -1};
    size_t length[3] = {0, 0, 0};
    bool unlimited[3] = {false, false, false};
};

// What writeDS needs of a variable besides its varid.
struct WriteFacts {
    int varid = -1;
    bool hasFill = false;  // a one-value "_FillValue"
    nc_type type = NC_NAT;
    unsigned char fill[8] = {};  // the fill value, in the variable's type
    Shape shape;                 // for the slab check of a staged write
};

class VarCache {
  public:
    // namesFixed: the file is open read-only (no variable can be renamed).
    explicit VarCache(bool namesFixed = false) : namesFixed_(namesFixed) {}

    // The cached varid of name in group ncid, validated, or -1; *type (when given) its type.
    int varid(int ncid, const char *name, nc_type *type = nullptr);
    void rememberVarid(int ncid, const char *name, int varid);
    // The cached write facts of name, validated, or nullptr.
    const WriteFacts *writeFacts(int ncid, const char *name);
    void rememberWriteFacts(int ncid, const char *name, const WriteFacts &facts, size_t fillSize);

  private:
    struct Entry {
        std::string requested;  // the name as the caller gave it
        std::string stored;     // the variable's name as netCDF keeps it
        int varid = -1;
        nc_type type = NC_NAT;  // the variable's type (fixed with the variable)
        bool haveWrite = false;
        WriteFacts write;
    };
    struct Group {
        int ncid = -1;
        std::vector<Entry> entries;
        size_t next = 0;  // where a lookup starts: after the last hit
        size_t victim = 0;
    };
    Group *findGroup(int ncid);
    Entry *findEntry(int ncid, const char *name);
    Entry &entryFor(int ncid, const char *name, int varid);

    bool namesHold(int ncid, const Entry &e) const;

    bool namesFixed_ = false;
    std::vector<Group> groups_;
};

}  // namespace km::nc
