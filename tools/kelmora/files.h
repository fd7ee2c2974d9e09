// The rules of a conversion's files, shared by the kelmora command and kelmora.batch: the
// output format, the hidden temporary beside the output and its rename into place (never
// over an existing file unless asked), inputs that a batch's outputs would replace, stale
// temporaries whose owner is gone, complete outputs to skip, and the cores to use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "granule.h"

namespace kelmora_tool {

// An existing output that may not be replaced.
struct OutputExists : Failure {
    using Failure::Failure;
};

// The cores this process may run on (its CPU affinity, sched_getaffinity); at least 1.  The
// command's default --jobs and each child's threads come from it, as the library's default
// threads do.
int coresByAffinity();

// The format of a file by content, as openDS chooses it: HDF4 by its magic number, netCDF-4
// otherwise.
int32_t formatOf(const std::string &path);
// The format an output's extension names (.nc .nc4 .netcdf, .hdf .h4 .hdf4 .HDF), or -1.
int32_t formatOfName(const std::string &path);
// The output format of a copy of input to output: forced when it is not -1; else the
// extension of output when it names one; else the other format (convert) or the input's
// (pack).
int32_t targetFormat(const std::string &input, const std::string &output, int32_t forced,
                     bool convert);

// The hidden temporary of output written by process owner on this machine:
// <dir>/.<name>.kelmora-<host>-<owner>-<index>.tmp.
std::string temporaryFor(const std::string &output, size_t index, pid_t owner);

// Moves the verified temporary to output; an existing output is replaced only when
// overwrite is set (an exclusive rename otherwise).  Returns the reason of a failure, or "".
std::string publish(const std::string &temporary, const std::string &output, bool overwrite);

// The reason a batch may not run because one of its outputs would replace one of its inputs
// (the same path, a hard link, a symlink to it, the output of one job being the input of
// another), or "".
std::string inputsAtRisk(const std::vector<std::pair<std::string, std::string>> &jobs);

// Removes the temporaries of temporaryFor's pattern in dir (only those of output name when
// it is given) that were made on this machine by a process that is gone (no such process,
// or one started after the temporary was last written), owned by this user; nothing else.
// Returns the number removed.
size_t removeStaleTemporaries(const std::string &dir, const std::string &name = "");

// One granule converted in this process (kelmora.batch): the copy written to a temporary,
// verified and renamed to output.  An existing output: with skipExisting one that reads back
// as the complete copy is left as it is (returns false); otherwise it is replaced only with
// overwrite (OutputExists). Returns true when output was written.  Failure otherwise, the
// temporary then removed.
bool convertFile(const std::string &input, const std::string &output, const CopyOptions &options,
                 bool overwrite, bool skipExisting);

}  // namespace kelmora_tool
