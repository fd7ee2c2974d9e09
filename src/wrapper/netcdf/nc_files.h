// The netCDF half's record of each file opened or created through startDS or openDS: its
// root ncid, absolute path and access, the lookup cache of its variables and its chunk engine
// state.  Made by start() and let go by end() alone.
//
// A file that is not in the records (an ncid from nc_open called by the program itself, say)
// is used through netCDF directly, with no cache and no engine.
#pragma once

#include <memory>
#include <string>

#include "nc_varcache.h"

namespace km::nc {

struct Engine;
struct EngineDeleter {
    void operator()(Engine *engine) const noexcept;
};

struct NcFile {
    explicit NcFile(bool openReadOnly) : readOnly(openReadOnly), cache(openReadOnly) {}

    int ncid = -1;         // the root group
    std::string path;      // absolute, as it was when the file was opened ("" when unknown)
    std::string openedAs;  // the path as netCDF keeps it (as it was given to it)
    bool readOnly = false;
    unsigned generation = 0;  // the fork generation of the process that opened it
    VarCache cache;
    std::unique_ptr<Engine, EngineDeleter> engine;  // null: every read and write goes to netCDF

    // Whether the file was opened by a parent process (this is a fork() child of it).
    bool inherited() const;
};

// The record of the file that group ncid (the root or any group) belongs to, or nullptr.  A
// record whose file was closed behind the library's back, its ncid now another file's, is let
// go here.
NcFile *fileOf(int ncid);
// Makes the record of a file just opened or created (root ncid), replacing a stale one of a
// file closed behind the library's back under the same ncid.
NcFile &recordFile(int ncid, bool readOnly);
// Lets the record go (the engine state with it: see engine.h).
void forgetFile(int ncid);

}  // namespace km::nc
