// The lookup cache of variables by name, and its validation against the file.
#include "nc_varcache.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace km::nc {

namespace {

// Entries per group: a granule written product by product, round robin over a few dozen
// products, stays within them.
constexpr size_t kEntries = 128;

}  // namespace

VarCache::Group *VarCache::findGroup(int ncid) {
    for (auto &g : groups_) {
        if (g.ncid == ncid) {
            return &g;
        }
    }
    return nullptr;
}

VarCache::Entry *VarCache::findEntry(int ncid, const char *name) {
    Group *g = findGroup(ncid);
    if (g == nullptr || g->entries.empty()) {
        return nullptr;
    }
    const size_t n = g->entries.size();
    for (size_t i = 0; i < n; ++i) {
        const size_t at = (g->next + i) % n;
        if (std::strcmp(g->entries[at].requested.c_str(), name) == 0) {
            g->next = (at + 1) % n;
            return &g->entries[at];
        }
    }
    return nullptr;
}

namespace {

bool nameHolds(int ncid, const std::string &stored, int varid) {
    char name[NC_MAX_NAME + 1];
    return nc_inq_varname(ncid, varid, name) == NC_NOERR && stored == name;
}

}  // namespace

bool VarCache::namesHold(int ncid, const Entry &e) const {
    return namesFixed_ || nameHolds(ncid, e.stored, e.varid);
}

VarCache::Entry &VarCache::entryFor(int ncid, const char *name, int varid) {
    if (Entry *e = findEntry(ncid, name); e != nullptr) {
        return *e;
    }
    Group *g = findGroup(ncid);
    if (g == nullptr) {
        groups_.push_back(Group{ncid, {}, 0, 0});
        g = &groups_.back();
    }
    Entry fresh;
    fresh.requested = name;
    char stored[NC_MAX_NAME + 1] = "";
    nc_inq_varname(ncid, varid, stored);
    fresh.stored = stored;
    fresh.varid = varid;
    if (g->entries.size() < kEntries) {
        g->entries.push_back(std::move(fresh));
        return g->entries.back();
    }
    Entry &slot = g->entries[g->victim];
    g->victim = (g->victim + 1) % kEntries;
    slot = std::move(fresh);
    return slot;
}

int VarCache::varid(int ncid, const char *name, nc_type *type) {
    const Entry *e = findEntry(ncid, name);
    if (e == nullptr || !namesHold(ncid, *e)) {
        return -1;
    }
    if (type != nullptr) {
        *type = e->type;
    }
    return e->varid;
}

void VarCache::rememberVarid(int ncid, const char *name, int varid) {
    Entry &e = entryFor(ncid, name, varid);
    if (e.varid != varid) {
        e = Entry{};
        e.requested = name;
        e.varid = varid;
    }
    char stored[NC_MAX_NAME + 1] = "";
    nc_inq_varname(ncid, varid, stored);
    e.stored = stored;
    if (nc_inq_vartype(ncid, varid, &e.type) != NC_NOERR) {
        e.type = NC_NAT;
    }
}

// What a successful write of the variable has fixed cannot change under the same varid: a
// variable's type, rank and dimensions are set when it is defined, a fixed dimension's length
// with the dimension, and its fill value once it has been written to (netCDF refuses a later
// "_FillValue").  What can change is the name (a rename, in a file open for writing), and the
// file under the ncid (a new record then, with a cache of its own): the name is the one
// question asked.
const WriteFacts *VarCache::writeFacts(int ncid, const char *name) {
    const Entry *e = findEntry(ncid, name);
    if (e == nullptr || !e->haveWrite || !namesHold(ncid, *e)) {
        return nullptr;
    }
    return &e->write;
}

void VarCache::rememberWriteFacts(int ncid, const char *name, const WriteFacts &facts,
                                  size_t fillSize) {
    rememberVarid(ncid, name, facts.varid);
    Entry *e = findEntry(ncid, name);
    if (e == nullptr || fillSize > sizeof facts.fill) {
        return;
    }
    if (facts.hasFill) {
        // Kept only when netCDF's own fill value is the attribute's (a classic-format file
        // may keep another).
        int noFill = 0;
        unsigned char fill[8] = {};
        if (nc_inq_var_fill(ncid, facts.varid, &noFill, fill) != NC_NOERR ||
            std::memcmp(fill, facts.fill, fillSize) != 0) {
            return;
        }
    }
    e->write = facts;
    e->haveWrite = true;
}

}  // namespace km::nc
