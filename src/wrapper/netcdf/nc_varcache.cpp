/*
 * Remembers, for each group ncid, the varid and the write facts that a dataset name last led to,
 * in one process-wide list of groups. A lookup finds the entry by the caller's spelling of the
 * name and then asks netCDF whether the variable still matches, so an outdated entry shows as a
 * miss and the caller has to look the name up itself. Write facts are stored on top of a varid
 * entry, which is why remembering them remembers the varid first. Pointers handed out lead into
 * the list and hold only until the cache next changes.
 */
#include "nc_varcache.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace km::nc {

namespace {

// An ncid carries the file in its upper bits and the group in these lower 16, so 0x10000 and
// 0x10002 are two groups of one file and forgetFile drops both.
constexpr int kGroupBits = 0xffff;
// Entries per group: a granule written product by product, round robin over a few dozen
// products, stays within them.
constexpr size_t kEntries = 128;

struct Entry {
    std::string requested;  // the name as the caller gave it
    std::string stored;     // the variable's name as netCDF keeps it
    int varid = -1;
    bool haveWrite = false;
    int natts = 0;
    size_t fillSize = 0;
    WriteFacts write;
};

struct Group {
    int ncid = -1;
    std::vector<Entry> entries;
    size_t next = 0;  // where a lookup starts: after the last hit
    size_t victim = 0;
};

std::vector<Group> &groups() {
    static std::vector<Group> all;
    return all;
}

Group *findGroup(int ncid) {
    for (auto &g : groups()) {
        if (g.ncid == ncid) {
            return &g;
        }
    }
    return nullptr;
}

Entry *findEntry(int ncid, const char *name) {
    Group *g = findGroup(ncid);
    if (g == nullptr || g->entries.empty()) {
        return nullptr;
    }
    const size_t n = g->entries.size();
    for (size_t i = 0; i < n; ++i) {
        // The search starts after the last hit, so names asked for in a fixed round match at the
        // first comparison. After a hit at index 127 of 128 it starts at 0 again.
        const size_t at = (g->next + i) % n;
        if (std::strcmp(g->entries[at].requested.c_str(), name) == 0) {
            g->next = (at + 1) % n;
            return &g->entries[at];
        }
    }
    return nullptr;
}

bool nameHolds(int ncid, const Entry &e) {
    char name[NC_MAX_NAME + 1];
    return nc_inq_varname(ncid, e.varid, name) == NC_NOERR && e.stored == name;
}

Entry &entryFor(int ncid, const char *name, int varid) {
    if (Entry *e = findEntry(ncid, name); e != nullptr) {
        return *e;
    }
    Group *g = findGroup(ncid);
    if (g == nullptr) {
        groups().push_back(Group{ncid, {}, 0, 0});
        g = &groups().back();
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
    // A full group overwrites its entries in turn, 0 to 127 and round again, so it never grows
    // past kEntries.
    Entry &slot = g->entries[g->victim];
    g->victim = (g->victim + 1) % kEntries;
    slot = std::move(fresh);
    return slot;
}

}  // namespace

int cachedVarid(int ncid, const char *name) {
    const Entry *e = findEntry(ncid, name);
    return e != nullptr && nameHolds(ncid, *e) ? e->varid : -1;
}

void rememberVarid(int ncid, const char *name, int varid) {
    Entry &e = entryFor(ncid, name, varid);
    // A name that now leads to another varid loses its write facts too, since they describe the
    // former variable.
    if (e.varid != varid) {
        e = Entry{};
        e.requested = name;
        e.varid = varid;
    }
    char stored[NC_MAX_NAME + 1] = "";
    nc_inq_varname(ncid, varid, stored);
    e.stored = stored;
}

const WriteFacts *cachedWriteFacts(int ncid, const char *name) {
    const Entry *e = findEntry(ncid, name);
    if (e == nullptr || !e->haveWrite) {
        return nullptr;
    }
    char stored[NC_MAX_NAME + 1];
    nc_type type = NC_NAT;
    int natts = -1, rank = -1;
    // The rank has to match before the dimension ids are fetched below, because dimids has room
    // for three only.
    if (nc_inq_var(ncid, e->varid, stored, &type, &rank, nullptr, &natts) != NC_NOERR ||
        e->stored != stored || type != e->write.type || natts != e->natts ||
        rank != e->write.shape.rank) {
        return nullptr;
    }
    const Shape &shape = e->write.shape;
    int dimids[3] = {-1, -1, -1};
    if (rank > 0 && nc_inq_vardimid(ncid, e->varid, dimids) != NC_NOERR) {
        return nullptr;
    }
    for (int i = 0; i < rank; ++i) {
        size_t length = 0;
        if (dimids[i] != shape.dimids[i] ||
            (!shape.unlimited[i] &&
             (nc_inq_dimlen(ncid, dimids[i], &length) != NC_NOERR || length != shape.length[i]))) {
            return nullptr;
        }
    }
    if (e->write.hasFill) {
        int noFill = 0;
        unsigned char fill[8] = {};
        if (nc_inq_var_fill(ncid, e->varid, &noFill, fill) != NC_NOERR ||
            std::memcmp(fill, e->write.fill, e->fillSize) != 0) {
            return nullptr;
        }
    }
    return &e->write;
}

void rememberWriteFacts(int ncid, const char *name, const WriteFacts &facts, size_t fillSize) {
    rememberVarid(ncid, name, facts.varid);
    Entry *e = findEntry(ncid, name);
    int natts = -1;
    // A fill value longer than eight bytes would not fit the buffers compared here and in
    // cachedWriteFacts, so no new facts are stored for it.
    if (e == nullptr || fillSize > sizeof facts.fill ||
        nc_inq_varnatts(ncid, facts.varid, &natts) != NC_NOERR) {
        return;
    }
    if (facts.hasFill) {
        // Kept only when netCDF's own fill value is the attribute's, as the check compares.
        int noFill = 0;
        unsigned char fill[8] = {};
        if (nc_inq_var_fill(ncid, facts.varid, &noFill, fill) != NC_NOERR ||
            std::memcmp(fill, facts.fill, fillSize) != 0) {
            return;
        }
    }
    e->write = facts;
    e->natts = natts;
    e->fillSize = fillSize;
    e->haveWrite = true;
}

void forgetFile(int ncid) {
    std::erase_if(groups(),
                  [&](const Group &g) { return (g.ncid & ~kGroupBits) == (ncid & ~kGroupBits); });
}

}  // namespace km::nc
